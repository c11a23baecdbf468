// Live tail's file watch: polls the open file and sends a new row index whenever its length
// changes, or a new source and index when the path comes to name another file (rotation).
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <variant>

#include "engine/file_source.h"
#include "engine/indexer.h"
#include "engine/jobs.h"

namespace ostrany {

inline constexpr std::chrono::milliseconds WATCH_INTERVAL{500};

struct WatchEvent {
    // The length changed (larger or smaller) while the path still names the same file.
    struct Grown {
        std::shared_ptr<const RowIndex> index;
        // The index this one extends, the watch's last (or the one it was given): the file was
        // appended to, its rows but the last are this index's first ones, from the same bytes.
        // Null when the file was indexed afresh.
        std::shared_ptr<const RowIndex> extends = nullptr;
    };
    // The path names another file: it was opened anew and is watched from now on.
    struct Replaced {
        std::shared_ptr<const RowIndex> index;
        std::shared_ptr<const FileSource> source;
    };
    // The watch could not get its memory and has ended: a French text for the user.
    struct Failed {
        std::string message;
    };
    std::variant<Grown, Replaced, Failed> value;
};

// Starts the watch on its own thread with a new cancel flag, returned with the receiver. The
// indexes are built with `separator`, the document's. `indexed`, the source's index with that
// separator when there is one, is where a first append is indexed from instead of the start.
// An index is extended only while the bytes it covered read the same at the file's head, around
// its last row's start and at its end; a file written anew under the same identity, even
// longer than before, is indexed afresh.
JobHandle<WatchEvent> spawn_file_watch(std::shared_ptr<const FileSource> source, uint8_t separator,
                                       std::shared_ptr<const RowIndex> indexed = nullptr);

// The watch's thread body: one check after each `interval` of sleep, until the flag is set or a
// send fails because nobody listens any more; either also stops an index being built at its
// next chunk. A watch refused memory ends with Failed. `start_len` is the file's length when the
// watch was started, taken by the caller so that a change made before the thread runs is not
// missed.
void file_watch_job(std::shared_ptr<const FileSource> source, uint8_t separator, uint64_t start_len,
                    CancelFlag cancel, Sender<WatchEvent> events,
                    std::chrono::milliseconds interval,
                    std::shared_ptr<const RowIndex> indexed = nullptr);

}  // namespace ostrany
