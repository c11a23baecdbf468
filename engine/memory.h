// How much more memory this process may take, so that a job that needs more refuses at once
// rather than failing half-way or drawing the kernel's out-of-memory killer onto the viewer.
#pragma once

#include <cstdint>
#include <string>

namespace ostrany {

// The least of what is known: the system's available memory (MemAvailable), the room left
// under the data and address-space limits (RLIMIT_DATA less the data mapped, RLIMIT_AS less
// the address space in use) and under the control group's memory.max (less what the group uses
// beside the page cache).
// UINT64_MAX when none of them is known.
uint64_t available_memory_bytes();

// The room under the control group whose files are in `dir`: memory.max less memory.current,
// not counting the page cache (memory.stat's "file"). UINT64_MAX when unbounded or unknown.
uint64_t room_in_cgroup_dir(const std::string& dir);

}  // namespace ostrany
