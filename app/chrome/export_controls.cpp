#include "app/chrome/export_controls.h"

namespace ostrany {

void start_export(ViewerApp&) {}

void cancel_export(ViewerApp&) {}

}  // namespace ostrany
