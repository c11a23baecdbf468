// Reading and splitting a row of many MiB takes longer than a frame, so the grid views keep what
// they draw of a long row while it stays the same row of the same index, read the same way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/row_index.h"

namespace ostrany {

inline constexpr uint64_t LONG_ROW_BYTES = 64 * 1024;
inline constexpr size_t LONG_ROW_MEMO_SIZE = 128;  // more than a screen's rows
// Longer than anything a cell or its tooltip shows, which then look as on the whole text.
inline constexpr size_t LONG_TEXT_HEAD_BYTES = 4096;

// True when `row` is below the row count and longer than LONG_ROW_BYTES.
bool is_long_row(const RowIndex& index, uint64_t row);

// The cells of long rows, for one index read one way (`Reading`: what else the cells depend on,
// compared with ==). Cells of another index or reading are dropped when asked for. Only the
// user-interface thread uses it.
template <class Reading, class Cells>
class LongRowMemo {
  public:
    struct Kept {
        Cells& cells;
        bool found;  // false: a new entry, to fill
    };

    // The kept cells of `row`, or a new entry for it (the oldest dropped when full).
    Kept cells(const std::shared_ptr<const RowIndex>& index, const Reading& reading, uint64_t row) {
        const bool same_index = !index_.owner_before(index) && !index.owner_before(index_);
        if (!same_index || !(reading_ == reading)) {
            entries_.clear();
            index_ = index;
            reading_ = reading;
        }
        for (Entry& entry : entries_) {
            if (entry.row == row)
                return {entry.cells, true};
        }
        if (entries_.size() >= LONG_ROW_MEMO_SIZE)
            entries_.erase(entries_.begin());
        Entry& entry = entries_.emplace_back();
        entry.row = row;
        return {entry.cells, false};
    }

  private:
    struct Entry {
        uint64_t row = 0;
        Cells cells;
    };

    std::weak_ptr<const RowIndex> index_;
    Reading reading_{};
    std::vector<Entry> entries_;  // oldest first
};

}  // namespace ostrany
