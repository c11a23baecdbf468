// The desktop's light or dark preference, from the freedesktop settings portal.
#pragma once

#include <optional>

#include "app/toolkit/platform.h"

namespace ostrany {

// Nothing when no session bus is running, no portal answers, or the desktop states no
// preference. Never starts a bus of its own.
std::optional<SystemTheme> query_system_theme();

}  // namespace ostrany
