// Live tail: following a growing file from the toolbar. The file watch sends a new index when the
// file's length changes, or a new file and its index when the path comes to name another file;
// the frame logic applies them here.
#pragma once

#include "app/state/viewer_app.h"

namespace ostrany {

// Switches live tail of the active document on or off; nothing without a document.
void toggle_live_tail(ViewerApp& app);

// Applies the watch's events of the active document; then, once per frame, re-runs an active
// log filter and follows the last row when asked. True while live tail stays on.
bool poll_live_tail(ViewerApp& app);

// Applies one event to the document: a grown file's new index, another file replacing it, or
// the watch's failure as the document's job error.
// False when the new file was read with another separator than the watch's: the document must
// then be indexed again with it (reindex_document, which starts the watch anew).
bool apply_watch_event(Document& document, WatchEvent& event);

// Runs the filter that a file replaced by live tail left waiting for its new index, once that
// index is ready.
void refilter_once_indexed(ViewerApp& app);

// True when the log filter keeps only some lines: a level chosen, or a date field not blank.
bool log_filter_active(const LogFilter& filter);

}  // namespace ostrany
