// Live tail: following a growing file from the toolbar.
#pragma once

#include "app/state/viewer_app.h"

namespace ostrany {

// Switches live tail of the active document on or off; nothing without a document.
void toggle_live_tail(ViewerApp& app);

}  // namespace ostrany
