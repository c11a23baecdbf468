/*
 * Checks the state that create_app leaves in the Gui and in the ViewerApp it returns, and how
 * apply_theme turns a theme setting into a style preference. Each case builds its own UiHarness,
 * passes an AppConfig through CreatorData and then reads ui.gui directly. No test here asks for a
 * frame, so what they see is what the first frame would start from.
 */
#include "app/state/startup.h"

#include <gtest/gtest.h>

#include "app/tests/ui_harness.h"
#include "app/toolkit/style.h"

namespace ostrany {
namespace {

TEST(CreateApp, ReducedMotionZeroesTheAnimationTimeBeforeTheFirstFrame) {
    for (bool reduced : {false, true}) {
        test::UiHarness ui;
        AppConfig config;
        // The flag goes into the config and into CreatorData alike, so the two agree in both
        // passes.
        config.reduced_motion = reduced;
        ViewerApp app = create_app(ui.gui, CreatorData{config, reduced});
        const float expected = reduced ? 0.0f : 1.0f / 12.0f;
        EXPECT_EQ(ui.gui.styles.light.animation_time, expected);
        EXPECT_EQ(ui.gui.styles.dark.animation_time, expected);
    }
}

TEST(CreateApp, StartsWithNoDocumentAndTheLoadedSettings) {
    test::UiHarness ui;
    AppConfig config;
    config.recent_files = {"/data/a.csv"};
    config.onboarding_seen = true;
    ViewerApp app = create_app(ui.gui, CreatorData{config, false});
    EXPECT_EQ(app.gui, &ui.gui);
    EXPECT_FALSE(app.document.has_value());
    EXPECT_TRUE(app.tabs.empty());
    EXPECT_EQ(app.config, config);
    EXPECT_FALSE(app.show_onboarding);
    EXPECT_FALSE(app.error_message || app.scroll_request || app.value_viewer);
    EXPECT_FALSE(app.focus_search);
    EXPECT_FALSE(app.goto_line.open);
    EXPECT_TRUE(app.goto_line.text.empty());
    EXPECT_FALSE(app.reinterpret.open);
    EXPECT_EQ(app.reinterpret.separator, 0);
    EXPECT_FALSE(app.reinterpret.has_header);
    // The style is set up: the light style's selection colour.
    EXPECT_EQ(ui.gui.styles.light.selection_bg, (Rgba{13, 35, 82, 89}));

    // The same Gui takes a second create_app. show_onboarding is the inverse of onboarding_seen:
    // true gave false above, and false gives true here.
    config.onboarding_seen = false;
    EXPECT_TRUE(create_app(ui.gui, CreatorData{config, false}).show_onboarding);
}

TEST(ApplyTheme, ExplicitThemesWinSystemFollowsTheShellWhenKnown) {
    const struct {
        Theme theme;
        std::optional<SystemTheme> system;
        Theme preference;
        bool dark;
    } cases[] = {
        {Theme::System, std::nullopt, Theme::System, true},
        {Theme::System, SystemTheme::Light, Theme::Light, false},
        {Theme::System, SystemTheme::Dark, Theme::Dark, true},
        {Theme::Dark, SystemTheme::Light, Theme::Dark, true},
        {Theme::Light, SystemTheme::Dark, Theme::Light, false},
    };
    // An explicit theme ignores the shell: Dark under a light shell stays Dark. System copies the
    // shell's theme; with none known the preference stays System, and the active style is the dark
    // one.
    for (const auto& c : cases) {
        test::UiHarness ui;
        ui.platform.theme = c.system;
        AppConfig config;
        config.theme = c.theme;
        ViewerApp app = create_app(ui.gui, CreatorData{config, false});
        EXPECT_EQ(ui.gui.styles.preference, c.preference) << c.theme.serialize();
        EXPECT_EQ(active_style(ui.gui).dark_mode, c.dark) << c.theme.serialize();
    }
}

TEST(ApplyTheme, SystemWithoutKnownThemeKeepsTheCurrentPreference) {
    test::UiHarness ui;
    // Light is set first so that a kept preference can be told from System, the value that a plain
    // overwrite would leave.
    apply_theme(ui.gui, Theme::Light);
    apply_theme(ui.gui, Theme::System);
    EXPECT_EQ(ui.gui.styles.preference, Theme::Light);
}

}  // namespace
}  // namespace ostrany
