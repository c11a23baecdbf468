#include "app/toolkit/data_grid.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "app/tests/ui_harness.h"
#include "app/toolkit/panels.h"
#include "app/toolkit/widgets.h"

namespace ostrany {
namespace {

constexpr uint64_t BILLION = 1'000'000'000;

TEST(GridScroll, TargetsAreExactAtAnyRowCount) {
    struct Case {
        const char* name;
        ScrollTarget target;
        uint64_t total;
        uint64_t fit;
        uint64_t first;
    };
    const Case cases[] = {
        {"top", {7, ScrollAlign::Top}, 100, 20, 7},
        {"top near the end stops at the last page", {95, ScrollAlign::Top}, 100, 20, 80},
        {"centre, even rows: 9 above", {50, ScrollAlign::Center}, 100, 20, 41},
        {"centre, odd rows: 10 above and below", {50, ScrollAlign::Center}, 100, 21, 40},
        {"centre near the start", {3, ScrollAlign::Center}, 100, 20, 0},
        {"bottom", {99, ScrollAlign::Bottom}, 100, 20, 80},
        {"past the end counts as the last row", {5000, ScrollAlign::Center}, 100, 20, 80},
        {"fewer rows than fit", {4, ScrollAlign::Bottom}, 5, 20, 0},
        {"no row", {0, ScrollAlign::Bottom}, 0, 20, 0},
        {"a billion rows, centred", {700'000'123, ScrollAlign::Center}, BILLION, 25, 700'000'111},
        {"a billion rows, last", {BILLION - 1, ScrollAlign::Bottom}, BILLION, 25, BILLION - 25},
        {"2^40 rows, centred",
         {(1ull << 40) - 77, ScrollAlign::Center},
         1ull << 40,
         25,
         (1ull << 40) - 89},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(first_row_for(c.target, c.total, c.fit), c.first) << c.name;
        EXPECT_LE(first_row_for(c.target, c.total, c.fit), max_first_row(c.total, c.fit)) << c.name;
    }
}

// A grid over the whole display with one column per entry of `columns`. Each cell shows its row
// number and is labelled by it in column 0, by "column:row" in the others.
class GridFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        ui.set_frame([this] {
            PanelLayout layout(ImRect(0, 0, 1000, 640));
            layout.central_panel([this] {
                const size_t count = column_count ? column_count : columns.size();
                DataGrid grid("grid", GridColumns(columns, count), total, GridOptions{}, target);
                target.reset();
                first = grid.first_row();
                end = grid.end_row();
                fit = grid.rows_fit();
                laid_out_columns.clear();
                for (size_t k = 0; k < count; ++k) {
                    if (grid.header_cell(k))
                        laid_out_columns.push_back(k);
                }
                for (uint64_t r = grid.first_row(); r < grid.end_row(); ++r) {
                    grid.row(r, false);
                    for (size_t k = 0; k < count; ++k) {
                        if (!grid.cell(k))
                            continue;
                        const std::string text = std::to_string(r);
                        grid.fit_content(ImGui::CalcTextSize(text.c_str()).x);
                        if (ImGuiID id = grid.add_item(grid.content_rect()))
                            describe_item(id, k == 0 ? text : std::to_string(k) + ":" + text);
                    }
                }
                widths_changed = grid.end();
            });
        });
    }

    // The content rectangle of a cell in the last frame.
    ImRect row_rect(uint64_t row) const { return ui.get(std::to_string(row)).rect; }
    ImRect cell_rect(size_t column, uint64_t row) const {
        return ui.get(std::to_string(column) + ":" + std::to_string(row)).rect;
    }

    test::UiHarness ui;
    std::vector<GridColumn> columns{GridColumn{}};
    size_t column_count = 0;  // more than those given: the last one repeats
    uint64_t total = BILLION;
    std::optional<ScrollTarget> target;
    uint64_t first = 0;
    uint64_t end = 0;
    uint64_t fit = 0;
    std::vector<size_t> laid_out_columns;
    bool widths_changed = false;
};

TEST_F(GridFixture, CentresARowExactlyAmongABillion) {
    ui.frame();
    EXPECT_EQ(first, 0u);
    ASSERT_GT(fit, 10u);
    target = ScrollTarget{700'000'123, ScrollAlign::Center};
    ui.frame();
    EXPECT_EQ(first, 700'000'123 - (fit - 1) / 2);
    // The target row sits in the middle of the body: as many full rows above as below (one
    // more below when the count is even).
    const ImRect target_rect = row_rect(700'000'123);
    const ImRect first_rect = row_rect(first);
    EXPECT_EQ(static_cast<uint64_t>((target_rect.Min.y - first_rect.Min.y) / 22.0f), (fit - 1) / 2);
    ui.frame();  // the position stays without a new target
    EXPECT_EQ(first, 700'000'123 - (fit - 1) / 2);
}

// The body is not a whole number of rows high: only whole rows are laid out, each 22 points
// high, the last one above the body's bottom edge.
TEST_F(GridFixture, OnlyWholeRowsAreLaidOut) {
    const ImRect body(0, 6 + 26, 1000, 640 - 6);  // the panel's padding, the header
    ASSERT_NE(std::fmod(body.GetHeight(), 22.0f), 0.0f);
    for (const uint64_t top : {uint64_t{0}, uint64_t{12345}, BILLION - 1}) {
        target = ScrollTarget{top, ScrollAlign::Top};
        ui.frame();
        EXPECT_EQ(fit, static_cast<uint64_t>(body.GetHeight() / 22.0f)) << top;
        EXPECT_EQ(end - first, fit) << top;
        for (uint64_t row = first; row < end; ++row) {
            const ImRect cell = row_rect(row);
            EXPECT_EQ(cell.GetHeight(), 22.0f) << row;
            EXPECT_LE(cell.Max.y, body.Max.y) << row;
        }
    }
}

TEST_F(GridFixture, WheelMovesThreeRowsPerNotchWithinBounds) {
    ImGuiIO& io = ImGui::GetIO();
    ui.frame();
    io.MousePos = ImVec2(400, 300);
    io.MouseWheel = -2.0f;  // towards the end
    ui.frame();
    EXPECT_EQ(first, 6u);
    io.MouseWheel = 0.5f;
    ui.frame();
    io.MouseWheel = 0.5f;
    ui.frame();  // two half notches make one
    EXPECT_EQ(first, 3u);
    io.MouseWheel = 10.0f;
    ui.frame();
    EXPECT_EQ(first, 0u);
    target = ScrollTarget{BILLION - 1, ScrollAlign::Bottom};
    ui.frame();
    io.MouseWheel = -1.0f;
    ui.frame();
    EXPECT_EQ(first, BILLION - fit);
    EXPECT_EQ(end, BILLION);
}

TEST_F(GridFixture, ScrollbarDraggedToTheEndShowsTheLastRow) {
    ImGuiIO& io = ImGui::GetIO();
    ui.frame();
    const float bar_x = 1000 - 8 - ImGui::GetStyle().ScrollbarSize / 2;
    io.MousePos = ImVec2(bar_x, 300);
    ui.frame();
    io.MouseDown[0] = true;
    ui.frame();  // pressing the track puts the grab under the pointer
    EXPECT_GT(first, BILLION / 3);
    EXPECT_LT(first, 2 * BILLION / 3);
    for (float y = 350; y <= 700; y += 50) {
        io.MousePos = ImVec2(bar_x, y);
        ui.frame();
    }
    io.MouseDown[0] = false;
    ui.frame();
    EXPECT_EQ(first, BILLION - fit);
    EXPECT_EQ(end, BILLION);
    EXPECT_NE(ui.find(std::to_string(BILLION - 1)), nullptr);

    io.MousePos = ImVec2(bar_x, 6 + 26 + 1);  // the top of the track: the first row
    io.MouseDown[0] = true;
    ui.frame();
    io.MouseDown[0] = false;
    ui.frame();
    EXPECT_EQ(first, 0u);
}

TEST_F(GridFixture, ColumnsFitTheirContentsThenKeepTheirWidth) {
    columns = {GridColumn{100, 50, FLT_MAX, false, ColumnFit::Grow},
               GridColumn{100, 80, 400, true, ColumnFit::Once}};
    total = 5;
    ui.frame();
    EXPECT_TRUE(widths_changed);  // column 0 fitted to "0" … "4" and its minimum
    ui.frame();
    EXPECT_FALSE(widths_changed);
    // Row numbers that grow widen the Grow column; it never narrows again.
    total = BILLION;
    target = ScrollTarget{BILLION - 1, ScrollAlign::Bottom};
    ui.frame();
    EXPECT_TRUE(widths_changed);
    ui.frame();
    EXPECT_FALSE(widths_changed);
    target = ScrollTarget{0, ScrollAlign::Top};
    ui.frame();
    EXPECT_FALSE(widths_changed);
}

TEST_F(GridFixture, ResizingClampsToTheColumnsRange) {
    columns = {GridColumn{100, 50, FLT_MAX, false, ColumnFit::Grow},
               GridColumn{100, 80, 400, true, ColumnFit::Once},
               GridColumn{100, 80, 400, true, ColumnFit::Once}};
    total = 3;
    ui.frames(3);
    const float pad = ImGui::GetStyle().CellPadding.x;
    const float left = row_rect(0).Min.x - pad;
    ImGuiIO& io = ImGui::GetIO();
    const auto drag = [&](float from_x, float to_x) {
        io.MousePos = ImVec2(from_x, 10);  // in the header row
        ui.frame();
        io.MouseDown[0] = true;
        ui.frame();
        io.MousePos = ImVec2(to_x, 10);
        ui.frame();
        io.MouseDown[0] = false;
        ui.frame();
    };
    // Column 0 was fitted to its minimum, 50; it has no maximum.
    ASSERT_NEAR(cell_rect(1, 0).Min.x - pad, left + 50, 0.5f);
    drag(left + 50 - 1, left + 450);
    EXPECT_NEAR(cell_rect(1, 0).Min.x - pad, left + 451, 0.5f);
    // Column 1, fitted to its minimum, 80, stops at its maximum, 400, and at its minimum.
    const float column1 = cell_rect(1, 0).Min.x - pad;
    ASSERT_NEAR(cell_rect(2, 0).Min.x - pad, column1 + 80, 0.5f);
    drag(column1 + 80 - 1, column1 + 900);
    EXPECT_NEAR(cell_rect(2, 0).Min.x - pad, column1 + 400, 0.5f);
    drag(column1 + 400 - 1, column1 + 10);
    EXPECT_NEAR(cell_rect(2, 0).Min.x - pad, column1 + 80, 0.5f);
    ui.frame();
    EXPECT_FALSE(widths_changed);  // sized by hand: no longer automatic
}

TEST_F(GridFixture, FillColumnTakesTheRestUntilResized) {
    columns = {GridColumn{100, 50, FLT_MAX, false, ColumnFit::Grow},
               GridColumn{150, 80, 400, true, ColumnFit::Once},
               GridColumn{100, 0, FLT_MAX, true, ColumnFit::Fill}};
    total = 3;  // no vertical scrollbar
    ui.frames(3);
    const float pad = ImGui::GetStyle().CellPadding.x;
    const float left = row_rect(0).Min.x - pad;
    const float right = 1000 - 8;  // the panel's padding
    const float fill_left = cell_rect(2, 0).Min.x - pad;
    ASSERT_NEAR(fill_left, left + 50 + 80, 0.5f);
    const float fill_width = right - fill_left;
    EXPECT_FALSE(widths_changed);
    // Widening a column before it narrows it.
    ImGuiIO& io = ImGui::GetIO();
    io.MousePos = ImVec2(fill_left - 1, 10);
    ui.frame();
    io.MouseDown[0] = true;
    ui.frame();
    io.MousePos = ImVec2(fill_left + 99, 10);
    ui.frame();
    io.MouseDown[0] = false;
    ui.frame();
    ui.frame();
    EXPECT_NEAR(cell_rect(2, 0).Min.x - pad, fill_left + 100, 0.5f);
    EXPECT_NEAR(right - (cell_rect(2, 0).Min.x - pad), fill_width - 100, 0.5f);
    EXPECT_GE(fill_width, 700.0f);
}

// A column is laid out only while in view, and sized when it first comes into view: a file
// of thousands of columns costs what shows.
TEST_F(GridFixture, OnlyColumnsInViewAreLaidOutAndSizedWhenFirstShown) {
    columns.assign(200, GridColumn{100, 80, 400, true, ColumnFit::Once});
    total = 10;
    ui.frame();
    ASSERT_FALSE(laid_out_columns.empty());
    EXPECT_LT(laid_out_columns.size(), 15u);
    EXPECT_EQ(laid_out_columns.front(), 0u);
    ui.frame();
    EXPECT_LT(laid_out_columns.size(), 15u);
    const float pad = ImGui::GetStyle().CellPadding.x;
    EXPECT_NEAR(cell_rect(1, 0).GetWidth(), 80 - 2 * pad, 0.5f);  // fitted to its minimum

    // Scrolled to the far right: the last columns, at their initial width until fitted.
    ImGuiIO& io = ImGui::GetIO();
    io.MousePos = ImVec2(500, 300);
    io.MouseWheelH = -1000;
    ui.frame();
    io.MouseWheelH = 0;
    EXPECT_EQ(laid_out_columns.back(), 199u);
    EXPECT_LT(laid_out_columns.size(), 15u);
    EXPECT_NEAR(cell_rect(199, 0).GetWidth(), 100 - 2 * pad, 0.5f);
    io.MouseWheelH = -1000;
    ui.frame();
    io.MouseWheelH = 0;
    EXPECT_EQ(laid_out_columns.back(), 199u);
    EXPECT_NEAR(cell_rect(199, 0).GetWidth(), 80 - 2 * pad, 0.5f);
}

// Columns past those given take the last one; the widths are kept as running sums, which a
// resize far to the right keeps true.
TEST_F(GridFixture, RepeatedColumnsKeepTheirPlacesAfterAResize) {
    columns = {GridColumn{100, 50, FLT_MAX, false, ColumnFit::Grow},
               GridColumn{100, 80, 400, true, ColumnFit::Once}};
    column_count = 100'000;
    total = 3;
    ui.frame();
    ImGuiIO& io = ImGui::GetIO();
    io.MousePos = ImVec2(500, 100);
    ui.frame();
    io.MouseWheelH = -1e7f;  // to the far right
    ui.frame();
    io.MouseWheelH = 0;
    ui.frames(2);
    EXPECT_EQ(laid_out_columns.back(), 99'999u);
    EXPECT_LT(laid_out_columns.size(), 15u);
    const float pad = ImGui::GetStyle().CellPadding.x;
    // Fitted to the minimum of the repeated column.
    EXPECT_NEAR(cell_rect(99'999, 0).GetWidth(), 80 - 2 * pad, 0.5f);
    const float edge = cell_rect(99'998, 0).Min.x - pad;  // the right edge of 99 997
    io.MousePos = ImVec2(edge - 1, 10);
    ui.frame();
    io.MouseDown[0] = true;
    ui.frame();
    io.MousePos = ImVec2(edge - 1 + 120, 10);
    ui.frame();
    io.MouseDown[0] = false;
    ui.frame();
    io.MouseWheelH = -1e7f;  // the columns after the widened one moved right
    ui.frame();
    io.MouseWheelH = 0;
    ui.frame();
    EXPECT_EQ(laid_out_columns.back(), 99'999u);
    EXPECT_NEAR(cell_rect(99'997, 0).GetWidth(), 200 - 2 * pad, 0.5f);
    EXPECT_NEAR(cell_rect(99'998, 0).Min.x - cell_rect(99'997, 0).Min.x, 200, 0.5f);
    EXPECT_NEAR(cell_rect(99'999, 0).Min.x - cell_rect(99'998, 0).Min.x, 80, 0.5f);
}

// No ImGui assertion fires when the grid has next to no room, or nothing to show.
TEST(Grid, TinyAreasAndNoRows) {
    for (const ImVec2 size : {ImVec2(1000, 30), ImVec2(10, 10), ImVec2(1000, 640)}) {
        for (const uint64_t total : {uint64_t{0}, BILLION}) {
            test::UiHarness ui;
            const GridColumn columns[] = {GridColumn{}, GridColumn{}};
            uint64_t laid_out = 0;
            ui.set_frame([&] {
                PanelLayout layout(ImRect(ImVec2(0, 0), size));
                layout.central_panel([&] {
                    DataGrid grid("grid", columns, total, GridOptions{},
                                  ScrollTarget{total, ScrollAlign::Center});
                    grid.header_cell(0);
                    for (uint64_t r = grid.first_row(); r < grid.end_row(); ++r) {
                        grid.row(r, true);
                        grid.cell(1);
                        ++laid_out;
                    }
                    grid.end();
                });
            });
            ui.frames(3);
            if (total == 0) {
                EXPECT_EQ(laid_out, 0u);
            }
        }
    }
}

}  // namespace
}  // namespace ostrany
