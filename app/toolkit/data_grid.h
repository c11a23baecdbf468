// The virtual grid of the table and log views: a header row over rows of one fixed height, any
// number of columns and scrollbars of its own. Its vertical position is a 64-bit first visible
// row, so that scrolling to a row is exact however many rows there are: ImGui's tables keep
// float scroll offsets (a few rows off beyond ~10 M rows) and take at most 64 columns.
//
// Per frame: construct it, lay out the header cells, then for each row of
// [first_row(), end_row()) call row() and lay out its cells, then end(). The grid's position and
// column widths live in the window's state storage, like the state of any ImGui widget. A frame
// costs what the columns in view cost, however many columns there are.
#pragma once

#include <imgui.h>
#include <imgui_internal.h>

#include <cfloat>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace ostrany {

enum class ScrollAlign : uint8_t { Top, Center, Bottom };

struct ScrollTarget {
    uint64_t row = 0;
    ScrollAlign align = ScrollAlign::Top;
    friend bool operator==(const ScrollTarget&, const ScrollTarget&) = default;
};

// The largest first visible row: the last row then ends the last of `rows_fit` full rows.
uint64_t max_first_row(uint64_t total_rows, uint64_t rows_fit);
// The first visible row that shows `target` as it asks; a row past the end counts as the last.
uint64_t first_row_for(ScrollTarget target, uint64_t total_rows, uint64_t rows_fit);

// How a column takes its width from its contents until the user resizes it.
enum class ColumnFit : uint8_t {
    Once,  // to the first rows it is shown with, then kept
    Grow,  // widened whenever wider contents show
    Fill,  // the width the other columns leave in view, at least its minimum
};

struct GridColumn {
    float initial_width = 100;
    float min_width = 0;
    float max_width = FLT_MAX;
    bool clipped = true;  // what its cells draw is cut at the column's edges
    ColumnFit fit = ColumnFit::Once;
};

// The grid's columns: column k takes given[k], and the columns past those given take the last
// one, so that thousands of alike columns need no list.
struct GridColumns {
    std::span<const GridColumn> given;
    size_t count = 0;

    template <class List>
    requires std::convertible_to<const List&, std::span<const GridColumn>> GridColumns(
        const List& all)
        : given(all), count(given.size()) {}
    GridColumns(std::span<const GridColumn> first, size_t column_count)
        : given(first), count(column_count) {}

    const GridColumn& operator[](size_t column) const {
        return given[std::min(column, given.size() - 1)];
    }
};

// What a grid keeps of its columns from frame to frame (widths, how each was sized, left
// edges), in the window's state storage.
struct GridMemory;

struct GridOptions {
    float header_height = 26;
    float row_height = 22;
    bool striped = true;
};

class DataGrid {
  public:
    // Lays out the grid over the rest of the current window and applies its scrolling and
    // column resizing; `scroll_to` moves the view in this frame.
    DataGrid(const char* id, GridColumns columns, uint64_t total_rows, const GridOptions& options,
             std::optional<ScrollTarget> scroll_to);
    DataGrid(const DataGrid&) = delete;
    DataGrid& operator=(const DataGrid&) = delete;

    // The table rows to lay out: [first_row(), end_row()).
    uint64_t first_row() const { return first_row_; }
    uint64_t end_row() const { return end_row_; }
    // Full rows the body holds.
    uint64_t rows_fit() const { return rows_fit_; }

    // The columns in view, [first, end): the others' cells are skipped, and a column is sized
    // when it first comes into view.
    std::pair<size_t, size_t> columns_in_view() const { return in_view_; }

    // Starts the header cell of `column`. False when the cell is out of view.
    bool header_cell(size_t column);
    // Starts table row `row`; a selected row is painted in the selection colours.
    void row(uint64_t row, bool selected);
    // Starts the cell of `column` in the current row; false as for header_cell.
    bool cell(size_t column);

    // The current cell's rectangle and the part inside its padding.
    const ImRect& cell_rect() const { return cell_rect_; }
    ImRect content_rect() const;
    // Adds the cell's one interactive item over `rect`; its identifier, or 0 when out of view.
    ImGuiID add_item(const ImRect& rect) const;
    // What the current cell's contents need, padding excluded: sizes automatic columns.
    void fit_content(float width);

    // Ends the grid. True when column widths changed, so that another frame should follow.
    bool end();

  private:
    ImGuiID key(const char* name) const;
    ImGuiID column_key(size_t column, char what) const;
    float left(size_t column) const;
    float width(size_t column) const;
    void set_width(size_t column, float width);
    bool column_in_view(size_t column) const;
    // Gives the filling columns the width the others leave of `view_width`.
    void fill_columns(float view_width);
    bool fills(size_t column) const;
    bool start_cell(size_t column, const ImRect& band);
    void close_cell();
    void scroll_with_wheel(uint64_t max_first, float max_scroll_x);
    void scrollbars(uint64_t max_first, float max_scroll_x);
    void resize_handles();
    void draw_column_edges();
    void find_columns_in_view();

    ImGuiWindow* window_ = nullptr;
    ImGuiStorage* storage_ = nullptr;
    ImGuiID id_ = 0;
    GridColumns columns_;
    GridOptions options_;
    uint64_t total_rows_ = 0;

    GridMemory* memory_ = nullptr;
    // Of the columns in view: the widest contents this frame, padding included.
    std::vector<float> measured_;
    std::vector<bool> body_measured_;
    std::pair<size_t, size_t> in_view_{0, 0};

    ImRect outer_;
    ImRect header_;
    ImRect body_;
    bool vertical_bar_ = false;
    bool horizontal_bar_ = false;
    float content_width_ = 0;
    float scroll_x_ = 0;
    uint64_t first_row_ = 0;
    uint64_t end_row_ = 0;
    uint64_t rows_fit_ = 1;
    int edge_hovered_ = -1;  // the column whose right edge is under the pointer or dragged
    bool edge_held_ = false;

    bool in_header_ = false;
    uint64_t row_ = 0;
    size_t column_ = 0;
    bool clip_pushed_ = false;
    ImRect cell_rect_;
    ImVec2 cursor_max_;
};

}  // namespace ostrany
