/*
 * Checks that the indexing notice can be drawn in a very small panel and that enter_pressed
 * reports a key in the frame of its press only.
 */
#include "app/toolkit/widgets.h"

#include <gtest/gtest.h>

#include <vector>

#include "app/tests/ui_harness.h"
#include "app/toolkit/panels.h"
#include "app/toolkit/style.h"

namespace ostrany {
namespace {

TEST(Widgets, IndexingNoticeFitsASmallPanel) {
    test::UiHarness ui;
    setup_style(ui.gui);
    ui.set_frame([&] {
        PanelLayout layout(ImRect(0, 0, 1000, 30));
        layout.central_panel([&] { indexing_notice(); });
    });
    ui.frames(2);  // no assertion of ImGui fires when the area is smaller than the notice
}

TEST(EnterPressed, AnyEnterKeyInThisFrameOnly) {
    test::UiHarness ui;
    std::vector<bool> seen;
    ui.set_frame([&] { seen.push_back(enter_pressed()); });
    ui.frame();
    ui.press_key(test::KEY_ENTER);
    ui.press_key(test::KEY_KEYPAD_ENTER);
    // One idle frame, then two per press_key, the press and the release: five results, true at
    // each press.
    EXPECT_EQ(seen, (std::vector<bool>{false, true, false, true, false}));
}

}  // namespace
}  // namespace ostrany
