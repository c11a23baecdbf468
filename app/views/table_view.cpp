/*
 * Draws the open document as a virtual grid, frame by frame, and turns clicks on it into changes
 * of state. table_view works out the rows and columns in view and draws the header, then
 * table_rows fetches and draws the fields of the visible rows. Ordinary rows are read on the spot
 * into shared buffers; long rows go through a memo filled by worker threads. Clicks are gathered
 * while drawing and applied once the grid has ended. The poll functions collect what the workers
 * have finished.
 */
#include "app/views/table_view.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <numeric>

#include "app/state/columns.h"
#include "app/state/view_jobs.h"
#include "app/toolkit/cell_text.h"
#include "app/toolkit/glyph_fallback.h"
#include "app/toolkit/widgets.h"
#include "app/views/long_rows.h"
#include "engine/field_length.h"
#include "engine/rows.h"
#include "engine/sort.h"

namespace ostrany {

namespace {

constexpr GridOptions GRID_OPTIONS{26.0f, 22.0f, true};

// The row number, then every data column alike.
constexpr GridColumn TABLE_COLUMNS[] = {
    {100.0f, 50.0f, FLT_MAX, false, ColumnFit::Grow},
    {100.0f, 80.0f, 400.0f, true, ColumnFit::Once},
};

// The trailing space belongs to the marker, so header_label can join it straight to the name; text
// columns get no marker at all.
const char* kind_marker(ColumnKind kind) {
    switch (kind) {
        case ColumnKind::Number:
            return "# ";
        case ColumnKind::Date:
            return "📅 ";
        case ColumnKind::Bool:
            return "✓ ";
        case ColumnKind::Text:
            break;
    }
    return "";
}

// Data column k is the grid's column k + 1.
std::pair<size_t, size_t> data_columns_in_view(const DataGrid& grid, size_t data_columns) {
    const auto [first, end] = grid.columns_in_view();
    // Grid column 0 has no data column and maps to 0, so a grid range of [0, 4) becomes data
    // columns [0, 3), and [3, 6) becomes [2, 5). When only the row numbers are in view, [0, 1)
    // gives the empty range [0, 0).
    const auto data_column = [&](size_t column) {
        return std::min(column > 0 ? column - 1 : 0, data_columns);
    };
    return {data_column(first), data_column(end)};
}

// The fields a row shows in columns [first, end), from `first` on.
struct ShownFields {
    std::span<const std::string> fields;
    size_t count = 0;      // the row's field count
    bool heads = false;    // only the heads of a long row's fields
    bool reading = false;  // a long row not read yet for these columns: nothing to show
};

// The returned span points into buffers.fields, which the next call clears, so a row must be drawn
// before the next one is fetched. A row past the end of the index gives no fields and a count of
// 0.
ShownFields row_fields(const Document& document, const RowIndex& index, uint64_t row, size_t first,
                       size_t end, TableBuffers& buffers) {
    std::vector<std::string>& fields = buffers.fields;
    fields.clear();
    if (row >= index.row_count())
        return {};
    const size_t count =
        split_field_range_into(read_prepared_row(*document.file, index, row, buffers.bytes),
                               document.separator, document.latin1, first, end, fields);
    // The vector counts columns from 0, so those before `first` are skipped here. The minimum
    // keeps a short row in bounds: with 2 fields and `first` at 5, the span starts at 2 and is
    // empty.
    return {std::span<const std::string>(fields).subspan(std::min(first, fields.size())), count};
}

// How a long row's fields were read.
struct RowReading {
    uint8_t separator = 0;
    bool latin1 = false;

    bool operator==(const RowReading&) const = default;
};

// The user-interface thread is the only caller.
LongRowMemo<RowReading, LongRowCells> long_rows;

// A long row is read on a worker thread, again when columns it was not read for come into
// view; until then its cells show a placeholder. A row waits for its own read before another
// starts.
ShownFields long_row_fields(const Document& document, const std::shared_ptr<const RowIndex>& index,
                            uint64_t row, size_t first, size_t end) {
    // Separator and decoding both change what the cells hold, so they go to the memo along with
    // the index and the row.
    auto& kept = long_rows.cells(index, RowReading{document.separator, document.latin1}, row);
    if (kept.unreadable)
        return {{}, 0, true, false};  // empty cells, and no frames asked for
    // The kept cells must cover the whole range asked for. With [0, 10) kept, a view of [5, 12)
    // counts as not shown, and the row is read again for the new range.
    const bool shown = kept.cells && first >= kept.cells->first && end <= kept.cells->end;
    if (!shown) {
        // The closure holds its own copies and a share of the index, never a reference to the
        // document, which the interface thread may change while the worker reads.
        long_rows.start_read(
            kept, [file = document.file, index, row, separator = document.separator,
                   latin1 = document.latin1, first, end] {
                return read_long_row_cells(*file, *index, row, separator, latin1, first, end);
            });
    }
    if (!shown)
        return {{}, 0, true, true};
    const std::span<const std::string> heads(kept.cells->heads);
    // Heads start at the first column that was read, not at column 0: with cells kept from column
    // 2 and a view from column 5, the first 3 heads are skipped.
    return {heads.subspan(std::min(first - kept.cells->first, heads.size())), kept.cells->count,
            true, false};
}

// Runs after the grid has ended, because sorting and widening change the document whose names,
// rows and sort order the drawing code is still using.
void apply_clicks(ViewerApp& app, TableClicks& clicks) {
    Document& document = *app.document;
    if (clicks.selected_row)
        document.selected_row = clicks.selected_row;
    if (clicks.sort_column)
        start_sort(document, *clicks.sort_column, app.sort_limits);
    if (clicks.cell_text) {
        app.value_viewer = ShownValue(std::move(*clicks.cell_text));
        app.value_viewer_read = {};  // a long field clicked before comes too late
    }
    // Must follow the cell_text branch, which clears value_viewer_read and would otherwise drop
    // the read started here.
    if (clicks.long_cell)
        read_for_value_viewer(app, *clicks.long_cell);
    // Rows may have more fields than there are names: with 3 names and a visible row of 5 fields,
    // the columns grow to 5. This frame was laid out with the old number, hence the repaint.
    if (clicks.widest_row > column_names(document).size()) {
        widen_columns(document, clicks.widest_row);
        app.gui->platform->request_repaint();
    }
}

// A row's number, filled when the row is selected or hovered. True when clicked.
bool row_number_cell(DataGrid& grid, uint64_t file_row, bool selected) {
    if (!grid.cell(0))
        return false;
    // Numbers count file rows from 1, header included, so with a header row the first data row is
    // shown as 2.
    const std::string text = format_thousands(file_row + 1);
    const float pad = ImGui::GetStyle().FramePadding.x / 2.0f;
    const float width = ImGui::CalcTextSize(text.data(), text.data() + text.size()).x + 2 * pad;
    grid.fit_content(width);
    const ImRect content = grid.content_rect();
    const ImRect cell = grid.cell_rect();
    // Only this frame around the number reacts to the pointer, not the whole cell. It is as wide
    // as the padded text and leaves one pixel free above and below.
    const ImRect frame(content.Min.x, cell.Min.y + 1, content.Min.x + width, cell.Max.y - 1);
    const ImGuiID id = grid.add_item(frame);
    if (id == 0)
        return false;
    bool hovered = false;
    bool held = false;
    const bool clicked = ImGui::ButtonBehavior(frame, id, &hovered, &held);
    if (selected || hovered) {
        const ImGuiCol colour = held      ? ImGuiCol_HeaderActive
                                : hovered ? ImGuiCol_HeaderHovered
                                          : ImGuiCol_Header;
        // The fill goes into the draw list before the number, so that the text lies on top of it.
        ImGui::GetWindowDrawList()->AddRectFilled(frame.Min, frame.Max, ImGui::GetColorU32(colour),
                                                  ImGui::GetStyle().FrameRounding);
    }
    ImGui::RenderText(ImVec2(frame.Min.x + pad, centred_text_y(cell)), text.data(),
                      text.data() + text.size(), false);
    describe_item(id, text);
    return clicked;
}

}  // namespace

TableRows table_rows_of(const Document& document) {
    TableRows rows;
    rows.first_data_row = document.has_header ? 1 : 0;
    if (document.view_rows) {
        // This is a borrowed pointer: the TableRows must not be used after the document's view
        // list has been replaced or released.
        rows.view_rows = document.view_rows.get();
        rows.count = document.view_rows->size();
    } else {
        const uint64_t count = index_in_use(document).row_count();
        // The counts are unsigned, so a file with a header but no rows yet would wrap around in a
        // plain subtraction. 101 rows with a header give 100.
        rows.count = count > rows.first_data_row ? count - rows.first_data_row : 0;
    }
    return rows;
}

std::optional<ScrollTarget> table_scroll_target(const ScrollRequest& request,
                                                const TableRows& rows) {
    if (std::holds_alternative<ScrollRequest::Top>(request.value))
        return ScrollTarget{0, ScrollAlign::Top};
    if (std::holds_alternative<ScrollRequest::Bottom>(request.value))
        return ScrollTarget{rows.count > 0 ? rows.count - 1 : 0, ScrollAlign::Bottom};
    const uint64_t row = std::get<ScrollRequest::ToRow>(request.value).row;
    if (rows.view_rows) {
        // The list may stand in any order after a sort, so it is searched from the front. In a
        // list of 7, 2, 9, file row 2 is found at grid row 1.
        const auto found = std::find(rows.view_rows->begin(), rows.view_rows->end(), row);
        if (found == rows.view_rows->end())
            return std::nullopt;
        return ScrollTarget{static_cast<uint64_t>(found - rows.view_rows->begin()),
                            ScrollAlign::Center};
    }
    // The header row is not among the grid's rows and cannot be scrolled to. Past it the offset
    // comes off: with a header, file row 5 is grid row 4.
    if (row < rows.first_data_row)
        return std::nullopt;
    return ScrollTarget{row - rows.first_data_row, ScrollAlign::Center};
}

std::string header_label(ColumnKind kind, std::string_view name,
                         const std::optional<SortOrder>& sort, size_t column) {
    std::string label = kind_marker(kind);
    label += name;
    if (sort && sort->column == column)
        label += sort->ascending ? " ▲" : " ▼";
    return label;
}

bool index_notice(const GuiContext& gui, const Document& document) {
    if (std::holds_alternative<IndexState::Indexing>(document.index.value)) {
        indexing_notice();
        return true;
    }
    if (const auto* failed = std::get_if<IndexState::Failed>(&document.index.value)) {
        want_glyphs(gui, ImGui::GetFont(), failed->message);
        failed_notice(failed->message);
        return true;
    }
    return false;
}

void row_number_header_cell(DataGrid& grid) {
    strong_header_cell(grid, 0, "#");
}

bool numbered_row(DataGrid& grid, const Document& document, uint64_t grid_row, uint64_t file_row) {
    // The selection is kept as a file row, so the highlight follows its row when the view is
    // sorted. An empty selection equals no row.
    const bool selected = document.selected_row == file_row;
    grid.row(grid_row, selected);
    return row_number_cell(grid, file_row, selected);
}

bool table_header_cell(DataGrid& grid, size_t column, std::string_view label) {
    if (!grid.header_cell(column + 1))
        return false;
    const char* begin = label.data();
    const char* end = label.data() + label.size();
    // Sized with room for a sort indicator, which a click adds later.
    const ImVec2 size = ImGui::CalcTextSize(begin, end);
    grid.fit_content(size.x + ImGui::CalcTextSize(" ▼").x);
    const ImRect cell = grid.cell_rect();
    const ImGuiID id = grid.add_item(cell);
    if (id == 0)
        return false;
    bool hovered = false;
    bool held = false;
    const bool clicked = ImGui::ButtonBehavior(cell, id, &hovered, &held);
    if (hovered || held) {
        ImGui::GetWindowDrawList()->AddRectFilled(
            cell.Min, cell.Max,
            ImGui::GetColorU32(held ? ImGuiCol_HeaderActive : ImGuiCol_HeaderHovered));
    }
    const ImRect content = grid.content_rect();
    const ImVec2 at(content.Min.x, centred_text_y(cell));
    // The last argument, false, stops ImGui from hiding what follows "##", which a column name may
    // well contain.
    if (size.x <= content.GetWidth())
        ImGui::RenderText(at, begin, end, false);
    else
        ImGui::RenderTextEllipsis(ImGui::GetWindowDrawList(), at,
                                  ImVec2(content.Max.x, at.y + size.y), content.Max.x,
                                  content.Max.x, begin, end, &size);
    describe_item(id, label);
    return clicked;
}

// Checks `field` for null before anything else, so a true result tells the caller that the field
// exists and may be dereferenced.
bool table_cell(DataGrid& grid, const GuiContext& gui, size_t column, ColumnKind kind,
                const std::string* field, std::string& shown) {
    if (field == nullptr || !grid.cell(column + 1))
        return false;
    const bool cut_short = cell_display(*field, shown);
    // The mono font covers the drawing of this one cell. The early return lies ahead of the push,
    // so push and pop stay paired.
    ImGui::PushFont(gui.fonts.mono);
    const bool clicked = clickable_text_cell(grid, gui, shown, cut_short, *field, gui.fonts.mono,
                                             kind == ColumnKind::Number);
    ImGui::PopFont();
    return clicked;
}

void table_rows(DataGrid& grid, const GuiContext& gui, const Document& document,
                const TableRows& rows, size_t data_columns, std::span<const ColumnKind> kinds,
                TableBuffers& buffers, TableClicks& clicks) {
    const RowIndex& index = index_in_use(document);
    // The worker's read needs a share of the finished index, which only the Ready state offers;
    // until then a long row is read like any other.
    const auto* ready = std::get_if<IndexState::Ready>(&document.index.value);
    const auto [first, end] = data_columns_in_view(grid, data_columns);
    for (uint64_t i = grid.first_row(); i < grid.end_row(); ++i) {
        const uint64_t file_row = rows.file_row(i);
        if (numbered_row(grid, document, i, file_row))
            clicks.selected_row = file_row;
        const ShownFields shown =
            ready != nullptr && is_long_row(index, file_row)
                ? long_row_fields(document, ready->index, file_row, first, end)
                : row_fields(document, index, file_row, first, end, buffers);
        clicks.widest_row = std::max(clicks.widest_row, shown.count);
        if (shown.reading)
            gui.platform->request_repaint();  // until its read has started and ended
        for (size_t k = first; k < end; ++k) {
            if (shown.reading) {
                long_row_placeholder_cell(grid, k + 1);
                continue;
            }
            // The fields start at column `first`, so with `first` at 3, column 5 is fields[2].
            // Columns beyond the row's last field get null and stay undrawn.
            const std::string* field =
                k - first < shown.fields.size() ? &shown.fields[k - first] : nullptr;
            if (!table_cell(grid, gui, k, kinds[k - first], field, buffers.shown))
                continue;
            // A head is not the whole value, so the click records where the field is, with the
            // head as a fallback. A complete field is copied, since the next row reuses the
            // buffer.
            if (shown.heads)
                clicks.long_cell = LongCell{file_row, k, *field};
            else
                clicks.cell_text = *field;
        }
    }
}

void long_row_placeholder_cell(DataGrid& grid, size_t grid_column) {
    if (!grid.cell(grid_column))
        return;
    const CellTextPlace place = draw_cell_text(grid.content_rect(), LONG_ROW_PLACEHOLDER, false);
    if (const ImGuiID id = grid.add_item(place.rect))
        describe_item(id, LONG_ROW_PLACEHOLDER);
}

bool poll_long_row_reads() {
    return long_rows.poll();
}

void read_for_value_viewer(ViewerApp& app, const LongCell& cell) {
    const auto* ready = std::get_if<IndexState::Ready>(&app.document->index.value);
    if (ready == nullptr)
        return;
    const Document& document = *app.document;
    // Assigning the new receiver replaces that of an earlier read, so the viewer takes the value
    // of the last long cell clicked.
    app.value_viewer_read = spawn_read<ShownValue>(
        [file = document.file, index = ready->index, cell, separator = document.separator,
         latin1 = document.latin1](const StopCheck& stop) {
            auto field =
                measured_field_at(*file, *index, cell.row, separator, cell.column, latin1, stop);
            // When no field comes back, the viewer gets the head that the cell was showing.
            return field ? ShownValue(std::move(field->text), field->full_bytes)
                         : ShownValue(cell.head);
        });
}

bool poll_value_viewer_read(ViewerApp& app) {
    if (!app.value_viewer_read.valid())
        return false;
    auto message = app.value_viewer_read.try_recv();
    // Empty means the worker has not sent its value yet. Any other error ends the wait below and
    // leaves the viewer's present value in place.
    if (!message && message.error() == RecvError::Empty)
        return true;
    if (message)
        app.value_viewer = std::move(*message);
    app.value_viewer_read = {};
    return false;
}

void start_sort(Document& document, size_t column, const SortLimits& limits) {
    const auto* ready = std::get_if<IndexState::Ready>(&document.index.value);
    if (ready == nullptr)
        return;
    // An existing view list is what gets sorted, so rows it leaves out stay out. Without one, the
    // range starts after the header: 101 rows with a header give rows 1 to 100.
    SortRows rows =
        document.view_rows
            ? SortRows(document.view_rows)
            : SortRows(WorkRange{document.has_header ? 1u : 0u, ready->index->row_count()});
    // Clicking column 2 sorts it ascending, a second click descending, a third ascending again; a
    // click on another column starts over with ascending.
    const bool ascending =
        !document.sort || document.sort->column != column || !document.sort->ascending;
    CancelFlag cancel;
    Receiver<RowListEvent> receiver =
        spawn_sort(document.file, ready->index, document.separator, column, std::move(rows),
                   ascending, document.latin1, cancel, limits);
    // Passes the order in force until now, so it must come before document.sort is overwritten.
    // The header then shows the new order while the rows still stand in the old one.
    replace_view_job(document, std::move(receiver), std::move(cancel), ViewJobKind::Sort,
                     document.sort);
    document.sort = SortOrder{column, ascending};
}

void table_view(ViewerApp& app) {
    Document& document = *app.document;
    const TableRows rows = table_rows_of(document);
    // The notice stands in only while there are no rows to show; as soon as the index in use has
    // some, the table is drawn. A finished index without rows still gets its header.
    if (rows.count == 0 && index_notice(*app.gui, document))
        return;
    const std::vector<std::string>& names = column_names(document);
    // Without any names the grid still has one data column, whose header has an empty name.
    const size_t n = std::max<size_t>(1, names.size());

    std::optional<ScrollTarget> target;
    if (app.scroll_request) {
        target = table_scroll_target(*app.scroll_request, rows);
        // The request is used up even when it gives no target, so a hidden row is not looked for
        // in each frame. One that arrives while the notice is shown waits for the first frame with
        // a grid.
        app.scroll_request.reset();
    }

    TableClicks clicks;
    ImGui::PushID(document.path.c_str());
    ImGui::PushID(document.separator);  // read with another separator: other columns
    DataGrid grid("table", GridColumns(TABLE_COLUMNS, n + 1), rows.count, GRID_OPTIONS, target);
    row_number_header_cell(grid);
    const auto [first, end] = data_columns_in_view(grid, n);
    // Only the columns in view get a kind, so the list starts at column `first` and is read with k
    // - first.
    const std::vector<ColumnKind> kinds = column_kinds(document, first, end);
    for (size_t k = first; k < end; ++k) {
        const std::string_view name = k < names.size() ? std::string_view(names[k]) : "";
        std::string& shown = app.table_buffers.shown;
        cell_display(name, shown);
        want_glyphs(*app.gui, ImGui::GetFont(), shown);
        // The label is a temporary string that lives until the call returns, long enough for the
        // view passed on.
        if (table_header_cell(grid, k, header_label(kinds[k - first], shown, document.sort, k)))
            clicks.sort_column = k;
    }
    table_rows(grid, *app.gui, document, rows, n, kinds, app.table_buffers, clicks);
    if (grid.end())
        app.gui->platform->request_repaint();
    ImGui::PopID();
    ImGui::PopID();
    apply_clicks(app, clicks);
}

}  // namespace ostrany
