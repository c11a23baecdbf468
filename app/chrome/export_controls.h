// Export of the current view to a CSV file chosen in the save dialog.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "app/state/viewer_app.h"

namespace ostrany {

// A sorted view longer than this gets the longer start message.
inline constexpr uint64_t LARGE_SORTED_EXPORT_ROWS = 1'000'000;

// The status texts of a running export: as it starts, and as it writes.
std::string export_start_text(bool long_start);
std::string export_progress_text(uint64_t written, uint64_t total);

// Asks for a file and starts exporting the active document's view; checks its own conditions.
void start_export(ViewerApp& app);
// Sets the cancel flag of the active document's running export, if any.
void cancel_export(ViewerApp& app);
// The export poller: the status text follows the job; true while it is pending.
bool poll_export(Document& document);
// Wait while an export of any tab runs: the window waits for the file the user asked for.
// Stay once one of them fails, other than by the user's cancel: the window shows the failure
// rather than close on a file that was not written. Polls every tab's export, the parked
// ones' included.
CloseAnswer may_close(ViewerApp& app);

// The native save dialog proposing "export.csv" with the filter "CSV"; nothing when cancelled.
std::optional<std::filesystem::path> show_save_dialog(const ViewerApp& app);

}  // namespace ostrany
