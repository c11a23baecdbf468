/*
 * Checks the light and dark styles: their colours and spacing, the contrast of unchecked boxes,
 * colour scaling, the minimum frame height and the choice of the active style. Tests of the
 * configured values call setup_style first, since the harness itself installs only
 * default_styles(). UiHarness::frame() applies the active style before NewFrame, so sizes measured
 * inside a frame reflect it.
 */
#include "app/toolkit/style.h"

#include <gtest/gtest.h>

#include <cmath>

#include "app/tests/ui_harness.h"

namespace ostrany {
namespace {

TEST(Style, AccentAndSelectionPerStyle) {
    test::UiHarness ui;
    setup_style(ui.gui);
    const struct {
        const ThemeStyle& style;
        Rgba accent;
        // The accent with all four channels scaled and rounded, alpha included: 0.35 for light (37
        // gives 12.95, so 13; 255 gives 89) and 0.55 for dark (90 gives 49.5, so 50; 255 gives
        // 140).
        Rgba selection_bg;
    } cases[] = {
        {ui.gui.styles.light, Rgba{0x25, 0x63, 0xEB, 255}, Rgba{13, 35, 82, 89}},
        {ui.gui.styles.dark, Rgba{0x5A, 0x9C, 0xF8, 255}, Rgba{50, 86, 136, 140}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.style.hyperlink_color, c.accent);
        EXPECT_EQ(c.style.selection_stroke, c.accent);
        EXPECT_EQ(c.style.active_bg_stroke, c.accent);
        EXPECT_EQ(c.style.active_fg_stroke, c.accent);
        EXPECT_EQ(c.style.selection_bg, c.selection_bg);
        EXPECT_EQ(c.style.imgui.ItemSpacing.x, 8);
        EXPECT_EQ(c.style.imgui.ItemSpacing.y, 6);
        EXPECT_EQ(c.style.button_padding.x, 10);
        EXPECT_EQ(c.style.button_padding.y, 5);
        EXPECT_EQ(c.style.min_interactive_height, 26);
        EXPECT_EQ(c.style.window_margin, 12);
        EXPECT_EQ(c.style.imgui.WindowPadding.x, 8);  // menus
        EXPECT_EQ(c.style.imgui.ItemInnerSpacing.x, 6);
        EXPECT_EQ(c.style.imgui.WindowRounding, 10);
        EXPECT_EQ(c.style.imgui.PopupRounding, 6);
        EXPECT_EQ(c.style.imgui.FrameRounding, 6);
    }
}

// Weights the stored channel values without undoing gamma, and ignores alpha, so the colour must
// already be opaque, as over() returns it.
float luminance(ImVec4 c) {
    return 0.2126f * c.x + 0.7152f * c.y + 0.0722f * c.z;
}

// `front` drawn over the opaque `back`.
ImVec4 over(ImVec4 front, ImVec4 back) {
    // The front colour is not premultiplied: its alpha is applied here. With alpha 0.25, white
    // over black gives 0.25.
    const auto mix = [&](float f, float b) { return f * front.w + b * (1 - front.w); };
    return ImVec4(mix(front.x, back.x), mix(front.y, back.y), mix(front.z, back.z), 1);
}

// An unchecked check box or radio button is its frame alone: it must stand out from the
// windows and the menus it is drawn on, in both styles.
TEST(Style, UncheckedBoxesStandOutFromTheirBackground) {
    test::UiHarness ui;
    setup_style(ui.gui);
    for (const ThemeStyle* style : {&ui.gui.styles.light, &ui.gui.styles.dark}) {
        const ImVec4* colours = style->imgui.Colors;
        // Laid on mid-grey, so that a translucent window colour still gives an opaque base for
        // what follows.
        const ImVec4 window = over(colours[ImGuiCol_WindowBg], ImVec4(0.5f, 0.5f, 0.5f, 1));
        for (const ImGuiCol background : {ImGuiCol_WindowBg, ImGuiCol_PopupBg}) {
            const ImVec4 back = over(colours[background], window);
            const ImVec4 frame = over(colours[ImGuiCol_FrameBg], back);
            // The absolute difference accepts a frame either lighter or darker than its
            // background.
            EXPECT_GE(std::abs(luminance(frame) - luminance(back)), 0.1f)
                << (style->dark_mode ? "dark" : "light") << " over " << background;
        }
    }
}

// 0.45f is slightly below 0.45, so the same product in double precision would be 40.499999 and
// round to 40.
TEST(Style, ScalingRoundsInSinglePrecision) {
    // 90 x 0.45 is 40.5 in single precision and must give 41.
    EXPECT_EQ(scale_premultiplied(DARK_ACCENT, 0.45f), (Rgba{41, 70, 112, 115}));
    // 37 x 0.18 is 6.66, giving 7, and alpha 255 x 0.18 is 45.9, giving 46.
    EXPECT_EQ(scale_premultiplied(LIGHT_ACCENT, 0.18f), (Rgba{7, 18, 42, 46}));
    // A factor above 1 saturates: 510 becomes 255 and does not wrap.
    EXPECT_EQ(scale_premultiplied(Rgba{255, 255, 255, 255}, 2.0f), (Rgba{255, 255, 255, 255}));
}

TEST(Style, FramesReachTheMinimumHeight) {
    test::UiHarness ui;
    setup_style(ui.gui);
    float height = 0;
    ui.set_frame([&] {
        ImGui::Begin("w");
        // Font size plus twice the vertical frame padding; ImGui's default font of 13 pixels needs
        // 6.5 on each side to reach 26.
        height = ImGui::GetFrameHeight();
        ImGui::End();
    });
    ui.frame();
    EXPECT_GE(height, 26.0f);
}

TEST(Style, AnimationTimeSetsBothStyles) {
    test::UiHarness ui;
    EXPECT_FLOAT_EQ(ui.gui.styles.light.animation_time, 1.0f / 12.0f);
    set_animation_time(ui.gui, 0.0f);
    EXPECT_EQ(ui.gui.styles.light.animation_time, 0.0f);
    EXPECT_EQ(ui.gui.styles.dark.animation_time, 0.0f);
}

TEST(Style, ActiveStyleFollowsPreferenceAndSystemTheme) {
    test::UiHarness ui;
    setup_style(ui.gui);
    // Without a known system theme the toolkit's default, the dark style, is used.
    EXPECT_TRUE(active_style(ui.gui).dark_mode);
    // Takes effect without another setup_style: active_style reads the platform's theme when
    // called, and an explicit preference overrides it.
    ui.platform.theme = SystemTheme::Light;
    EXPECT_FALSE(active_style(ui.gui).dark_mode);
    ui.gui.styles.preference = Theme::Dark;
    EXPECT_TRUE(active_style(ui.gui).dark_mode);
    ui.gui.styles.preference = Theme::Light;
    ui.platform.theme = SystemTheme::Dark;
    EXPECT_FALSE(active_style(ui.gui).dark_mode);
}

}  // namespace
}  // namespace ostrany
