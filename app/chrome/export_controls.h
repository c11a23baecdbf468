// Export of the current view to a CSV file chosen in the save dialog.
#pragma once

#include "app/state/viewer_app.h"

namespace ostrany {

// Asks for a file and starts exporting the active document's view; checks its own conditions.
void start_export(ViewerApp& app);
// Sets the cancel flag of the active document's running export, if any.
void cancel_export(ViewerApp& app);

}  // namespace ostrany
