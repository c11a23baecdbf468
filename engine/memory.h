// How much more memory this process may take, so that a job that needs more refuses at once
// rather than failing half-way or drawing the kernel's out-of-memory killer onto the viewer.
#pragma once

#include <cstdint>

namespace ostrany {

// The least of what is known: the system's available memory (MemAvailable), the room left
// under the data and address-space limits (RLIMIT_DATA less the data mapped, RLIMIT_AS less
// the address space in use) and under the control group's memory.max (less memory.current).
// UINT64_MAX when none of them is known.
uint64_t available_memory_bytes();

}  // namespace ostrany
