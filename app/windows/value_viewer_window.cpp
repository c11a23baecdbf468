#include "app/windows/value_viewer_window.h"

#include <fmt/format.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <string>
#include <vector>

#include "app/state/columns.h"
#include "app/toolkit/glyph_fallback.h"
#include "app/toolkit/panels.h"
#include "app/toolkit/widgets.h"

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

// The text the field shows, wrapped for one width and font; made again only when one changes.
struct WrappedCache {
    std::string value;
    float width = 0;
    const ImFont* font = nullptr;
    WrappedText wrapped;
};

// ImGui has just copied the field's selection as it shows it; the clipboard gets the value's
// own bytes instead, without the line breaks added for wrapping.
int copy_unwrapped(ImGuiInputTextCallbackData* data) {
    const ImGuiIO& io = ImGui::GetIO();
    const bool copy =
        io.KeyMods == ImGuiKeyModFlags_Ctrl && (ImGui::IsKeyPressed(io.KeyMap[ImGuiKey_C]) ||
                                                ImGui::IsKeyPressed(io.KeyMap[ImGuiKey_Insert]));
    if (!copy || data->SelectionStart == data->SelectionEnd)
        return 0;
    const auto& wrapped = *static_cast<const WrappedText*>(data->UserData);
    const auto [first, last] = std::minmax(data->SelectionStart, data->SelectionEnd);
    const std::string text =
        unwrapped_range(wrapped, static_cast<size_t>(first), static_cast<size_t>(last));
    ImGui::SetClipboardText(text.c_str());
    return 0;
}

}  // namespace

WrappedText wrap_text(const ImFont& font, float font_size, std::string_view text, float width) {
    WrappedText out;
    out.text.reserve(text.size() + text.size() / 32);
    size_t start = 0;
    while (start <= text.size()) {
        const size_t line_end = std::min(text.find('\n', start), text.size());
        const char* line = text.data() + start;
        const char* end = text.data() + line_end;
        while (line < end) {
            const char* cut =
                font.CalcWordWrapPositionA(font_size / font.FontSize, line, end, width);
            if (cut <= line) {
                // A character wider than the field: it gets a line of its own.
                unsigned int c = 0;
                cut = line + ImTextCharFromUtf8(&c, line, end);
            }
            while (cut < end && *cut == ' ')  // blanks end their line, invisible
                ++cut;
            out.text.append(line, cut);
            if (cut < end) {
                out.breaks.push_back(out.text.size());
                out.text.push_back('\n');
            }
            line = cut;
        }
        if (line_end < text.size())
            out.text.push_back('\n');
        start = line_end + 1;
    }
    return out;
}

std::string unwrapped_range(const WrappedText& wrapped, size_t first, size_t last) {
    last = std::min(last, wrapped.text.size());
    first = std::min(first, last);
    std::string out;
    out.reserve(last - first);
    auto next_break = std::lower_bound(wrapped.breaks.begin(), wrapped.breaks.end(), first);
    for (size_t i = first; i < last; ++i) {
        if (next_break != wrapped.breaks.end() && *next_break == i) {
            ++next_break;
            continue;
        }
        out.push_back(wrapped.text[i]);
    }
    return out;
}

void value_viewer_text(const GuiContext& gui, const ShownValue& value) {
    const std::string_view shown = utf8_prefix(value.text, VALUE_VIEWER_MAX_BYTES);
    static WrappedCache cache;  // kept from frame to frame: wrapping reads the whole value
    static std::string copy;    // what the field edits, discarded

    ImGui::PushFont(gui.fonts.mono);
    const ImGuiStyle& style = ImGui::GetStyle();
    // Room for the text beside a vertical scrollbar, the cursor and the blank that ends a line.
    const float width = std::max(ImGui::GetContentRegionAvail().x - style.FramePadding.x * 2.0f -
                                     style.ScrollbarSize - 1.0f - ImGui::CalcTextSize(" ").x,
                                 1.0f);
    if (cache.value != shown || cache.width != width || cache.font != ImGui::GetFont()) {
        cache.value.assign(shown);
        cache.width = width;
        cache.font = ImGui::GetFont();
        cache.wrapped = wrap_text(*ImGui::GetFont(), ImGui::GetFontSize(), shown, width);
    }
    const std::string& wrapped = cache.wrapped.text;
    copy.assign(wrapped);
    const size_t lines = 1 + static_cast<size_t>(std::count(wrapped.begin(), wrapped.end(), '\n'));
    const float padding = style.FramePadding.y * 2.0f;
    const float rows_height =
        static_cast<float>(std::max(lines, MIN_ROWS)) * ImGui::GetTextLineHeight() + padding;
    const ImVec2 size(-FLT_MIN, std::min(rows_height, MAX_TEXT_HEIGHT));
    ImGui::InputTextMultiline(TEXT_ID, copy.data(), copy.size() + 1, size,
                              ImGuiInputTextFlags_ReadOnly | ImGuiInputTextFlags_CallbackAlways,
                              copy_unwrapped, &cache.wrapped);
    want_visible_glyphs(gui, wrapped);
    ImGui::PopFont();

    if (shown.size() < value.full_bytes) {
        label(fmt::format("Valeur coupée : {} octets affichés sur {}.",
                          format_thousands(shown.size()), format_thousands(value.full_bytes)));
    }
}

bool value_viewer_window(const GuiContext& gui, const ShownValue& value) {
    value_viewer_text(gui, value);
    return ImGui::Button("Fermer");
}

void show_value_viewer(ViewerApp& app, const ImRect& area) {
    if (!app.value_viewer)
        return;
    bool open = true;
    bool close = false;
    keep_next_window_in("Valeur complète", area);
    floating_window(*app.gui, "Valeur complète", &open, ImVec2(WINDOW_WIDTH, 0),
                    [&] { close = value_viewer_window(*app.gui, *app.value_viewer); });
    if (!open || close)
        app.value_viewer.reset();
}

}  // namespace ostrany
