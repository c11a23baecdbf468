/*
 * Draws text from files in grid cells, shortened to one line, with the longer text in a tooltip.
 * cell_display makes the short copy and reports whether anything was left out; clickable_text_cell
 * draws that copy and uses the report, with its own width test, to decide whether hovering opens
 * tooltip_text. Cells tell the grid the natural width of their text even when the column is
 * narrower.
 */
#include "app/views/cell_text.h"

#include <algorithm>
#include <cmath>

#include "app/toolkit/glyph_fallback.h"
#include "app/toolkit/widgets.h"

namespace ostrany {

namespace {

constexpr float TOOLTIP_WIDTH = 600.0f;

}  // namespace

// Cuts by size first, so the search for a line break covers 1024 bytes at most. "a\nb" gives "a…"
// and true; a lone trailing line break also counts as cut.
bool cell_display(std::string_view text, std::string& out) {
    std::string_view line = utf8_prefix(text, SHOWN_TEXT_MAX_BYTES);
    line = line.substr(0, line.find_first_of("\r\n"));
    out.assign(line);
    const bool cut = line.size() < text.size();
    if (cut)
        out += "…";
    return cut;
}

void tooltip_text(const GuiContext& gui, std::string_view text, ImFont* font) {
    const std::string_view shown = utf8_prefix(text, TOOLTIP_MAX_BYTES);
    want_glyphs(gui, font ? font : ImGui::GetFont(), shown);
    ImGui::BeginTooltip();
    ImGui::PushFont(font);
    ImGui::PushTextWrapPos(TOOLTIP_WIDTH);
    ImGui::TextUnformatted(shown.data(), shown.data() + shown.size());
    if (shown.size() < text.size())
        ImGui::TextUnformatted("…");
    ImGui::PopTextWrapPos();
    ImGui::PopFont();
    ImGui::EndTooltip();
}

float centred_text_y(const ImRect& rect) {
    // Rounded down to a whole offset: a 13-point font in a 22-point cell starts 4 points down, not
    // 4.5.
    return rect.Min.y + std::floor((rect.GetHeight() - ImGui::GetFontSize()) / 2.0f);
}

void strong_header_cell(DataGrid& grid, size_t column, const char* text) {
    if (!grid.header_cell(column))
        return;
    const ImRect content = grid.content_rect();
    const ImVec2 pos(content.Min.x, centred_text_y(content));
    ImGui::RenderText(pos, text);  // strong: drawn twice, one point apart
    ImGui::RenderText(pos + ImVec2(1, 0), text);
    // The extra point is the shift of the second drawing.
    const float width = ImGui::CalcTextSize(text).x + 1;
    grid.fit_content(width);
    if (ImGui::ItemAdd(ImRect(pos, pos + ImVec2(width, ImGui::GetFontSize())), 0))
        describe_item(ImGui::GetID(text), text);
}

bool clickable_text_cell(DataGrid& grid, const GuiContext& gui, std::string_view shown,
                         bool cut_short, std::string_view full, ImFont* tooltip_font,
                         bool align_right) {
    const char* begin = shown.data();
    const char* end = shown.data() + shown.size();
    want_glyphs(gui, ImGui::GetFont(), shown);
    const ImVec2 size = ImGui::CalcTextSize(begin, end);
    grid.fit_content(size.x);
    const ImRect content = grid.content_rect();
    const bool fits = size.x <= content.GetWidth();
    // Text too wide for the cell starts at the left even when right alignment is asked for, so
    // that its beginning stays visible.
    const float x = align_right && fits ? content.Max.x - size.x : content.Min.x;
    const float y = centred_text_y(content);
    // No wider than the text itself, so a click on the empty part of the cell does not count.
    const ImRect text_rect(x, y, x + std::min(size.x, content.GetWidth()), y + size.y);
    const ImGuiID id = grid.add_item(text_rect);
    if (id == 0)
        return false;
    bool hovered = false;
    bool held = false;
    const bool clicked = ImGui::ButtonBehavior(text_rect, id, &hovered, &held);
    // The last argument keeps ImGui from hiding what follows "##".
    if (fits)
        ImGui::RenderText(text_rect.Min, begin, end, false);
    else
        ImGui::RenderTextEllipsis(ImGui::GetWindowDrawList(), text_rect.Min,
                                  ImVec2(content.Max.x, text_rect.Max.y), content.Max.x,
                                  content.Max.x, begin, end, &size);
    if (hovered && (cut_short || !fits))
        tooltip_text(gui, full, tooltip_font);
    describe_item(id, full);
    return clicked;
}

}  // namespace ostrany
