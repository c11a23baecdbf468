#include "app/windows/stats_panel.h"

namespace ostrany {

void start_column_stats(ViewerApp&, size_t) {}

}  // namespace ostrany
