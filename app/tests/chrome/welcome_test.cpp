/*
 * Drives the welcome screen inside a 1000 by 640 panel layout and checks where its two buttons
 * land and which of them a click reports. The frame callback adds the click flags to counters that
 * outlive it, so a click is still known after a later frame has overwritten the result. A second
 * test pins the open button's fill for both values of its flag.
 */
#include "app/chrome/welcome.h"

#include <gtest/gtest.h>

#include "app/tests/ui_harness.h"
#include "app/toolkit/panels.h"

namespace ostrany {
namespace {

TEST(Welcome, ShowsButtonsCentredAndReportsClicks) {
    test::UiHarness ui;
    setup_style(ui.gui);
    WelcomeClicks clicks;
    int open_clicks = 0;
    int sample_clicks = 0;
    ui.set_frame([&] {
        PanelLayout layout(ImRect(0, 0, 1000, 640));
        layout.central_panel([&] {
            clicks = welcome_screen(ui.gui);
            open_clicks += clicks.open_clicked;
            sample_clicks += clicks.sample_clicked;
        });
    });
    ui.frames(2);
    const ImRect open = ui.get("Ouvrir un fichier… (⌘O)").rect;
    const ImRect sample = ui.get("Essayer avec un fichier d'exemple").rect;
    EXPECT_EQ(open.Min.y, sample.Min.y);
    EXPECT_LT(open.Max.x, sample.Min.x);
    // The two buttons are centred as a pair: half of the 1000 point width is 500, give or take a
    // point.
    EXPECT_NEAR((open.Min.x + sample.Max.x) / 2, 500, 1);
    // Centred vertically, lifted by 32 points.
    EXPECT_LT(open.GetCenter().y, 320);
    EXPECT_GT(open.GetCenter().y, 200);

    ui.click("Essayer avec un fichier d'exemple");
    EXPECT_EQ(sample_clicks, 1);
    EXPECT_EQ(open_clicks, 0);
    ui.click("Ouvrir un fichier… (⌘O)");
    EXPECT_EQ(open_clicks, 1);
    EXPECT_EQ(sample_clicks, 1);
}

TEST(Welcome, OpenButtonFillPerStyle) {
    EXPECT_EQ(open_button_fill(true), (Rgba{41, 70, 112, 115}));
    EXPECT_EQ(open_button_fill(false), (Rgba{7, 18, 42, 46}));
}

}  // namespace
}  // namespace ostrany
