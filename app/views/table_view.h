// The central view in Table mode: the document's rows as a virtual grid with a row-number
// column and one column per data column, sorting from the header; without a document, the
// welcome screen.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/state/viewer_app.h"
#include "app/toolkit/data_grid.h"
#include "engine/dialect.h"

namespace ostrany {

// The active document's table; there is one.
void table_view(ViewerApp& app);

// The rows the grid shows: the view list, or every file row from the first data row on.
struct TableRows {
    const std::vector<uint64_t>* view_rows = nullptr;
    uint64_t first_data_row = 0;
    uint64_t count = 0;

    uint64_t file_row(uint64_t table_row) const {
        return view_rows ? (*view_rows)[table_row] : table_row + first_data_row;
    }
};
TableRows table_rows_of(const Document& document);

// Where a scroll request puts the grid; none when it moves nothing (a row the view hides).
std::optional<ScrollTarget> table_scroll_target(const ScrollRequest& request,
                                                const TableRows& rows);

// A clicked cell of a long row, of which only the head is at hand.
struct LongCell {
    uint64_t row = 0;  // a file row
    size_t column = 0;
    std::string head;
};

// What the grid met in one frame: clicks, and the widest row shown.
struct TableClicks {
    std::optional<uint64_t> selected_row;  // a file row
    std::optional<size_t> sort_column;
    std::optional<std::string> cell_text;
    std::optional<LongCell> long_cell;
    size_t widest_row = 0;  // fields
};

// What the cells of a long row show while it is read.
inline constexpr const char* LONG_ROW_PLACEHOLDER = "…";
// Draws it in the grid's column `grid_column` of the current row.
void long_row_placeholder_cell(DataGrid& grid, size_t grid_column);

// Takes the long rows' cells read since the last frame. True while some are still being read.
bool poll_long_row_reads();
// Reads the whole field of `cell` on a worker thread for the value viewer, which shows it once
// read (poll_value_viewer_read); a read started before is dropped.
void read_for_value_viewer(ViewerApp& app, const LongCell& cell);
// True while the value is being read.
bool poll_value_viewer_read(ViewerApp& app);

// In place of a view without rows: the indexing notice while the file is indexed, the indexer's
// error once it failed. True when either was drawn.
bool index_notice(const GuiContext& gui, const Document& document);

// The row-number column is the grid's column 0; the log view shares its header and rows.
void row_number_header_cell(DataGrid& grid);
// Starts grid row `grid_row`, which shows `file_row`, highlighted when that is the selected row,
// and draws its number. True when the number was clicked.
bool numbered_row(DataGrid& grid, const Document& document, uint64_t grid_row, uint64_t file_row);

// Data column `column` is the grid's column column + 1. True when clicked.
bool table_header_cell(DataGrid& grid, size_t column, std::string_view label);
// `field` is null when the row has no such field; `shown` holds what the cell draws.
bool table_cell(DataGrid& grid, const GuiContext& gui, size_t column, ColumnKind kind,
                const std::string* field, std::string& shown);
// The visible rows with their cells, in the columns the grid lays out; `kinds` are those of the
// data columns in view.
void table_rows(DataGrid& grid, const GuiContext& gui, const Document& document,
                const TableRows& rows, size_t data_columns, std::span<const ColumnKind> kinds,
                TableBuffers& buffers, TableClicks& clicks);

// Kind marker, name, sort indicator: "# montant ▼".
std::string header_label(ColumnKind kind, std::string_view name,
                         const std::optional<SortOrder>& sort, size_t column);

// Sorts the view by `column`: ascending, or the other way when it is sorted by it already.
// Does nothing before the index is ready. The rows keep their order until the sort is done;
// a sort that fails leaves the view as it was.
void start_sort(Document& document, size_t column, const SortLimits& limits = {});

}  // namespace ostrany
