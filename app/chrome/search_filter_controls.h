// The toolbar's second row: the search field and its match counter, the filter controls of the
// view mode (a column filter in Table mode, levels and a time range in Logs mode), and the
// buttons that lead to live tail, column statistics, the SQL window and export.
#pragma once

#include "app/state/viewer_app.h"

namespace ostrany {

// Lays the row out on a line of its own in the current window, then carries out what was
// clicked in it, each part's actions right after that part.
void search_filter_controls(ViewerApp& app);

}  // namespace ostrany
