// The program's start: settings, icon, window options, then the window shell's loop.
#pragma once

namespace ostrany {

// Returns the exit status: 0 once the window was closed, 1 when it could not be made.
int main();

}  // namespace ostrany
