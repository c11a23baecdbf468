// Building the row index. A double quote opens a quoted field only as a field's first byte (at
// a row's start or right after the separator); a line feed inside a quoted field does not end a
// row. Inside one, "" is a literal quote and any other quote closes it. Elsewhere a quote is an
// ordinary byte. So row boundaries depend on the separator.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <variant>

#include "engine/file_source.h"
#include "engine/jobs.h"
#include "engine/row_index.h"

namespace ostrany {

inline constexpr uint64_t INDEX_CHUNK_BYTES = 2 * 1024 * 1024;
inline constexpr uint64_t PREVIEW_SAMPLE_BYTES = 4 * 1024 * 1024;
inline constexpr uint64_t PREVIEW_ROWS = 1000;

struct IndexEvent {
    struct Progress {
        uint64_t processed = 0;
        uint64_t total = 0;
    };
    struct Done {
        std::shared_ptr<const RowIndex> index;
    };
    // A French text: the job could not get its memory.
    struct Failed {
        std::string message;
    };
    std::variant<Progress, Done, Failed> value;
};

// The index of the whole file as it is now, reading each byte once: chunks are scanned in file
// order by a bounded window of workers, each counting its rows for every state it may start in
// and keeping the row starts of the likeliest one; a chunk whose actual start state gives other
// rows is scanned again from the page cache up to where both readings agree, which is soon in
// most files. Sends Progress after each chunk placed in the index. A chunk that cannot be read
// (the file shrank, an I/O error), or whose bytes changed between two scans, ends the index at
// that chunk's start: rows after it are left out rather than invented. Once a send fails (the
// receiver is gone) the build stops and gives an empty index.
RowIndex build_index(const FileSource& source, uint8_t separator, uint64_t chunk_bytes,
                     const Sender<IndexEvent>& progress);
// The same without progress; once `stop` is requested the build stops after the chunk it is
// placing and gives an empty index.
RowIndex build_index_quiet(const FileSource& source, uint8_t separator,
                           const StopCheck& stop = CancelFlag{});

// The index of the file after bytes were appended to those `previous` indexed, with the same
// separator: it shares previous's full blocks and scans only from its last row's start, which
// the appended bytes may extend. A file shorter than previous's data is indexed afresh. Stops
// as build_index_quiet does.
RowIndex grow_index(const FileSource& source, uint8_t separator, const RowIndex& previous,
                    uint64_t chunk_bytes = INDEX_CHUNK_BYTES, const StopCheck& stop = CancelFlag{});

Receiver<IndexEvent> spawn_indexer(std::shared_ptr<const FileSource> source, uint8_t separator,
                                   uint64_t chunk_bytes);
Receiver<IndexEvent> spawn_default_indexer(std::shared_ptr<const FileSource> source,
                                           uint8_t separator);

// The first rows, from one read of at most PREVIEW_SAMPLE_BYTES of the mapping.
RowIndex read_preview(const FileSource& source, uint8_t separator, uint64_t max_rows);

}  // namespace ostrany
