#include "app/windows/value_viewer_window.h"

#include <fmt/format.h>
#include <imgui.h>

#include <algorithm>

#include "app/toolkit/panels.h"
#include "app/toolkit/widgets.h"
#include "app/views/columns.h"

namespace ostrany {

namespace {

constexpr float WINDOW_WIDTH = 480.0f;
constexpr float MAX_TEXT_HEIGHT = 400.0f;
constexpr size_t MIN_ROWS = 4;

}  // namespace

void value_viewer_text(const GuiContext& gui, std::string_view text) {
    const std::string_view shown = utf8_prefix(text, VALUE_VIEWER_MAX_BYTES);
    static std::string copy;  // reused from frame to frame
    copy.assign(shown);

    ImGui::PushFont(gui.fonts.mono);
    const size_t lines = 1 + static_cast<size_t>(std::count(shown.begin(), shown.end(), '\n'));
    const float padding = ImGui::GetStyle().FramePadding.y * 2.0f;
    const float rows_height =
        static_cast<float>(std::max(lines, MIN_ROWS)) * ImGui::GetTextLineHeight() + padding;
    const ImVec2 size(-FLT_MIN, std::min(rows_height, MAX_TEXT_HEIGHT));
    ImGui::InputTextMultiline("##value", copy.data(), copy.size() + 1, size,
                              ImGuiInputTextFlags_ReadOnly);
    ImGui::PopFont();

    if (shown.size() < text.size()) {
        label(fmt::format("Valeur coupée : {} octets affichés sur {}.",
                          format_thousands(shown.size()), format_thousands(text.size())));
    }
}

bool value_viewer_window(const GuiContext& gui, std::string_view text) {
    value_viewer_text(gui, text);
    return ImGui::Button("Fermer");
}

void show_value_viewer(ViewerApp& app) {
    if (!app.value_viewer)
        return;
    bool open = true;
    bool close = false;
    floating_window(*app.gui, "Valeur complète", &open, ImVec2(WINDOW_WIDTH, 0),
                    [&] { close = value_viewer_window(*app.gui, *app.value_viewer); });
    if (!open || close)
        app.value_viewer.reset();
}

}  // namespace ostrany
