/*
 * Checks how panels share a rectangle and how floating windows sit above them. The frame body
 * builds a new PanelLayout each time; every panel takes its strip from what the earlier ones left,
 * so the order of the calls decides the geometry. Panel heights depend on contents measured in an
 * earlier frame, so the tests draw several frames before reading window rectangles, which ImGui
 * keeps after the frame.
 */
#include "app/toolkit/panels.h"

#include <gtest/gtest.h>

#include "app/tests/ui_harness.h"

namespace ostrany {
namespace {

// Throws for an unknown name, so the test fails with that name instead of reading through a null
// pointer.
ImRect window_rect(const char* name) {
    ImGuiWindow* window = ImGui::FindWindowByName(name);
    if (window == nullptr)
        throw std::runtime_error(std::string("no window ") + name);
    return window->Rect();
}

TEST(Panels, TopPanelsStackBottomAndSidePanelsTakeTheirEdgesCentralFillsTheRest) {
    test::UiHarness ui;
    setup_style(ui.gui);
    ImRect central_left;
    ui.set_frame([&] {
        PanelLayout layout(ImRect(0, 0, 1000, 640));
        layout.top_panel("first", [] { ImGui::Button("one"); });
        layout.top_panel("second", [] {
            ImGui::Button("two");
            ImGui::Button("three");
        });
        layout.bottom_panel("status", [] { ImGui::TextUnformatted("status"); });
        // Called after the top and bottom panels, so it spans only the height between them; the
        // central panel is then left 1000 - 250 = 750 wide.
        layout.right_panel("side", 250, 200, 400, [] { ImGui::TextUnformatted("side"); });
        // Must be read before central_panel: it is the rectangle that panel is about to fill, as
        // the last two checks confirm.
        central_left = layout.remaining();
        layout.central_panel([] { ImGui::TextUnformatted("centre"); });
    });
    ui.frames(3);

    const ImRect first = window_rect("first");
    const ImRect second = window_rect("second");
    const ImRect status = window_rect("status");
    const ImRect side = window_rect("side");
    const ImRect central = window_rect("central_panel");

    EXPECT_EQ(first.Min, ImVec2(0, 0));
    EXPECT_EQ(first.GetWidth(), 1000);
    EXPECT_EQ(second.Min.y, first.Max.y);
    EXPECT_GT(second.GetHeight(), first.GetHeight());  // two rows of buttons
    EXPECT_EQ(status.Max.y, 640);
    EXPECT_EQ(status.GetWidth(), 1000);
    EXPECT_EQ(side.Max.x, 1000);
    EXPECT_EQ(side.GetWidth(), 250);
    EXPECT_EQ(side.Min.y, second.Max.y);
    EXPECT_EQ(side.Max.y, status.Min.y);
    EXPECT_EQ(central.Min, ImVec2(0, second.Max.y));
    EXPECT_EQ(central.Max, ImVec2(side.Min.x, status.Min.y));
    EXPECT_EQ(central_left.Min, central.Min);
    EXPECT_EQ(central_left.Max, central.Max);
}

TEST(Panels, FloatingWindowStaysAbovePanelsAndClosesThroughItsFlag) {
    test::UiHarness ui;
    setup_style(ui.gui);
    bool open = true;
    ui.set_frame([&] {
        PanelLayout layout(ImRect(0, 0, 1000, 640));
        layout.top_panel("top", [] { ImGui::Button("top button"); });
        if (open) {
            floating_window(ui.gui, "Fenêtre", &open, ImVec2(300, 200),
                            [] { ImGui::TextUnformatted("inside"); });
        }
        // Submitted after the floating window, so drawing order alone does not explain why that
        // window stays on top.
        layout.central_panel([] { ImGui::Button("central button"); });
    });
    ui.frames(3);
    ImGuiWindow* floating = ImGui::FindWindowByName("Fenêtre");
    ASSERT_NE(floating, nullptr);
    EXPECT_EQ(floating->Size, ImVec2(300, 200));
    // The 12 matches the style's window_margin, not the WindowPadding of 8 that menus use.
    EXPECT_EQ(floating->WindowPadding, ImVec2(12, 12));

    // A click on the central panel does not bring it above the floating window.
    ui.click("central button");
    ImGuiContext& g = *ImGui::GetCurrentContext();
    // ImGui orders Windows from back to front, so the last one is the topmost.
    EXPECT_EQ(g.Windows.back(), floating);

    ui.frame();
    // The close button has no visible label to search for, so it is found by its ID, the hash of
    // "#CLOSE" seeded with the window's ID.
    const LoggedItem* close = ui.find_id(floating->GetIDNoKeepAlive("#CLOSE"));
    ASSERT_NE(close, nullptr);
    ui.click_at(close->rect.GetCenter());
    EXPECT_FALSE(open);
}

// A panel that appears is measured in one frame and drawn in the next; a panel whose contents
// grew takes its new height one frame later. The shell draws until the layout has settled.
TEST(Panels, LayoutSettlesAFrameAfterAPanelAppearsOrGrows) {
    test::UiHarness ui;
    setup_style(ui.gui);
    bool show_top = false;
    int rows = 1;
    ui.set_frame([&] {
        PanelLayout layout(ImRect(0, 0, 1000, 640));
        if (show_top) {
            layout.top_panel("top", [&] {
                for (int i = 0; i < rows; ++i)
                    ImGui::Button(("row " + std::to_string(i)).c_str());
            });
        }
        layout.central_panel([] { ImGui::TextUnformatted("centre"); });
    });
    // Starts from a settled layout, so that the changes below are what unsettles it.
    ui.frames(3);
    EXPECT_TRUE(layout_settled());

    show_top = true;
    ui.frame();
    EXPECT_FALSE(layout_settled());
    ui.frames(2);
    EXPECT_TRUE(layout_settled());
    const float one_row = window_rect("top").GetHeight();

    // The frame that draws the second row still uses the height of one row, so it ends unsettled;
    // the next takes the new height and settles.
    rows = 2;
    ui.frame();
    EXPECT_FALSE(layout_settled());
    ui.frame();
    EXPECT_TRUE(layout_settled());
    EXPECT_GT(window_rect("top").GetHeight(), one_row);
}

}  // namespace
}  // namespace ostrany
