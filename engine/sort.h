// Sorting a list of rows by one column: one key per row (a number, or else the field's text),
// a stable order in which every number comes before every text, and for a descending sort the
// exact reverse of the ascending result.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "engine/file_source.h"
#include "engine/indexer.h"
#include "engine/jobs.h"

namespace ostrany {

struct SortKey {
    struct Number {
        double value = 0;
    };
    struct Text {
        std::string value;
    };
    std::variant<Number, Text> value;
};

// The key of `row`: Number when its field, trimmed of white space, is a number; otherwise Text
// of the untrimmed field. A row that lacks the column, or lies past the row count, has the
// empty Text key.
std::pair<uint64_t, SortKey> sort_key_for_row(const FileSource& source, const RowIndex& index,
                                              uint8_t separator, size_t column, bool latin1,
                                              uint64_t row);

// The ascending key order: numbers by value (0 and -0 equal, NaN after every other number, all
// NaN equal), then texts by their bytes, a prefix first.
bool sort_key_less(const SortKey& a, const SortKey& b);

// Stable insertion sort of (row, key) pairs by key: equal keys keep their order. For short
// runs; the job itself sorts packed keys in parallel in the same order.
void sort_row_keys_small(std::span<std::pair<uint64_t, SortKey>> pairs);

// The rows to sort: a list, a list shared with a view, or every row of a range. The job copies a
// shared list and lists a range itself, so that sorting millions of rows copies or builds no list
// on the caller's thread.
using SortRows = std::variant<std::vector<uint64_t>, SharedRows, WorkRange>;

// The memory a sort may take; by default what the process may still allocate
// (available_memory_bytes), read when the sort starts.
struct SortLimits {
    std::optional<uint64_t> memory_bytes = std::nullopt;
};

// What sorting `rows` rows takes at its peak, its sorted list included.
uint64_t sort_memory_bytes(uint64_t rows);

// "Mémoire insuffisante pour trier {} lignes." with the row count grouped by thousands.
std::string sort_out_of_memory_text(uint64_t rows);

// Sorts `rows` by key, equal keys in their order in `rows`; reversed whole when not
// `ascending`. Reports Progress of its keys built, then of its rows sorted (`sorting`), each
// out of the rows listed. Stops with Cancelled once the flag is set or the receiver is gone,
// looking while it builds the keys and sorts, and not after. A sort whose memory would not fit in
// the limit ends at once with Failed, as does one the system refuses memory on the way.
void sort_job(std::shared_ptr<const FileSource> source, std::shared_ptr<const RowIndex> index,
              uint8_t separator, size_t column, SortRows rows, bool ascending, bool latin1,
              const CancelFlag& cancel, const Sender<RowListEvent>& sender,
              const SortLimits& limits = {});

Receiver<RowListEvent> spawn_sort(std::shared_ptr<const FileSource> source,
                                  std::shared_ptr<const RowIndex> index, uint8_t separator,
                                  size_t column, SortRows rows, bool ascending, bool latin1,
                                  CancelFlag cancel, SortLimits limits = {});

}  // namespace ostrany
