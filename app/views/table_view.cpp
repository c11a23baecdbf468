#include "app/views/table_view.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <numeric>

#include "app/chrome/toolbar.h"
#include "app/chrome/welcome.h"
#include "app/state/sample_file.h"
#include "app/toolkit/glyph_fallback.h"
#include "app/toolkit/widgets.h"
#include "app/views/cell_text.h"
#include "app/views/columns.h"
#include "app/views/long_rows.h"
#include "engine/rows.h"
#include "engine/sort.h"

namespace ostrany {

namespace {

constexpr GridOptions GRID_OPTIONS{26.0f, 22.0f, true};

std::vector<GridColumn> table_columns(size_t data_columns) {
    std::vector<GridColumn> columns;
    columns.reserve(data_columns + 1);
    columns.push_back(GridColumn{100.0f, 50.0f, FLT_MAX, false, ColumnFit::Grow});
    columns.resize(data_columns + 1, GridColumn{100.0f, 80.0f, 400.0f, true, ColumnFit::Once});
    return columns;
}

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
    const auto data_column = [&](size_t column) {
        return std::min(column > 0 ? column - 1 : 0, data_columns);
    };
    return {data_column(first), data_column(end)};
}

bool is_indexing(const Document& document) {
    return std::holds_alternative<IndexState::Indexing>(document.index.value);
}

// The fields a row shows in columns [first, end), from `first` on.
struct ShownFields {
    std::span<const std::string> fields;
    size_t count = 0;    // the row's field count
    bool heads = false;  // only the heads of a long row's fields
};

ShownFields row_fields(const Document& document, const RowIndex& index, uint64_t row, size_t first,
                       size_t end, TableBuffers& buffers) {
    std::vector<std::string>& fields = buffers.fields;
    fields.clear();
    if (row >= index.row_count())
        return {};
    const size_t count =
        split_field_range_into(read_prepared_row(*document.file, index, row, buffers.bytes),
                               document.separator, document.latin1, first, end, fields);
    return {std::span<const std::string>(fields).subspan(std::min(first, fields.size())), count};
}

// How a long row's fields were read.
struct RowReading {
    uint8_t separator = 0;
    bool latin1 = false;

    bool operator==(const RowReading&) const = default;
};

// The heads of the fields of columns [first, first + heads.size()) of a long row.
struct LongRowCells {
    size_t first = 0;
    size_t end = 0;  // the columns read were [first, end)
    size_t count = 0;
    std::vector<std::string> heads;
};

// The user-interface thread is the only caller.
LongRowMemo<RowReading, LongRowCells> long_rows;

// A long row is read again only when columns it was not read for come into view.
ShownFields long_row_fields(const Document& document, const std::shared_ptr<const RowIndex>& index,
                            uint64_t row, size_t first, size_t end, TableBuffers& buffers) {
    const auto kept = long_rows.cells(index, RowReading{document.separator, document.latin1}, row);
    LongRowCells& cells = kept.cells;
    if (!kept.found || first < cells.first || end > cells.end) {
        const ShownFields read = row_fields(document, *index, row, first, end, buffers);
        cells.first = first;
        cells.end = end;
        cells.count = read.count;
        cells.heads.clear();
        for (const std::string& field : read.fields)
            cells.heads.emplace_back(utf8_prefix(field, LONG_TEXT_HEAD_BYTES));
        buffers.fields.clear();
    }
    const std::span<const std::string> heads(cells.heads);
    return {heads.subspan(std::min(first - cells.first, heads.size())), cells.count, true};
}

void welcome(ViewerApp& app) {
    const WelcomeClicks clicks = welcome_screen(*app.gui);
    if (clicks.open_clicked)
        open_file_from_dialog(app);
    if (clicks.sample_clicked)
        open_sample_file(app);
}

void apply_clicks(ViewerApp& app, TableClicks& clicks) {
    Document& document = *app.document;
    if (clicks.selected_row)
        document.selected_row = clicks.selected_row;
    if (clicks.sort_column)
        start_sort(document, *clicks.sort_column, app.sort_limits);
    if (clicks.cell_text)
        app.value_viewer = std::move(clicks.cell_text);
    if (clicks.widest_row > column_names(document).size()) {
        widen_columns(document, clicks.widest_row);
        app.gui->platform->request_repaint();
    }
}

// A row's number, filled when the row is selected or hovered. True when clicked.
bool row_number_cell(DataGrid& grid, uint64_t file_row, bool selected) {
    if (!grid.cell(0))
        return false;
    const std::string text = format_thousands(file_row + 1);
    const float pad = ImGui::GetStyle().FramePadding.x / 2.0f;
    const float width = ImGui::CalcTextSize(text.data(), text.data() + text.size()).x + 2 * pad;
    grid.fit_content(width);
    const ImRect content = grid.content_rect();
    const ImRect cell = grid.cell_rect();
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
        rows.view_rows = document.view_rows.get();
        rows.count = document.view_rows->size();
    } else {
        const uint64_t count = index_in_use(document).row_count();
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
        const auto found = std::find(rows.view_rows->begin(), rows.view_rows->end(), row);
        if (found == rows.view_rows->end())
            return std::nullopt;
        return ScrollTarget{static_cast<uint64_t>(found - rows.view_rows->begin()),
                            ScrollAlign::Center};
    }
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

void row_number_header_cell(DataGrid& grid) {
    strong_header_cell(grid, 0, "#");
}

bool numbered_row(DataGrid& grid, const Document& document, uint64_t grid_row, uint64_t file_row) {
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
    if (size.x <= content.GetWidth())
        ImGui::RenderText(at, begin, end, false);
    else
        ImGui::RenderTextEllipsis(ImGui::GetWindowDrawList(), at,
                                  ImVec2(content.Max.x, at.y + size.y), content.Max.x,
                                  content.Max.x, begin, end, &size);
    describe_item(id, label);
    return clicked;
}

bool table_cell(DataGrid& grid, const GuiContext& gui, size_t column, ColumnKind kind,
                const std::string* field, std::string& shown) {
    if (field == nullptr || !grid.cell(column + 1))
        return false;
    const bool cut_short = cell_display(*field, shown);
    ImGui::PushFont(gui.fonts.mono);
    const bool clicked = clickable_text_cell(grid, gui, shown, cut_short, *field, gui.fonts.mono,
                                             kind == ColumnKind::Number);
    ImGui::PopFont();
    return clicked;
}

void table_rows(DataGrid& grid, const GuiContext& gui, const Document& document,
                const TableRows& rows, std::span<const ColumnKind> kinds, TableBuffers& buffers,
                TableClicks& clicks) {
    const RowIndex& index = index_in_use(document);
    const auto* ready = std::get_if<IndexState::Ready>(&document.index.value);
    const auto [first, end] = data_columns_in_view(grid, kinds.size());
    for (uint64_t i = grid.first_row(); i < grid.end_row(); ++i) {
        const uint64_t file_row = rows.file_row(i);
        if (numbered_row(grid, document, i, file_row))
            clicks.selected_row = file_row;
        const ShownFields shown =
            ready != nullptr && is_long_row(index, file_row)
                ? long_row_fields(document, ready->index, file_row, first, end, buffers)
                : row_fields(document, index, file_row, first, end, buffers);
        clicks.widest_row = std::max(clicks.widest_row, shown.count);
        for (size_t k = first; k < end; ++k) {
            const std::string* field =
                k - first < shown.fields.size() ? &shown.fields[k - first] : nullptr;
            if (!table_cell(grid, gui, k, kinds[k], field, buffers.shown))
                continue;
            clicks.cell_text = shown.heads ? field_at(*document.file, index, file_row,
                                                      document.separator, k, document.latin1)
                                                 .value_or(*field)
                                           : *field;
        }
    }
}

void start_sort(Document& document, size_t column, const SortLimits& limits) {
    const auto* ready = std::get_if<IndexState::Ready>(&document.index.value);
    if (ready == nullptr)
        return;
    SortRows rows =
        document.view_rows
            ? SortRows(document.view_rows)
            : SortRows(WorkRange{document.has_header ? 1u : 0u, ready->index->row_count()});
    const bool ascending =
        !document.sort || document.sort->column != column || !document.sort->ascending;
    CancelFlag cancel;
    Receiver<RowListEvent> receiver =
        spawn_sort(document.file, ready->index, document.separator, column, std::move(rows),
                   ascending, document.latin1, cancel, limits);
    document.view_job =
        ViewJob{{std::move(receiver), std::move(cancel)}, ViewJobKind::Sort, document.sort};
    document.job_error.reset();
    document.sort = SortOrder{column, ascending};
}

void table_view(ViewerApp& app) {
    if (!app.document) {
        welcome(app);  // a scroll request waits for the grid
        return;
    }
    Document& document = *app.document;
    const TableRows rows = table_rows_of(document);
    if (rows.count == 0 && is_indexing(document)) {
        indexing_notice();
        return;
    }
    const std::vector<std::string>& names = column_names(document);
    const size_t n = std::max<size_t>(1, names.size());
    const std::vector<ColumnKind> kinds = column_kinds(document, 0, n);

    std::optional<ScrollTarget> target;
    if (app.scroll_request) {
        target = table_scroll_target(*app.scroll_request, rows);
        app.scroll_request.reset();
    }

    const std::vector<GridColumn> columns = table_columns(n);
    TableClicks clicks;
    ImGui::PushID(document.path.c_str());
    ImGui::PushID(document.separator);  // read with another separator: other columns
    DataGrid grid("table", columns, rows.count, GRID_OPTIONS, target);
    row_number_header_cell(grid);
    const auto [first, end] = data_columns_in_view(grid, n);
    for (size_t k = first; k < end; ++k) {
        const std::string_view name = k < names.size() ? std::string_view(names[k]) : "";
        std::string& shown = app.table_buffers.shown;
        cell_display(name, shown);
        want_glyphs(*app.gui, ImGui::GetFont(), shown);
        if (table_header_cell(grid, k, header_label(kinds[k], shown, document.sort, k)))
            clicks.sort_column = k;
    }
    table_rows(grid, *app.gui, document, rows, kinds, app.table_buffers, clicks);
    if (grid.end())
        app.gui->platform->request_repaint();
    ImGui::PopID();
    ImGui::PopID();
    apply_clicks(app, clicks);
}

}  // namespace ostrany
