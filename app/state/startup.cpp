/*
 * Styles the toolkit and builds the application object from the loaded settings, reading the theme
 * and flags before the settings are moved.
 */
#include "app/state/startup.h"

#include "app/toolkit/style.h"

namespace ostrany {

ViewerApp create_app(GuiContext& gui, CreatorData creator) {
    setup_style(gui);
    apply_theme(gui, creator.config.theme);
    if (creator.reduced_motion)
        set_animation_time(gui, 0.0f);

    ViewerApp app;
    app.gui = &gui;
    app.show_onboarding = !creator.config.onboarding_seen;
    app.config = std::move(creator.config);
    return app;
}

}  // namespace ostrany
