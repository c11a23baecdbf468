// The operations that start or stop the active document's view job (search, column filter, log
// filter) and forget its filters. A start replaces the job in the document's one slot without
// cancelling the old one; the statuses change only through the job's events (frame logic).
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "app/state/viewer_app.h"

namespace ostrany {

// A raw-file search for the search field's text; an empty text only empties the matches.
void start_search(ViewerApp& app);
// A column filter for the filter text in the chosen column.
void start_filter(ViewerApp& app);
// A log filter from the chosen levels and the two date fields.
void start_log_filter(ViewerApp& app);
// Live tail's run of a filter after an append. When the view shows that filter's rows listed
// with the same inputs on an index the current one extends, only the rows from that index's
// last one on are read (the append may have lengthened it), and their matches follow the rows
// kept; otherwise the filter runs over every row. While that filter runs on an index the
// current one extends, it is let finish and the appended rows wait (refilter_when_done): a run
// longer than the time between two checks would otherwise never end.
void extend_filter(ViewerApp& app, TailRefilter kind);
// Forgets the view's rows, sort, filter text and log filter; the job and statuses stay.
void clear_filters(ViewerApp& app);
// Puts a started view job in the document's slot, in place of the one there; a sort gives the
// order the view keeps if it fails or is cancelled.
void replace_view_job(Document& document, Receiver<RowListEvent> receiver, CancelFlag cancel,
                      ViewJobKind kind, std::optional<SortOrder> previous_sort = std::nullopt);
// Asks the running view job, whatever its kind, to stop.
void cancel_view_job(ViewerApp& app);
// Scrolls to the row of the document's current match and selects it, so that the eye finds
// it at once; nothing without matches.
void show_current_match(ViewerApp& app, Document& document);

// Let go of a row list that was replaced or cleared. A large one is freed on a thread of its own:
// giving 21 M rows (168 MB) back to the system takes tens of milliseconds, too long for a frame.
void release_rows(std::vector<uint64_t> rows);
void release_rows(SharedRows rows);

}  // namespace ostrany
