/*
 * Draws the log grid for one frame and acts on its clicks. log_view picks the rows, resolves a
 * pending scroll request, builds the grid and lets log_rows fill the visible rows; clicks are
 * gathered in LogClicks and applied once the grid has ended. Ordinary lines are read and parsed on
 * the spot. Long lines of a finished index go through the shared long_lines memo, which worker
 * reads fill and poll_long_line_reads collects, so that function has to be called for placeholders
 * to give way to text.
 */
#include "app/views/log_view.h"

#include <fmt/format.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>

#include "app/state/columns.h"
#include "app/toolkit/cell_text.h"
#include "app/toolkit/widgets.h"
#include "app/views/long_rows.h"
#include "app/views/table_view.h"
#include "engine/field_length.h"
#include "engine/rows.h"

namespace ostrany {

namespace {

constexpr GridOptions GRID_OPTIONS{26.0f, 22.0f, true};

// The values are the column numbers passed to the grid, so they must keep the order of
// LOG_COLUMNS: Message is 3, the fourth entry and the one that fills the remaining width.
enum LogColumn : size_t { RowNumber = 0, Level = 1, Timestamp = 2, Message = 3 };

constexpr GridColumn LOG_COLUMNS[] = {
    {100.0f, 50.0f, FLT_MAX, false, ColumnFit::Grow},
    {100.0f, 60.0f, FLT_MAX, false, ColumnFit::Once},
    {100.0f, 140.0f, FLT_MAX, false, ColumnFit::Once},
    {100.0f, 0.0f, FLT_MAX, true, ColumnFit::Fill},
};

// What a row's cells show.
struct LineCells {
    // Empty when the parser found no level; the cell is then left blank.
    std::optional<LogLevel> level;
    std::optional<DateTime> timestamp;
    std::string text;  // the line as read; only its head for a long line
};

// How a long line's cells were read.
struct LineReading {
    LogFormat format = LogFormat::Plain;
    bool latin1 = false;

    // The memo compares readings with this and drops its entries when they differ. Being
    // defaulted, it takes in a field added later, which must be the case for whatever changes the
    // cells.
    bool operator==(const LineReading&) const = default;
};

// The user-interface thread is the only caller.
LongRowMemo<LineReading, LineCells> long_lines;

void read_cells(const FileSource& file, const RowIndex& index, uint64_t row,
                const LineReading& reading, LineCells& cells) {
    // The cell shows the line as read, not the parsed message, so parsed.text is dropped here.
    // Each field of `cells` is overwritten, which lets log_rows reuse one object without carrying
    // a level over from the row before.
    cells.text = line_text(file, index, row, reading.latin1);
    LogLine parsed = parse_log_line(cells.text, reading.format);
    cells.level = parsed.level;
    cells.timestamp = parsed.timestamp;
}

// A long line is read and parsed on a worker thread; until then (null) its cells show a
// placeholder, and frames are asked for until its read has started and ended.
const LineCells* long_line_cells(const GuiContext& gui, const Document& document,
                                 const std::shared_ptr<const RowIndex>& index, uint64_t row) {
    const LineReading reading{document.log_format, document.latin1};
    // `kept` refers to an element of the memo's vector. The next call of cells() may move or erase
    // it, so neither it nor the pointer returned below may be held across rows.
    auto& kept = long_lines.cells(index, reading, row);
    if (kept.cells)
        return &*kept.cells;
    // Stands for a line whose read ended without a result: its cells are blank instead of showing
    // the placeholder for ever.
    static const LineCells unreadable;
    if (kept.unreadable)
        return &unreadable;  // no frames asked for
    // The file and the index are captured as shared pointers and the rest by value, so the read
    // stays valid if the document is closed meanwhile. `document` itself must not be captured.
    long_lines.start_read(kept, [file = document.file, index, row, reading] {
        LineCells cells;
        read_cells(*file, *index, row, reading, cells);
        // Cut only after the whole line was parsed. The 4096 bytes kept exceed the 1024 a cell
        // shows, so the cell is still marked as cut.
        cells.text.resize(utf8_prefix(cells.text, LONG_TEXT_HEAD_BYTES).size());
        // resize() alone would keep the capacity of the whole line in the memo.
        cells.text.shrink_to_fit();
        return cells;
    });
    // Needed even when start_read did nothing because two reads were running: the next frame has
    // to try again.
    gui.platform->request_repaint();
    return nullptr;
}

std::string message_text(const FileSource& file, const RowIndex& index, uint64_t row,
                         const LineReading& reading) {
    return parse_log_line(line_text(file, index, row, reading.latin1), reading.format).text;
}

// Text of the current cell, at its left and centred vertically, in `colour`; a cell of the
// current font's width that reacts to nothing.
void plain_text_cell(DataGrid& grid, std::string_view text, ImU32 colour) {
    const char* begin = text.data();
    const char* end = text.data() + text.size();
    const ImVec2 size = ImGui::CalcTextSize(begin, end);
    // Reported before the item is added, so the column learns the width even if nothing is drawn.
    grid.fit_content(size.x);
    const ImRect content = grid.content_rect();
    const ImVec2 pos(content.Min.x, centred_text_y(content));
    const ImGuiID id = grid.add_item(ImRect(pos, pos + size));
    if (id == 0)
        return;
    ImGui::GetWindowDrawList()->AddText(pos, colour, begin, end);
    describe_item(id, text);
}

}  // namespace

LogRows log_rows_of(const Document& document) {
    LogRows rows;
    // An empty view list is still a list and shows no rows; only a missing one means the whole
    // file. The pointer set here is valid as long as the document's list is left alone.
    if (document.view_rows) {
        rows.view_rows = &*document.view_rows;
        rows.count = document.view_rows->size();
    } else {
        rows.count = index_in_use(document).row_count();
    }
    return rows;
}

std::optional<ScrollTarget> log_scroll_target(const ScrollRequest& request, const LogRows& rows) {
    // Uses the table view's calculation with the same list and count as the log grid, so the
    // target fits the rows drawn.
    return table_scroll_target(request, TableRows{rows.view_rows, 0, rows.count});
}

ImU32 level_color(LogLevel level) {
    switch (level) {
        case LogLevel::Trace:
            return IM_COL32(0x60, 0x60, 0x60, 0xFF);
        case LogLevel::Debug:
            return IM_COL32(0xA0, 0xA0, 0xA0, 0xFF);
        case LogLevel::Info:
            return IM_COL32(0x5A, 0x96, 0xDC, 0xFF);
        case LogLevel::Warn:
            return IM_COL32(0xD2, 0xA0, 0x28, 0xFF);
        case LogLevel::Error:
            // Shares the final return, which also covers a value outside the enumeration.
            break;
    }
    return IM_COL32(0xDC, 0x46, 0x46, 0xFF);
}

std::string format_log_timestamp(const DateTime& timestamp) {
    const std::chrono::year_month_day date(timestamp.date);
    // Fractions are dropped, not rounded: 12:00:45.999 is written 12:00:45.
    const std::chrono::hh_mm_ss time(std::chrono::floor<std::chrono::seconds>(timestamp.time));
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", static_cast<int>(date.year()),
                       static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                       time.hours().count(), time.minutes().count(), time.seconds().count());
}

void open_message(ViewerApp& app, uint64_t file_row) {
    const Document& document = *app.document;
    const RowIndex& index = index_in_use(document);
    const LineReading reading{document.log_format, document.latin1};
    const auto* ready = std::get_if<IndexState::Ready>(&document.index.value);
    // A worker needs an index it can share. The preview belongs to the document, so while indexing
    // goes on even a long line is read here at once.
    if (ready != nullptr && is_long_row(index, file_row)) {
        // Replacing the receiver drops the read of an earlier click, so the last message clicked
        // is the one shown.
        app.value_viewer_read = spawn_read<ShownValue>([file = document.file, index = ready->index,
                                                        file_row, reading](const StopCheck& stop) {
            std::string line = line_text(*file, *index, file_row, reading.latin1);
            LogLine parsed = parse_log_line(line, reading.format);
            // A line read cut is shown as it was read: its whole length is measured.
            if (!row_exceeds_cap(*index, file_row) || parsed.text != line)
                return ShownValue(std::move(parsed.text));
            // If no length comes back, the size of the text already read is used.
            const uint64_t whole = row_text_length(*file, *index, file_row, reading.latin1, stop)
                                       .value_or(line.size());
            return ShownValue(std::move(parsed.text), whole);
        });
        return;
    }
    app.value_viewer = ShownValue(message_text(*document.file, index, file_row, reading));
    app.value_viewer_read = {};  // a long line clicked before comes too late
}

void level_header_cell(DataGrid& grid) {
    strong_header_cell(grid, Level, "Niveau");
}

void timestamp_header_cell(DataGrid& grid) {
    strong_header_cell(grid, Timestamp, "Horodatage");
}

void message_header_cell(DataGrid& grid) {
    strong_header_cell(grid, Message, "Message");
}

void level_cell(DataGrid& grid, std::optional<LogLevel> level) {
    // The level is tested first, so without one the grid is not even asked for the cell.
    if (!level || !grid.cell(Level))
        return;
    plain_text_cell(grid, log_level_text(*level), level_color(*level));
}

void timestamp_cell(DataGrid& grid, const GuiContext& gui, std::optional<DateTime> timestamp) {
    if (!timestamp || !grid.cell(Timestamp))
        return;
    // Pushed before the call because the text is both measured and drawn in the current font.
    ImGui::PushFont(gui.fonts.mono);
    plain_text_cell(grid, format_log_timestamp(*timestamp), ImGui::GetColorU32(ImGuiCol_Text));
    ImGui::PopFont();
}

bool message_cell(DataGrid& grid, const GuiContext& gui, std::string_view line) {
    if (!grid.cell(Message))
        return false;
    static std::string shown;  // reused from row to row
    const bool cut_short = cell_display(line, shown);
    ImGui::PushFont(gui.fonts.mono);
    // Draws the short copy but passes the whole `line` for the tooltip. `line` must not point into
    // `shown`, which was just overwritten.
    const bool clicked =
        clickable_text_cell(grid, gui, shown, cut_short, line, gui.fonts.mono, false);
    ImGui::PopFont();
    return clicked;
}

void log_rows(DataGrid& grid, const GuiContext& gui, const Document& document, const LogRows& rows,
              LogClicks& clicks) {
    const RowIndex& index = index_in_use(document);
    const auto* ready = std::get_if<IndexState::Ready>(&document.index.value);
    const LineReading reading{document.log_format, document.latin1};
    static LineCells fresh;  // reused from row to row
    for (uint64_t i = grid.first_row(); i < grid.end_row(); ++i) {
        // Clicks are recorded as file rows, since a grid row number means something only with the
        // current view list.
        const uint64_t file_row = rows.file_row(i);
        if (numbered_row(grid, document, i, file_row))
            clicks.selected_row = file_row;
        const LineCells* cells = &fresh;
        // Without a finished index there is no shared index for a worker, so long preview rows are
        // read here too.
        if (ready != nullptr && is_long_row(index, file_row))
            cells = long_line_cells(gui, document, ready->index, file_row);
        else
            read_cells(*document.file, index, file_row, reading, fresh);
        if (cells == nullptr) {
            // The level and timestamp stay blank as well, since they come from the same read.
            long_row_placeholder_cell(grid, Message);
            continue;
        }
        level_cell(grid, cells->level);
        timestamp_cell(grid, gui, cells->timestamp);
        if (message_cell(grid, gui, cells->text))
            clicks.message_row = file_row;
    }
}

bool poll_long_line_reads() {
    return long_lines.poll();
}

void log_view(ViewerApp& app) {
    const GuiContext& gui = *app.gui;
    Document& document = *app.document;
    std::optional<ScrollRequest>& scroll_request = app.scroll_request;
    const LogRows rows = log_rows_of(document);
    // The notice is considered only when there are no rows: preview rows are shown while indexing
    // goes on.
    if (rows.count == 0 && index_notice(gui, document))
        return;  // a scroll request waits for the grid
    std::optional<ScrollTarget> target;
    if (scroll_request) {
        target = log_scroll_target(*scroll_request, rows);
        // Cleared even when it gave no target, or it would be tried again in each frame.
        scroll_request.reset();
    }

    LogClicks clicks;
    // Gives the grid's items different ids for each path.
    ImGui::PushID(document.path.c_str());
    DataGrid grid("log", LOG_COLUMNS, rows.count, GRID_OPTIONS, target);
    row_number_header_cell(grid);
    level_header_cell(grid);
    timestamp_header_cell(grid);
    message_header_cell(grid);
    log_rows(grid, gui, document, rows, clicks);
    if (grid.end())
        gui.platform->request_repaint();
    ImGui::PopID();

    // Applied after the grid has ended, so that all rows of a frame are drawn with the same
    // selection.
    if (clicks.selected_row)
        document.selected_row = clicks.selected_row;
    if (clicks.message_row)
        open_message(app, *clicks.message_row);
}

}  // namespace ostrany
