#include "app/chrome/live_tail.h"

namespace ostrany {

void toggle_live_tail(ViewerApp&) {}

}  // namespace ostrany
