#include "engine/watch.h"

#include <filesystem>
#include <thread>

namespace ostrany {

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

void file_watch_job(std::shared_ptr<const FileSource> source, uint8_t separator, uint64_t start_len,
                    CancelFlag cancel, Sender<WatchEvent> events,
                    std::chrono::milliseconds interval, std::shared_ptr<const RowIndex> indexed) {
    const std::filesystem::path path = source->path();
    FileSignature signature = source->signature();
    uint64_t last_len = start_len;
    // The last index sent, first the one given: an index of more bytes than the file now has
    // is of a file since cut short, and serves nothing.
    std::shared_ptr<const RowIndex> last_index =
        indexed && indexed->data_end() <= start_len ? std::move(indexed) : nullptr;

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
                    std::make_shared<const RowIndex>(build_index_quiet(*source, separator));
                if (!events.send(WatchEvent{WatchEvent::Replaced{last_index, source}}))
                    return;
            }
            continue;
        }

        const uint64_t len = source->current_len();
        if (len == last_len)
            continue;
        // Appended bytes extend the last index: its full blocks are shared, not rebuilt.
        const bool appended = len > last_len && last_index;
        last_len = len;
        last_index =
            std::make_shared<const RowIndex>(appended ? grow_index(*source, separator, *last_index)
                                                      : build_index_quiet(*source, separator));
        if (!events.send(WatchEvent{WatchEvent::Grown{last_index}}))
            return;
    }
}

}  // namespace ostrany
