#include "app/widgets.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <string>

namespace ostrany {

bool text_selectable(std::string_view text, bool selected) {
    const char* begin = text.data();
    const char* end = text.data() + text.size();
    // Where Selectable would put its label: on the line's text baseline.
    const ImVec2 text_pos = ImGui::GetCursorScreenPos() +
                            ImVec2(0, ImGui::GetCurrentWindow()->DC.CurrLineTextBaseOffset);
    const ImVec2 size = ImGui::CalcTextSize(begin, end, false);
    const bool clicked = ImGui::Selectable("##text", selected, 0, size);
    ImGui::GetWindowDrawList()->AddText(text_pos, ImGui::GetColorU32(ImGuiCol_Text), begin, end);
    // Tests find the item by its text.
    ImGuiContext& g = *GImGui;
    if (g.TestEngineHookItems) {
        const std::string label(text);
        IMGUI_TEST_ENGINE_ITEM_INFO(g.LastItemData.ID, label.c_str(), g.LastItemData.StatusFlags);
    }
    return clicked;
}

void hover_text(const char* text) {
    if (ImGui::IsItemHovered())
        ImGui::SetTooltip("%s", text);
}

}  // namespace ostrany
