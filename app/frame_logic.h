// The first step of every frame: turns what happened since the last frame into state (dropped
// files, the messages of the active document's jobs, external changes of its file) and asks
// for the next frame at once while work is pending. Draws nothing.
#pragma once

#include "app/state/viewer_app.h"

namespace ostrany {

void update_logic(ViewerApp& app);

}  // namespace ostrany
