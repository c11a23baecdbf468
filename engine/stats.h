// Statistics of one column over a row range, in one parallel pass: every work range is folded
// into a partial result, partial results are merged pairwise, and the merged one becomes the
// column's statistics. At most MAX_DISTINCT_VALUES distinct values are tracked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "engine/file_source.h"
#include "engine/indexer.h"
#include "engine/jobs.h"
#include "engine/rows.h"

namespace ostrany {

inline constexpr size_t MAX_DISTINCT_VALUES = 20'000;
inline constexpr size_t TOP_VALUES = 10;

// Distinct value texts and their counts, walked in the order the values were first added.
// The texts live in one arena and the hash table holds entry numbers, so a new value costs no
// allocation of its own.
class ValueCounts {
  public:
    size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }

    // Adds n to the count of `value`. A value that is not yet a key becomes one only when
    // `may_insert`; otherwise it is refused and the result is false.
    bool add(std::string_view value, uint64_t n, bool may_insert);
    // The count of `value`, 0 when it is not a key.
    uint64_t count_of(std::string_view value) const;

    // fn(value, count) for every key, in the order the keys were added.
    template <class Fn>
    void for_each(Fn&& fn) const {
        for (const Entry& e : entries_)
            fn(std::string_view(arena_.data() + e.offset, e.length), e.count);
    }

  private:
    struct Entry {
        uint64_t hash;
        uint64_t offset;
        uint64_t count;
        uint32_t length;
    };
    bool add_hashed(std::string_view value, uint64_t hash, uint64_t n, bool may_insert);
    // The entry number of `value`, or ~0 with `slot` at the free slot where it would go.
    size_t find(std::string_view value, uint64_t hash, size_t& slot) const;
    void grow();

    std::vector<Entry> entries_;
    std::vector<uint64_t> table_;  // entry number + 1, and a part of the hash; 0 is free
    std::string arena_;

    friend void merge_value_counts(ValueCounts& left, ValueCounts&& right, bool& capped);
};

// The statistics of some rows; the default value is the empty accumulator.
struct StatsAccumulator {
    ValueCounts value_counts;  // untrimmed value texts, at most MAX_DISTINCT_VALUES keys
    double sum = 0;
    uint64_t numeric_count = 0;
    double min = 0;  // of the numbers that are not NaN; NaN when every number is NaN
    double max = 0;
    uint64_t count = 0;  // values seen, tracked or not
    bool capped = false;
};

struct ColumnStats {
    bool numeric = false;  // at least one value, and every value a number
    double min = 0;
    double max = 0;
    double mean = 0;  // NaN without numbers
    std::vector<std::pair<std::string, uint64_t>> top_values;
    uint64_t count = 0;
    uint64_t distinct = 0;
    bool capped = false;
};

struct StatsEvent {
    struct Progress {
        uint64_t done = 0;
        uint64_t total = 0;
    };
    struct Done {
        ColumnStats stats;
    };
    struct Cancelled {};
    // A French text: the job could not get its memory.
    struct Failed {
        std::string message;
    };
    std::variant<Progress, Done, Cancelled, Failed> value;
};

// The column every unit of one statistics job reads.
struct StatsColumn {
    const FileSource& source;
    const RowIndex& index;
    uint8_t separator = ',';
    size_t column = 0;
    bool latin1 = false;
    const FinishedRows* finished = nullptr;  // told of each range done, when set
};

// Buffers of one worker, reused from row to row and unit to unit.
struct StatsScratch {
    RowBatchReader reader;
    std::string raw;
    std::string value;
};

// One work unit under the pass's cancel rule: the empty accumulator when the flag is set as it
// starts; otherwise the statistics of the range's rows, and one Progress.
StatsAccumulator fold_stats_chunk(const StatsColumn& column, const WorkPass<StatsEvent>& pass,
                                  WorkRange range, StatsScratch& scratch);
// `acc` merged with fold_stats_chunk of each range in turn: the sequential form of the pass.
StatsAccumulator fold_stats(const StatsColumn& column, const WorkPass<StatsEvent>& pass,
                            std::span<const WorkRange> ranges, StatsAccumulator acc,
                            StatsScratch& scratch);
// The left accumulator receives the right one's values.
StatsAccumulator merge_stats(StatsAccumulator left, StatsAccumulator right);
// Adds right's counts to left, walking right in its own order; a new key is refused (and
// `capped` set) once left holds MAX_DISTINCT_VALUES keys.
void merge_value_counts(ValueCounts& left, ValueCounts&& right, bool& capped);

std::vector<std::pair<std::string, uint64_t>> collect_value_counts(const ValueCounts& counts);
// Greater count first; equal counts by value in byte order.
void sort_top_values(std::vector<std::pair<std::string, uint64_t>>& values);

// The result of the merged accumulator: its ten most frequent values, and the mean.
ColumnStats column_stats(StatsAccumulator acc);

// The thread body of spawn_column_stats: Done with the statistics of field `column` over
// [first_row, row count), or Cancelled.
void column_stats_job(std::shared_ptr<const FileSource> source,
                      std::shared_ptr<const RowIndex> index, uint8_t separator, size_t column,
                      uint64_t first_row, bool latin1, const CancelFlag& cancel,
                      const Sender<StatsEvent>& sender);

Receiver<StatsEvent> spawn_column_stats(std::shared_ptr<const FileSource> source,
                                        std::shared_ptr<const RowIndex> index, uint8_t separator,
                                        size_t column, uint64_t first_row, bool latin1,
                                        CancelFlag cancel);

}  // namespace ostrany
