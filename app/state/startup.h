// What happens once the window exists and before the first frame: the styles, the theme, the
// animation setting and the application object.
#pragma once

#include "app/state/settings.h"
#include "app/state/viewer_app.h"
#include "app/toolkit/gui.h"

namespace ostrany {

// What the program hands to create_app: the settings loaded at start.
struct CreatorData {
    AppConfig config;
    bool reduced_motion = false;
};

ViewerApp create_app(GuiContext& gui, CreatorData creator);

}  // namespace ostrany
