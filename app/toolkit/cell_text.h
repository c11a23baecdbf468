// How the grid views draw text that comes from the file: cut to one line of bounded length, with
// the whole text (up to a bound) as a tooltip, centred vertically in its cell.
#pragma once

#include <imgui.h>
#include <imgui_internal.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "app/toolkit/data_grid.h"
#include "app/toolkit/gui.h"

namespace ostrany {

inline constexpr size_t TOOLTIP_MAX_BYTES = 2000;

// What a cell draws of `text` into `out`: its first line within SHOWN_TEXT_MAX_BYTES (longer
// texts are cut before they are measured, so that a huge field costs no more than a short one),
// "…" added when anything was left out. True when something was left out.
bool cell_display(std::string_view text, std::string& out);

// The hover text of a cut cell, in `font`, itself cut at TOOLTIP_MAX_BYTES.
void tooltip_text(const GuiContext& gui, std::string_view text, ImFont* font);

// The top of a line of text centred vertically in `rect`.
float centred_text_y(const ImRect& rect);

// A header cell of `column` showing `text` as strong text; it reacts to nothing.
void strong_header_cell(DataGrid& grid, size_t column, const char* text);

// `shown`, as cell_display gave it, drawn on one line in `content`, against its right edge when
// `align_right` and it fits, cut with an ellipsis at the edge when it does not.
struct CellTextPlace {
    ImRect rect;  // what is drawn, within `content`
    ImVec2 size;  // the whole of `shown`
    bool fits = true;
};
CellTextPlace draw_cell_text(const ImRect& content, std::string_view shown, bool align_right);

// `shown`, as cell_display gave it, drawn on one line at the left of the current cell and cut
// with an ellipsis at its edge; a clickable item whose hover shows `full` when anything is
// hidden. True when clicked. Call with the cell's font pushed.
bool clickable_text_cell(DataGrid& grid, const GuiContext& gui, std::string_view shown,
                         bool cut_short, std::string_view full, ImFont* tooltip_font,
                         bool align_right);

}  // namespace ostrany
