// Reading and splitting a row of many MiB takes longer than a frame, so the grid views read a long
// row on a worker thread, show a placeholder until then, and keep what they draw of it while it
// stays the same row of the same index, read the same way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "engine/file_source.h"
#include "engine/jobs.h"
#include "engine/row_index.h"

namespace ostrany {

inline constexpr uint64_t LONG_ROW_BYTES = 64 * 1024;
inline constexpr size_t LONG_ROW_MEMO_SIZE = 128;  // more than a screen's rows
// Longer than anything a cell or its tooltip shows, which then look as on the whole text.
inline constexpr size_t LONG_TEXT_HEAD_BYTES = 4096;

// True when `row` is below the row count and longer than LONG_ROW_BYTES.
bool is_long_row(const RowIndex& index, uint64_t row);

// What the table view draws of a long row: the heads of the fields of columns [first, end), and
// the row's field count.
struct LongRowCells {
    size_t first = 0;
    size_t end = 0;
    size_t count = 0;
    std::vector<std::string> heads;
};

// Reads and splits the whole row: longer than a frame for a row of many MiB, so it runs on a
// thread of its own (spawn_read).
LongRowCells read_long_row_cells(const FileSource& file, const RowIndex& index, uint64_t row,
                                 uint8_t separator, bool latin1, size_t first, size_t end);

// Runs `read()` on a thread of its own and sends its result through the returned receiver; the
// read is skipped when nobody listens by the time the thread starts, and ends without a
// result when the row does not fit in memory. A read that takes a StopCheck is told when
// nobody listens any more.
template <class T, class Read>
Receiver<T> spawn_read(Read read) {
    auto [sender, receiver] = make_channel<T>();
    spawn_joinable([sender = std::move(sender), read = std::move(read)]() mutable {
        if (!sender.listening()->load(std::memory_order_relaxed))
            return;
        // Without the memory for the row nothing is sent: the caller does not try again.
        run_within_memory(
            "lire la ligne",
            [&] {
                if constexpr (std::is_invocable_v<Read&, const StopCheck&>)
                    sender.send(read(StopCheck(CancelFlag(), sender)));
                else
                    sender.send(read());
            },
            [](std::string) {});
    });
    return std::move(receiver);
}

// Few reads at once: each holds a copy of its row, up to 64 MiB.
inline constexpr size_t LONG_ROW_READS = 2;

// A long row's cells as drawn, and those being read on a worker thread.
template <class Cells>
struct LongRowRead {
    std::optional<Cells> cells;
    Receiver<Cells> reading;
    bool unreadable = false;  // a read ended without its cells (no memory): not tried again

    // Takes the cells once read. True while the read goes on.
    bool poll() {
        if (!reading.valid())
            return false;
        auto message = reading.try_recv();
        if (!message && message.error() == RecvError::Empty)
            return true;
        if (message)
            cells = std::move(*message);
        else
            unreadable = true;
        reading = {};
        return false;
    }
};

// The cells of long rows, for one index read one way (`Reading`: what else the cells depend on,
// compared with ==). Cells of another index or reading are dropped when asked for, their reads
// with them. Only the user-interface thread uses it.
template <class Reading, class Cells>
class LongRowMemo {
  public:
    // The kept cells of `row`, or a new entry for it (the oldest dropped when full).
    LongRowRead<Cells>& cells(const std::shared_ptr<const RowIndex>& index, const Reading& reading,
                              uint64_t row) {
        const bool same_index = !index_.owner_before(index) && !index.owner_before(index_);
        if (!same_index || !(reading_ == reading)) {
            entries_.clear();
            index_ = index;
            reading_ = reading;
        }
        for (Entry& entry : entries_) {
            if (entry.row == row)
                return entry.read;
        }
        if (entries_.size() >= LONG_ROW_MEMO_SIZE)
            entries_.erase(entries_.begin());
        Entry& entry = entries_.emplace_back();
        entry.row = row;
        return entry.read;
    }

    // Starts `read()` on a worker thread for `kept`, unless it is being read or LONG_ROW_READS
    // reads run already.
    template <class Read>
    void start_read(LongRowRead<Cells>& kept, Read read) {
        if (!kept.reading.valid() && reads() < LONG_ROW_READS)
            kept.reading = spawn_read<Cells>(std::move(read));
    }

    // Takes the cells read since the last call. True while some are still being read.
    bool poll() {
        bool pending = false;
        for (Entry& entry : entries_)
            pending |= entry.read.poll();
        return pending;
    }

  private:
    struct Entry {
        uint64_t row = 0;
        LongRowRead<Cells> read;
    };

    size_t reads() const {
        size_t running = 0;
        for (const Entry& entry : entries_)
            running += entry.read.reading.valid() ? 1u : 0u;
        return running;
    }

    std::weak_ptr<const RowIndex> index_;
    Reading reading_{};
    std::vector<Entry> entries_;  // oldest first
};

}  // namespace ostrany
