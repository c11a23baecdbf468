#include "app/windows/value_viewer_window.h"

#include <fmt/format.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>

#include "app/toolkit/glyph_fallback.h"
#include "app/toolkit/panels.h"
#include "app/toolkit/widgets.h"
#include "app/views/columns.h"

namespace ostrany {

namespace {

constexpr float WINDOW_WIDTH = 480.0f;
constexpr float MAX_TEXT_HEIGHT = 400.0f;
constexpr size_t MIN_ROWS = 4;
constexpr const char* TEXT_ID = "##value";

// The lines of `text` that the text area `TEXT_ID` shows at its scroll of the last frame (its
// top the first time), each up to the last column it can show: a large value costs only what
// is on screen.
void want_visible_glyphs(const GuiContext& gui, std::string_view text) {
    ImGuiWindow* parent = ImGui::GetCurrentWindow();
    const std::string name =
        fmt::format("{}/{}_{:08X}", parent->Name, TEXT_ID, parent->GetID(TEXT_ID));
    const ImGuiWindow* area = ImGui::FindWindowByName(name.c_str());
    const ImVec2 scroll = area ? area->Scroll : ImVec2(0, 0);
    const ImVec2 size = area ? area->Size : ImVec2(WINDOW_WIDTH, MAX_TEXT_HEIGHT);
    const float line_height = ImGui::GetTextLineHeight();
    const auto first_line = static_cast<size_t>(scroll.y / line_height);
    const size_t end_line = first_line + static_cast<size_t>(size.y / line_height) + 2;
    // A monospace glyph is at least half the font size wide, a character at most 4 bytes.
    const auto columns = static_cast<size_t>((scroll.x + size.x) / (ImGui::GetFontSize() / 2));
    const size_t max_bytes = 4 * (columns + 1);
    size_t start = 0;
    for (size_t line = 0; line < end_line && start <= text.size(); ++line) {
        const size_t end = std::min(text.find('\n', start), text.size());
        if (line >= first_line)
            want_glyphs(gui, ImGui::GetFont(),
                        utf8_prefix(text.substr(start, end - start), max_bytes));
        start = end + 1;
    }
}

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
    ImGui::InputTextMultiline(TEXT_ID, copy.data(), copy.size() + 1, size,
                              ImGuiInputTextFlags_ReadOnly);
    want_visible_glyphs(gui, shown);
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
