// The central view in Logs mode: the document's lines as a virtual grid of four columns (row
// number, level, timestamp, the line itself). Lines are read and parsed again for the visible
// rows of every frame.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/state/viewer_app.h"
#include "app/toolkit/data_grid.h"
#include "app/toolkit/gui.h"
#include "engine/logs.h"

namespace ostrany {

void log_view(const GuiContext& gui, Document& document,
              std::optional<ScrollRequest>& scroll_request,
              std::optional<ShownValue>& value_viewer);

// The rows the log view shows: the view list, or every file row (a header row included).
struct LogRows {
    const std::vector<uint64_t>* view_rows = nullptr;
    uint64_t count = 0;

    uint64_t file_row(uint64_t table_row) const {
        return view_rows ? (*view_rows)[table_row] : table_row;
    }
};
LogRows log_rows_of(const Document& document);

// Where a scroll request puts the log view; none when it moves nothing (a row the view hides).
std::optional<ScrollTarget> log_scroll_target(const ScrollRequest& request, const LogRows& rows);

// What was clicked in the log view in one frame (file rows).
struct LogClicks {
    std::optional<uint64_t> selected_row;
    std::optional<uint64_t> message_row;
};

// The visible rows with their cells.
void log_rows(DataGrid& grid, const GuiContext& gui, const Document& document, const LogRows& rows,
              LogClicks& clicks);

void level_header_cell(DataGrid& grid);
void timestamp_header_cell(DataGrid& grid);
void message_header_cell(DataGrid& grid);

// Empty without a level (timestamp).
void level_cell(DataGrid& grid, std::optional<LogLevel> level);
void timestamp_cell(DataGrid& grid, const GuiContext& gui, std::optional<DateTime> timestamp);
// `line` is the text as read; true when clicked.
bool message_cell(DataGrid& grid, const GuiContext& gui, std::string_view line);

// The colour of a level's text, opaque.
ImU32 level_color(LogLevel level);
// "2024-03-01 12:00:45": whole seconds.
std::string format_log_timestamp(const DateTime& timestamp);

// What a click on the message of `file_row` shows: the parsed line's text (indented JSON for a
// JSON line of a Json document).
std::string message_click_text(const Document& document, uint64_t file_row);

}  // namespace ostrany
