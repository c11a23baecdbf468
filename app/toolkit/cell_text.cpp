/*
 * Draws text from a file in grid cells and tooltips. A cell's text is first shortened by
 * cell_display, then measured and drawn by draw_cell_text, which reports where it went and whether
 * it fitted. clickable_text_cell builds on that: it tells the grid the width wanted, adds a
 * clickable item over the drawn part and shows the tooltip when something is hidden.
 */
#include "app/toolkit/cell_text.h"

#include <algorithm>
#include <cmath>

#include "app/toolkit/glyph_fallback.h"
#include "app/toolkit/widgets.h"

namespace ostrany {

namespace {

constexpr float TOOLTIP_WIDTH = 600.0f;

}  // namespace

// A line break counts as something left out even at the very end: "ab\n" gives "ab…" and true. The
// byte limit comes first, so the search for a break is bounded too.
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
    // The tooltip keeps its line breaks, unlike the cell.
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
    // Rounded down so that text stays a whole number of points below the top: a height of 22 with
    // a font of 13 gives 4, not 4.5.
    return rect.Min.y + std::floor((rect.GetHeight() - ImGui::GetFontSize()) / 2.0f);
}

void strong_header_cell(DataGrid& grid, size_t column, const char* text) {
    if (!grid.header_cell(column))
        return;
    const ImRect content = grid.content_rect();
    const ImVec2 pos(content.Min.x, centred_text_y(content));
    ImGui::RenderText(pos, text);  // strong: drawn twice, one point apart
    ImGui::RenderText(pos + ImVec2(1, 0), text);
    // One point more for the second copy.
    const float width = ImGui::CalcTextSize(text).x + 1;
    // Reported before ItemAdd, so the width counts even when the item is clipped.
    grid.fit_content(width);
    if (ImGui::ItemAdd(ImRect(pos, pos + ImVec2(width, ImGui::GetFontSize())), 0))
        describe_item(ImGui::GetID(text), text);
}

CellTextPlace draw_cell_text(const ImRect& content, std::string_view shown, bool align_right) {
    const char* begin = shown.data();
    const char* end = shown.data() + shown.size();
    CellTextPlace place;
    place.size = ImGui::CalcTextSize(begin, end);
    place.fits = place.size.x <= content.GetWidth();
    // Text that does not fit starts at the left even when right-aligned, so that its beginning
    // stays visible. In 100 points, a text of 30 starts at 70 and one of 140 at 0.
    const float x = align_right && place.fits ? content.Max.x - place.size.x : content.Min.x;
    const float y = centred_text_y(content);
    // The width is capped at the cell's, so the clickable part does not reach into the next
    // column.
    place.rect = ImRect(x, y, x + std::min(place.size.x, content.GetWidth()), y + place.size.y);
    if (place.fits)
        ImGui::RenderText(place.rect.Min, begin, end, false);
    else
        ImGui::RenderTextEllipsis(ImGui::GetWindowDrawList(), place.rect.Min,
                                  ImVec2(content.Max.x, place.rect.Max.y), content.Max.x,
                                  content.Max.x, begin, end, &place.size);
    return place;
}

bool clickable_text_cell(DataGrid& grid, const GuiContext& gui, std::string_view shown,
                         bool cut_short, std::string_view full, ImFont* tooltip_font,
                         bool align_right) {
    want_glyphs(gui, ImGui::GetFont(), shown);
    const CellTextPlace place = draw_cell_text(grid.content_rect(), shown, align_right);
    // The uncapped width is reported, which lets the column widen until the text fits.
    grid.fit_content(place.size.x);
    const ImGuiID id = grid.add_item(place.rect);
    // The item is clipped: there is nothing to hover or click.
    if (id == 0)
        return false;
    bool hovered = false;
    bool held = false;
    const bool clicked = ImGui::ButtonBehavior(place.rect, id, &hovered, &held);
    if (hovered && (cut_short || !place.fits))
        tooltip_text(gui, full, tooltip_font);
    // The item is described by the full text, not by the shortened one drawn.
    describe_item(id, full);
    return clicked;
}

}  // namespace ostrany
