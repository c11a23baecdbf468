// The statistics job of the panel: its start and its poller.
#pragma once

#include <cstddef>

#include "app/state/viewer_app.h"

namespace ostrany {

// Opens the panel on `column` of the active document and starts computing its statistics.
void start_column_stats(ViewerApp& app, size_t column);

// The statistics poller; true while the job is pending.
bool poll_column_stats(Document& document);

}  // namespace ostrany
