// The central view in Table mode, and without a document the welcome screen.
#pragma once

#include "app/viewer_app.h"

namespace ostrany {

void table_view(ViewerApp& app);

}  // namespace ostrany
