#include "engine/watch.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <thread>
#include <vector>

namespace ostrany {

namespace {

// Bytes of the file as its last index saw them, to tell an append from a rewrite of the same
// file (truncated and written again, longer than before, between two checks): the head, the
// bytes around the last row's start, which decide where that row begins, and the old end.
class IndexedBytes {
  public:
    static constexpr uint64_t PIECE_BYTES = 4096;

    // Absent when the file can no longer give those bytes.
    static std::optional<IndexedBytes> read(const FileSource& source, const RowIndex& index) {
        const uint64_t end = index.data_end();
        const uint64_t last_start =
            index.row_count() > 0 ? index.row_start(index.row_count() - 1) : 0;
        const std::pair<uint64_t, uint64_t> spans[] = {
            {0, std::min(end, PIECE_BYTES)},
            {last_start - std::min(last_start, PIECE_BYTES),
             std::min(end, last_start + PIECE_BYTES)},
            {end - std::min(end, PIECE_BYTES), end},
        };
        IndexedBytes bytes;
        for (const auto& [from, to] : spans) {
            // Spans come in order of their start; one that overlaps the last read extends it.
            const uint64_t start = bytes.pieces_.empty()
                                       ? from
                                       : std::max(from, bytes.pieces_.back().offset +
                                                            bytes.pieces_.back().bytes.size());
            if (start >= to)
                continue;
            Piece piece{start, std::vector<uint8_t>(static_cast<size_t>(to - start))};
            if (!source.read_into(piece.offset, piece.bytes))
                return std::nullopt;
            bytes.pieces_.push_back(std::move(piece));
        }
        return bytes;
    }

    bool unchanged(const FileSource& source) const {
        std::vector<uint8_t> now;
        for (const Piece& piece : pieces_) {
            now.resize(piece.bytes.size());
            if (!source.read_into(piece.offset, now) || now != piece.bytes)
                return false;
        }
        return true;
    }

  private:
    struct Piece {
        uint64_t offset = 0;
        std::vector<uint8_t> bytes;
    };
    std::vector<Piece> pieces_;
};

}  // namespace

JobHandle<WatchEvent> spawn_file_watch(std::shared_ptr<const FileSource> source, uint8_t separator,
                                       std::shared_ptr<const RowIndex> indexed) {
    auto [sender, receiver] = make_channel<WatchEvent>();
    CancelFlag cancel;
    const uint64_t start_len = source->current_len();
    spawn_joinable([source = std::move(source), separator, start_len, cancel,
                    sender = std::move(sender), indexed = std::move(indexed)]() mutable {
        file_watch_job(std::move(source), separator, start_len, cancel, std::move(sender),
                       WATCH_INTERVAL, std::move(indexed));
    });
    return {std::move(receiver), cancel};
}

namespace {

// The body of file_watch_job, which runs it within its memory.
void watch(std::shared_ptr<const FileSource> source, uint8_t separator, uint64_t start_len,
           const CancelFlag& cancel, const Sender<WatchEvent>& events,
           std::chrono::milliseconds interval, std::shared_ptr<const RowIndex> indexed) {
    // Also what stops an index being built: then it is left short and never sent.
    const StopCheck stop(cancel, events);
    const std::filesystem::path path = source->path();
    FileSignature signature = source->signature();
    uint64_t last_len = start_len;
    // The last index sent, first the one given: an index of more bytes than the file now has
    // is of a file since cut short, and serves nothing.
    std::shared_ptr<const RowIndex> last_index =
        indexed && indexed->data_end() <= start_len ? std::move(indexed) : nullptr;
    // What the last index covered: only an unchanged file is extended.
    std::optional<IndexedBytes> indexed_bytes;
    const auto remember = [&] {
        indexed_bytes = last_index ? IndexedBytes::read(*source, *last_index) : std::nullopt;
    };
    remember();

    while (!cancel.is_cancelled()) {
        std::this_thread::sleep_for(interval);
        if (cancel.is_cancelled())
            return;

        // The path first: after a rotation the old handle may still grow or shrink, but the
        // user follows the path. A path that names nothing (deleted, moved) keeps the handle.
        const auto path_signature = source->path_signature();
        if (path_signature && *path_signature != signature) {
            // A file not yet fully created may refuse to open: the next check tries again.
            if (auto reopened = FileSource::open(path)) {
                source = std::move(*reopened);
                signature = source->signature();
                last_len = source->current_len();
                last_index =
                    std::make_shared<const RowIndex>(build_index_quiet(*source, separator, stop));
                if (stop.requested())
                    return;
                remember();
                if (!events.send(WatchEvent{WatchEvent::Replaced{last_index, source}}))
                    return;
            }
            continue;
        }

        const uint64_t len = source->current_len();
        if (len == last_len)
            continue;
        // Appended bytes extend the last index: its full blocks are shared, not rebuilt. A
        // longer file whose indexed bytes changed was written anew and is indexed afresh.
        const bool appended = len > last_len && indexed_bytes && indexed_bytes->unchanged(*source);
        last_len = len;
        std::shared_ptr<const RowIndex> extended = appended ? std::move(last_index) : nullptr;
        last_index = std::make_shared<const RowIndex>(
            appended ? grow_index(*source, separator, *extended, INDEX_CHUNK_BYTES, stop)
                     : build_index_quiet(*source, separator, stop));
        if (stop.requested())
            return;
        remember();
        if (!events.send(WatchEvent{WatchEvent::Grown{last_index, std::move(extended)}}))
            return;
    }
}

}  // namespace

void file_watch_job(std::shared_ptr<const FileSource> source, uint8_t separator, uint64_t start_len,
                    CancelFlag cancel, Sender<WatchEvent> events,
                    std::chrono::milliseconds interval, std::shared_ptr<const RowIndex> indexed) {
    run_job_within_memory("suivre le fichier", events, [&] {
        watch(std::move(source), separator, start_len, cancel, events, interval,
              std::move(indexed));
    });
}

}  // namespace ostrany
