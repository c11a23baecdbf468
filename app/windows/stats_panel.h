// The statistics panel of one column, on the right of the view.
#pragma once

#include <cstddef>

#include "app/state/viewer_app.h"

namespace ostrany {

// Opens the panel on `column` of the active document and starts computing its statistics.
void start_column_stats(ViewerApp& app, size_t column);

}  // namespace ostrany
