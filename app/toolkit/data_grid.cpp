/*
 * Lays out and draws a scrolling grid where the caller fills in the cells of the rows and columns
 * in view. The constructor does the frame's layout and input: it restores widths and scroll
 * position, decides on scrollbars, applies the wheel and drags, and finds what is visible. The
 * caller then goes through header_cell, row and cell, reporting text widths with fit_content, and
 * finishes with end(), which turns these measurements into widths for the next frame. Scroll state
 * lives in the window's storage; widths live in a GridMemory that the storage points to.
 */
#include "app/toolkit/data_grid.h"

#include <algorithm>
#include <cmath>
#include <memory>

namespace ostrany {

namespace {

// Width state of a column, kept in the window's storage.
enum ColumnState : int {
    // States move forward: end() turns Unfitted into Fitted once a body cell was measured, and
    // dragging an edge sets UserSized, which nothing here undoes.
    Unfitted = 0,  // automatic, not yet sized to any row
    Fitted = 1,    // automatic, sized
    UserSized = 2,
};

constexpr float WHEEL_ROWS = 3.0f;       // rows per notch of the wheel
constexpr float WHEEL_X_POINTS = 60.0f;  // points per notch sideways
constexpr float HANDLE_HALF_WIDTH = 4.0f;

float clamp_width(const GridColumn& column, float width) {
    // std::clamp needs its bounds in order. A maximum below the minimum is raised to it: limits of
    // 50 and 30 give 50.
    return std::clamp(width, column.min_width, std::max(column.min_width, column.max_width));
}

// ImGui keeps an item active across frames only while its identifier is declared alive in
// each; its own widgets do that when they make their identifier, ours are hashes.
bool add_interactive_item(const ImRect& rect, ImGuiID id) {
    // Comes before ItemAdd and does not depend on its answer, so a drag goes on while the item is
    // clipped.
    ImGui::KeepAliveID(id);
    return ImGui::ItemAdd(rect, id, nullptr, ImGuiItemFlags_NoNav);
}

// At least one row, even for a height that is zero or negative, so that `rows_fit - 1` in
// first_row_for cannot wrap. Needs a row height above zero.
uint64_t rows_in(float height, float row_height) {
    if (height <= row_height)
        return 1;
    return static_cast<uint64_t>(std::floor(height / row_height));
}

// A scrollbar over `track`: background, a grab sized by the visible fraction, and dragging.
// Pressing outside the grab centres the grab under the pointer and drags from there. Returns
// the new position when the user moved it.
std::optional<double> scrollbar(ImGuiStorage& storage, ImGuiID id, const ImRect& track,
                                ImGuiAxis axis, double position, double max_position,
                                double visible_fraction) {
    const ImGuiStyle& style = ImGui::GetStyle();
    const float track_min = axis == ImGuiAxis_X ? track.Min.x : track.Min.y;
    const float track_len = axis == ImGuiAxis_X ? track.GetWidth() : track.GetHeight();
    // The smallest grab is itself limited to the track, which keeps the clamp's bounds in order on
    // a very short track.
    const float grab_len = std::clamp(static_cast<float>(track_len * visible_fraction),
                                      std::min(style.GrabMinSize, track_len), track_len);
    const float travel = track_len - grab_len;
    // With nowhere to scroll the grab stays at the start, and the division by zero is avoided.
    double fraction = max_position > 0 ? std::clamp(position / max_position, 0.0, 1.0) : 0.0;

    std::optional<double> moved;
    ImDrawList* draw = ImGui::GetWindowDrawList();
    draw->AddRectFilled(track.Min, track.Max, ImGui::GetColorU32(ImGuiCol_ScrollbarBg));
    if (!add_interactive_item(track, id))
        return moved;
    bool hovered = false;
    bool held = false;
    const bool pressed = ImGui::ButtonBehavior(
        track, id, &hovered, &held, ImGuiButtonFlags_NoNavFocus | ImGuiButtonFlags_PressedOnClick);
    const float mouse = axis == ImGuiAxis_X ? ImGui::GetIO().MousePos.x : ImGui::GetIO().MousePos.y;
    const float grab_start = track_min + static_cast<float>(travel * fraction);
    if (pressed) {
        const bool on_grab = mouse >= grab_start && mouse < grab_start + grab_len;
        // Remembers where in the grab the pointer took hold, under the item's own identifier, for
        // the frames of the drag that follow.
        storage.SetFloat(id, on_grab ? mouse - grab_start : grab_len / 2.0f);
    }
    if (held && travel > 0) {
        // Take a track of 200 from 0 with a grab of 20, so a travel of 180. Pressed at 95 with the
        // grab at 90, the offset is 5; with the pointer at 140 the grab starts at 135 and the
        // position is 0.75 of the maximum.
        const float start = mouse - storage.GetFloat(id, grab_len / 2.0f);
        fraction = std::clamp(static_cast<double>((start - track_min) / travel), 0.0, 1.0);
        moved = fraction * max_position;
    }

    const float pad = 2.0f;
    // Uses the fraction just changed by the drag, so the grab follows the pointer in the same
    // frame.
    const float at = track_min + static_cast<float>(travel * fraction);
    ImRect grab = axis == ImGuiAxis_X
                      ? ImRect(at + pad, track.Min.y + pad, at + grab_len - pad, track.Max.y - pad)
                      : ImRect(track.Min.x + pad, at + pad, track.Max.x - pad, at + grab_len - pad);
    const ImGuiCol colour = held      ? ImGuiCol_ScrollbarGrabActive
                            : hovered ? ImGuiCol_ScrollbarGrabHovered
                                      : ImGuiCol_ScrollbarGrab;
    draw->AddRectFilled(grab.Min, grab.Max, ImGui::GetColorU32(colour), style.ScrollbarRounding);
    return moved;
}

// The grids' memories of one ImGui context, freed when the context shuts down.
struct GridMemories {
    // Held by pointer because the windows' storage keeps the address of each GridMemory, which
    // must not move when this vector grows.
    std::vector<std::unique_ptr<GridMemory>> all;
};

constexpr ImGuiID MEMORIES_HOOK_OWNER = 0x67726964;  // "grid"

// Finds the store through a shutdown hook of the current context and registers that hook at first
// use. Each context thus has its own store, and no global outlives it.
GridMemories& memories() {
    ImGuiContext& g = *GImGui;
    for (const ImGuiContextHook& hook : g.Hooks) {
        if (hook.Owner == MEMORIES_HOOK_OWNER && hook.Type == ImGuiContextHookType_Shutdown)
            return *static_cast<GridMemories*>(hook.UserData);
    }
    ImGuiContextHook hook;
    hook.Type = ImGuiContextHookType_Shutdown;
    hook.Owner = MEMORIES_HOOK_OWNER;
    hook.UserData = new GridMemories;
    hook.Callback = [](ImGuiContext*, ImGuiContextHook* self) {
        delete static_cast<GridMemories*>(self->UserData);
    };
    ImGui::AddContextHook(&g, &hook);
    return *static_cast<GridMemories*>(hook.UserData);
}

}  // namespace

// What one grid remembers of its columns between frames. The context's GridMemories owns it; the
// window's storage holds a plain pointer.
struct GridMemory {
    // Runs parallel to `states`. Neither shrinks, so a column that goes and comes back finds its
    // width again.
    std::vector<float> widths;
    std::vector<uint8_t> states;  // ColumnState
    // lefts[k]: the widths of the columns before k, over the first `counted` columns.
    std::vector<float> lefts;
    size_t counted = 0;
    // True at first so that update() fills `lefts` even for a grid without columns, where
    // `counted` already equals the count and lefts[0] is still read.
    bool stale = true;

    // Columns met for the first time take their initial width; the lefts are summed again
    // only after a width changed.
    void update(const GridColumns& columns) {
        for (size_t k = widths.size(); k < columns.count; ++k) {
            widths.push_back(clamp_width(columns[k], columns[k].initial_width));
            states.push_back(Unfitted);
        }
        if (!stale && counted == columns.count)
            return;
        // One entry more than there are columns, the last being the total width: widths of 100, 50
        // and 80 give 0, 100, 150 and 230.
        lefts.resize(columns.count + 1);
        lefts[0] = 0;
        for (size_t k = 0; k < columns.count; ++k)
            lefts[k + 1] = lefts[k] + widths[k];
        counted = columns.count;
        stale = false;
    }
};

uint64_t max_first_row(uint64_t total_rows, uint64_t rows_fit) {
    return total_rows > rows_fit ? total_rows - rows_fit : 0;
}

// With 100 rows of which 11 fit, row 50 gives a first row of 50 for Top, 45 for Center and 40 for
// Bottom. Row 97 at the top gives 89, the last position that still fills the view. rows_fit must
// be at least 1.
uint64_t first_row_for(ScrollTarget target, uint64_t total_rows, uint64_t rows_fit) {
    if (total_rows == 0)
        return 0;
    // A target past the end means the last row.
    const uint64_t row = std::min(target.row, total_rows - 1);
    uint64_t above = 0;  // rows shown above the target
    switch (target.align) {
        case ScrollAlign::Top:
            break;
        case ScrollAlign::Center:
            above = (rows_fit - 1) / 2;
            break;
        case ScrollAlign::Bottom:
            above = rows_fit - 1;
            break;
    }
    const uint64_t first = row > above ? row - above : 0;
    return std::min(first, max_first_row(total_rows, rows_fit));
}

DataGrid::DataGrid(const char* id, GridColumns columns, uint64_t total_rows,
                   const GridOptions& options, std::optional<ScrollTarget> scroll_to)
    : window_(ImGui::GetCurrentWindow()),
      storage_(ImGui::GetStateStorage()),
      id_(window_->GetID(id)),
      columns_(columns),
      options_(options),
      total_rows_(total_rows) {
    const ImGuiStyle& style = ImGui::GetStyle();
    // Cells and their items move the window's furthest cursor position; end() puts this one back.
    cursor_max_ = window_->DC.CursorMaxPos;
    const ImVec2 origin = window_->DC.CursorPos;
    const ImVec2 avail = ImMax(ImGui::GetContentRegionAvail(), ImVec2(0, 0));
    outer_ = ImRect(origin, origin + avail);

    auto* memory = static_cast<GridMemory*>(storage_->GetVoidPtr(key("memory")));
    if (memory == nullptr) {
        memory = memories().all.emplace_back(std::make_unique<GridMemory>()).get();
        storage_->SetVoidPtr(key("memory"), memory);
    }
    memory_ = memory;
    // Must come before anything reads a width or a left: it adds columns seen for the first time.
    memory_->update(columns_);
    content_width_ = memory_->lefts[columns_.count];

    // Scrollbars take room only when needed; the horizontal one shortens the body, which may
    // call for the vertical one.
    const float bar = style.ScrollbarSize;
    float body_height = avail.y - options_.header_height;
    vertical_bar_ = total_rows_ > rows_in(body_height, options_.row_height);
    // Filling columns need to know whether the vertical bar takes its share, and the horizontal
    // bar is decided on the widths they end up with.
    fill_columns(avail.x - (vertical_bar_ ? bar : 0.0f));
    horizontal_bar_ = content_width_ > avail.x - (vertical_bar_ ? bar : 0.0f);
    // Five rows of 20 fit a body of 100 exactly. A horizontal bar of 14 leaves 86, where four fit,
    // so the vertical bar is now needed and the width is compared again.
    if (horizontal_bar_) {
        body_height -= bar;
        vertical_bar_ = total_rows_ > rows_in(body_height, options_.row_height);
        horizontal_bar_ = content_width_ > avail.x - (vertical_bar_ ? bar : 0.0f);
    }
    // The limits here and below keep the rectangles from turning inside out in an area smaller
    // than the header or a bar.
    const float view_right = std::max(outer_.Min.x, outer_.Max.x - (vertical_bar_ ? bar : 0.0f));
    const float header_bottom = std::min(outer_.Min.y + options_.header_height, outer_.Max.y);
    header_ = ImRect(outer_.Min.x, outer_.Min.y, view_right, header_bottom);
    body_ = ImRect(outer_.Min.x, header_bottom, view_right,
                   std::max(header_bottom, outer_.Max.y - (horizontal_bar_ ? bar : 0.0f)));
    rows_fit_ = rows_in(body_.GetHeight(), options_.row_height);

    const uint64_t max_first = max_first_row(total_rows_, rows_fit_);
    const float max_scroll_x = std::max(0.0f, content_width_ - body_.GetWidth());
    // The storage holds 32-bit integers, so the row is kept as two halves. Going through uint32_t
    // stops a low half stored as a negative number from spreading its sign into the high one.
    first_row_ =
        static_cast<uint32_t>(storage_->GetInt(key("first_lo"))) |
        (static_cast<uint64_t>(static_cast<uint32_t>(storage_->GetInt(key("first_hi")))) << 32);
    scroll_x_ = storage_->GetFloat(key("scroll_x"));
    if (scroll_to)
        first_row_ = first_row_for(*scroll_to, total_rows_, rows_fit_);
    scroll_with_wheel(max_first, max_scroll_x);
    // The rows or the window may have shrunk since the position was stored. This limit also keeps
    // `total_rows_ - first_row_` below from wrapping.
    first_row_ = std::min(first_row_, max_first);
    scroll_x_ = std::clamp(scroll_x_, 0.0f, max_scroll_x);
    scrollbars(max_first, max_scroll_x);
    storage_->SetInt(key("first_lo"), static_cast<int>(static_cast<uint32_t>(first_row_)));
    storage_->SetInt(key("first_hi"), static_cast<int>(static_cast<uint32_t>(first_row_ >> 32)));
    storage_->SetFloat(key("scroll_x"), scroll_x_);

    // Whole rows only: a last row cut by the body's edge would show squashed text.
    end_row_ = rows_fit_ > total_rows_ - first_row_ ? total_rows_ : first_row_ + rows_fit_;

    // Comes after scrolling is settled and before the handles, which go through the columns found
    // here.
    find_columns_in_view();
    resize_handles();

    ImDrawList* draw = window_->DrawList;
    draw->AddRectFilled(header_.Min, header_.Max, ImGui::GetColorU32(ImGuiCol_TableHeaderBg));
    draw->AddLine(ImVec2(header_.Min.x, header_.Max.y - 1),
                  ImVec2(header_.Max.x, header_.Max.y - 1),
                  ImGui::GetColorU32(ImGuiCol_TableBorderStrong));
}

// Gives a filling column what the others leave, within its limits: in a view of 500 with fixed
// columns of 120 and 80 it gets 300. If that is below its minimum it keeps the minimum, and the
// content becomes wider than the view.
void DataGrid::fill_columns(float view_width) {
    // Filling columns are among those given, never repeated.
    const size_t specified = std::min(columns_.count, columns_.given.size());
    float others = content_width_;
    for (size_t k = 0; k < specified; ++k) {
        if (fills(k))
            others -= width(k);
    }
    for (size_t k = 0; k < specified; ++k) {
        if (fills(k))
            set_width(k, clamp_width(columns_[k], view_width - others));
    }
    memory_->update(columns_);
    content_width_ = memory_->lefts[columns_.count];
}

// A filling column whose edge the user dragged keeps the dragged width and counts as fixed from
// then on.
bool DataGrid::fills(size_t column) const {
    return columns_[column].fit == ColumnFit::Fill && memory_->states[column] != UserSized;
}

// The column's left edge on the screen, with the scroll position taken off. After set_width it is
// right again once the memory is updated.
float DataGrid::left(size_t column) const {
    return body_.Min.x - scroll_x_ + memory_->lefts[column];
}

float DataGrid::width(size_t column) const {
    return memory_->widths[column];
}

void DataGrid::set_width(size_t column, float width) {
    if (memory_->widths[column] == width)
        return;
    // The lefts are not summed here; the caller changes as many widths as it needs and then calls
    // update() once.
    memory_->widths[column] = width;
    memory_->stale = true;
}

ImGuiID DataGrid::key(const char* name) const {
    // Seeded with the grid's identifier, so two grids in one window keep separate state.
    return ImHashStr(name, 0, id_);
}

ImGuiID DataGrid::column_key(size_t column, char what) const {
    // Not keyed on the column count: a column keeps its identifiers when the grid gains some.
    const uint64_t data[2] = {column, static_cast<uint64_t>(what)};
    return ImHashData(data, sizeof data, id_);
}

void DataGrid::scroll_with_wheel(uint64_t max_first, float max_scroll_x) {
    const ImGuiIO& io = ImGui::GetIO();
    if (!ImGui::IsWindowHovered() || !ImGui::IsMouseHoveringRect(outer_.Min, outer_.Max))
        return;
    float wheel_y = io.MouseWheel;
    float wheel_x = io.MouseWheelH;
    // Shift turns a vertical wheel sideways, unless the device already gives a sideways movement.
    if (io.KeyShift && wheel_x == 0) {
        wheel_x = wheel_y;
        wheel_y = 0;
    }
    if (wheel_x != 0)
        scroll_x_ = std::clamp(scroll_x_ - wheel_x * WHEEL_X_POINTS, 0.0f, max_scroll_x);
    if (wheel_y == 0)
        return;
    // Fractions of a notch (touchpads) add up across frames.
    const float delta = wheel_y * WHEEL_ROWS + storage_->GetFloat(key("wheel_rest"));
    // A touchpad sending 0.1 notch gives 0.3 row a time: nothing moves for three events, the
    // fourth makes 1.2, so one row is scrolled and 0.2 is kept. Truncation works alike in both
    // directions.
    const float steps = std::trunc(delta);
    storage_->SetFloat(key("wheel_rest"), delta - steps);
    // Positive steps go up towards row 0. Rows are unsigned, so both branches compare before they
    // subtract; first_row_ may still be past max_first here, as it is limited after this call.
    const uint64_t count = static_cast<uint64_t>(std::fabs(steps));
    if (steps > 0)
        first_row_ = first_row_ > count ? first_row_ - count : 0;
    else if (first_row_ < max_first)
        first_row_ += std::min(count, max_first - first_row_);
}

void DataGrid::scrollbars(uint64_t max_first, float max_scroll_x) {
    const float bar = ImGui::GetStyle().ScrollbarSize;
    if (vertical_bar_) {
        // The bars lie just outside the body, in the room the constructor kept for them, so they
        // do not overlap cells.
        const ImRect track(body_.Max.x, body_.Min.y, body_.Max.x + bar, body_.Max.y);
        const double fraction = static_cast<double>(rows_fit_) /
                                static_cast<double>(std::max<uint64_t>(1, total_rows_));
        if (auto moved = scrollbar(*storage_, key("vertical_bar"), track, ImGuiAxis_Y,
                                   static_cast<double>(first_row_), static_cast<double>(max_first),
                                   fraction)) {
            first_row_ = std::min(static_cast<uint64_t>(std::llround(*moved)), max_first);
        }
    }
    if (horizontal_bar_) {
        const ImRect track(body_.Min.x, body_.Max.y, body_.Max.x, body_.Max.y + bar);
        const double fraction = body_.GetWidth() / std::max(1.0f, content_width_);
        if (auto moved = scrollbar(*storage_, key("horizontal_bar"), track, ImGuiAxis_X, scroll_x_,
                                   max_scroll_x, fraction)) {
            scroll_x_ = static_cast<float>(*moved);
        }
    }
}

void DataGrid::find_columns_in_view() {
    // The first column whose right edge is past the view's left edge, then those that follow
    // while they start before its right edge.
    const auto rights = memory_->lefts.begin() + 1;
    // A binary search, so a great many columns cost little. With right edges at 100, 150 and 230
    // and a scroll of 100, it finds the second column: the first ends exactly at the view's edge
    // and shows nothing.
    const auto past =
        std::upper_bound(rights, rights + static_cast<std::ptrdiff_t>(columns_.count), scroll_x_);
    const auto first = static_cast<size_t>(past - rights);
    size_t end = first;
    while (end < columns_.count && column_in_view(end))
        ++end;
    in_view_ = {first, end};
    // Measurements are indexed from the first column in view, so they start afresh whenever that
    // range is set. This happens in the constructor, before a cell can report a width.
    measured_.assign(end - first, 0.0f);
    body_measured_.assign(end - first, false);
}

bool DataGrid::column_in_view(size_t column) const {
    return left(column) < body_.Max.x && left(column) + width(column) > body_.Min.x;
}

// The right edge of every column in view can be dragged, over the header and the body. The
// handles come before the cells so that they win the pointer where they overlap.
void DataGrid::resize_handles() {
    const ImGuiIO& io = ImGui::GetIO();
    // The edge of the column before the first in view may be on the view's left edge.
    const auto [first, end] = in_view_;
    for (size_t k = first > 0 ? first - 1 : 0; k < end; ++k) {
        const float edge = left(k) + width(k);
        // The edge may be scrolled out of sight even though part of its column is visible.
        if (edge < body_.Min.x || edge > body_.Max.x)
            continue;
        const ImRect handle(std::max(edge - HANDLE_HALF_WIDTH, body_.Min.x), outer_.Min.y,
                            std::min(edge + HANDLE_HALF_WIDTH, body_.Max.x), body_.Max.y);
        const ImGuiID id = column_key(k, 'r');
        if (!add_interactive_item(handle, id))
            continue;
        bool hovered = false;
        bool held = false;
        const bool pressed =
            ImGui::ButtonBehavior(handle, id, &hovered, &held,
                                  ImGuiButtonFlags_FlattenChildren | ImGuiButtonFlags_NoNavFocus |
                                      ImGuiButtonFlags_PressedOnClick);
        if (pressed)
            storage_->SetFloat(id, edge - io.MousePos.x);
        if (hovered || held) {
            ImGui::SetMouseCursor(ImGuiMouseCursor_ResizeEW);
            // Noted for draw_column_edges, which highlights this edge at the end of the frame.
            edge_hovered_ = static_cast<int>(k);
            edge_held_ = held;
        }
        if (held) {
            set_width(k,
                      clamp_width(columns_[k], io.MousePos.x + storage_->GetFloat(id) - left(k)));
            // Set as soon as the edge is held, so a press without movement also ends automatic
            // sizing.
            memory_->states[k] = UserSized;
            memory_->update(columns_);
            content_width_ = memory_->lefts[columns_.count];
            // Another width may bring columns into view or push them out. The loop's own bounds
            // are copies of the old range, one more reason to leave it here.
            find_columns_in_view();
            return;  // one edge is dragged at a time
        }
    }
}

// May be called with no cell open. Starting a cell or a row and ending the grid all go through it,
// which keeps clip rectangles pushed and popped in pairs.
void DataGrid::close_cell() {
    if (clip_pushed_)
        ImGui::PopClipRect();
    clip_pushed_ = false;
}

// False means the column is out of view and nothing was pushed: the caller must skip the cell's
// drawing. The column is noted even then, so that fit_content can tell that it does not count.
bool DataGrid::start_cell(size_t column, const ImRect& band) {
    close_cell();
    column_ = column;
    if (!column_in_view(column))
        return false;
    cell_rect_ = ImRect(left(column), band.Min.y, left(column) + width(column), band.Max.y);
    // A row taller than the body keeps its layout and is cut at the body's edge.
    ImRect clip = band;
    clip.ClipWithFull(in_header_ ? header_ : body_);
    if (columns_[column].clipped)
        clip.ClipWithFull(ImRect(cell_rect_.Min.x, clip.Min.y, cell_rect_.Max.x, clip.Max.y));
    // The intersection may be empty and inverted; raising the maximum to the minimum gives a valid
    // clip that shows nothing.
    ImGui::PushClipRect(clip.Min, ImMax(clip.Min, clip.Max), true);
    clip_pushed_ = true;
    // Lets ordinary ImGui widgets placed next start inside the cell.
    window_->DC.CursorPos = content_rect().Min;
    return true;
}

bool DataGrid::header_cell(size_t column) {
    // Stays set until row() is called, and decides the clip area, the item identifiers and how
    // widths count.
    in_header_ = true;
    return start_cell(column, header_);
}

// Takes a row from the visible range: `row - first_row_` is unsigned and would wrap for an earlier
// one. Cells of this row are started by calling cell() after it.
void DataGrid::row(uint64_t row, bool selected) {
    close_cell();
    in_header_ = false;
    row_ = row;
    // The subtraction is done on integers first; a float could not tell neighbouring rows apart at
    // large row numbers.
    const float top = body_.Min.y + static_cast<float>(row - first_row_) * options_.row_height;
    // The background ends with the last column when the columns are narrower than the body.
    ImRect band(body_.Min.x, top, std::min(body_.Max.x, body_.Min.x - scroll_x_ + content_width_),
                top + options_.row_height);
    band.ClipWithFull(body_);
    // COUNT stands for no background.
    ImGuiCol fill = ImGuiCol_COUNT;
    if (selected)
        fill = ImGuiCol_Header;
    else if (options_.striped && row % 2 == 1)
        fill = ImGuiCol_TableRowBgAlt;
    if (fill != ImGuiCol_COUNT && band.GetWidth() > 0 && band.GetHeight() > 0)
        window_->DrawList->AddRectFilled(band.Min, band.Max, ImGui::GetColorU32(fill));
}

bool DataGrid::cell(size_t column) {
    const float top = body_.Min.y + static_cast<float>(row_ - first_row_) * options_.row_height;
    return start_cell(column, ImRect(body_.Min.x, top, body_.Max.x, top + options_.row_height));
}

ImRect DataGrid::content_rect() const {
    const float pad = ImGui::GetStyle().CellPadding.x;
    return ImRect(cell_rect_.Min.x + pad, cell_rect_.Min.y, cell_rect_.Max.x - pad,
                  cell_rect_.Max.y);
}

ImGuiID DataGrid::add_item(const ImRect& rect) const {
    // The row and column make the identifier, so an item keeps it while scrolling, and two items
    // added in one cell would share it. The header takes the largest number as its row.
    const uint64_t data[2] = {in_header_ ? UINT64_MAX : row_, column_};
    const ImGuiID id = ImHashData(data, sizeof data, id_);
    return add_interactive_item(rect, id) ? id : 0;
}

void DataGrid::fit_content(float content_width) {
    if (column_ < in_view_.first || column_ >= in_view_.second)
        return;
    const size_t at = column_ - in_view_.first;
    const float needed = content_width + 2.0f * ImGui::GetStyle().CellPadding.x;
    // The widest content seen this frame wins, padding on both sides included.
    measured_[at] = std::max(measured_[at], needed);
    // A header widens the column but does not settle its width; that takes a body cell.
    if (!in_header_)
        body_measured_[at] = true;
}

void DataGrid::draw_column_edges() {
    ImDrawList* draw = window_->DrawList;
    ImGui::PushClipRect(outer_.Min, ImVec2(body_.Max.x, body_.Max.y), true);
    const auto [first, end] = in_view_;
    for (size_t k = first > 0 ? first - 1 : 0; k < end; ++k) {
        // One point inside the column, so that the last column's line is not lost to the clip.
        const float edge = left(k) + width(k) - 1.0f;
        if (edge < body_.Min.x || edge > body_.Max.x)
            continue;
        // The edge under the pointer is drawn down through the body, the others in the header
        // alone.
        if (static_cast<int>(k) == edge_hovered_) {
            const ImGuiCol colour =
                edge_held_ ? ImGuiCol_SeparatorActive : ImGuiCol_SeparatorHovered;
            draw->AddLine(ImVec2(edge, outer_.Min.y), ImVec2(edge, body_.Max.y),
                          ImGui::GetColorU32(colour));
        } else {
            draw->AddLine(ImVec2(edge, header_.Min.y), ImVec2(edge, header_.Max.y),
                          ImGui::GetColorU32(ImGuiCol_TableBorderLight));
        }
    }
    ImGui::PopClipRect();
}

// True when a width changed, which shows in the layout of the next frame; the cells of this one
// were placed with the old widths.
bool DataGrid::end() {
    close_cell();
    bool changed = false;
    for (size_t k = in_view_.first; k < in_view_.second; ++k) {
        const GridColumn& column = columns_[k];
        const int state = memory_->states[k];
        const float measured = measured_[k - in_view_.first];
        // Columns take the measured width until they are fitted. After that Grow columns may still
        // widen, while filling and dragged ones are left alone.
        const bool automatic =
            !fills(k) && (state == Unfitted || (state == Fitted && column.fit == ColumnFit::Grow));
        if (!automatic || measured == 0)
            continue;
        float fitted = clamp_width(column, measured);
        if (state == Fitted)
            fitted = std::max(fitted, width(k));  // growing only
        if (fitted != width(k)) {
            set_width(k, fitted);
            changed = true;
        }
        // While a header alone has been measured, as before any rows arrive, the column stays
        // Unfitted so that its first rows can still size it.
        if (body_measured_[k - in_view_.first] && state == Unfitted)
            memory_->states[k] = Fitted;
    }
    draw_column_edges();
    // Undoes the cursor movements of the cells, then reports the grid to the window as one item of
    // its outer size. Otherwise cells partly out of view would enlarge the window's own scroll
    // area.
    window_->DC.CursorMaxPos = cursor_max_;
    window_->DC.CursorPos = outer_.Min;
    ImGui::ItemSize(outer_.GetSize());
    return changed;
}

}  // namespace ostrany
