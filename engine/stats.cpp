/*
 * Computes the statistics of one column on a background thread and sends the outcome through a
 * channel. spawn_column_stats starts column_stats_job, which cuts the rows into work ranges and
 * runs a TBB reduction over them. StatsBody folds each range through fold_stats into its own
 * accumulator, so workers share no counts, and merge_stats joins neighbours from left to right.
 * Once the reduction ends, column_stats turns the merged accumulator into the final figures.
 * ValueCounts, an open-addressing hash table over one text arena, holds the distinct values
 * throughout.
 */
#include "engine/stats.h"

#include <tbb/blocked_range.h>
#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_reduce.h>
#include <tbb/partitioner.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>

#include "engine/number.h"
#include "engine/text.h"

namespace ostrany {

namespace {

// A table slot holds the entry number + 1 in its low half and the top of the value's hash in
// its high half, so that most mismatches are seen without touching the entry. 0 is free.
constexpr uint64_t HASH_TAG = 0xFFFF'FFFF'0000'0000ull;
// The + 1 keeps an occupied slot from looking free: entry 0 with a hash whose top half is zero
// still gives 1. Entry numbers must stay below 2^32 - 1, or they would spill into the tag.
constexpr uint64_t slot_of(uint64_t hash, size_t entry) {
    return (hash & HASH_TAG) | (entry + 1);
}
constexpr size_t NOT_FOUND = ~size_t{0};

// Merging reuses the hashes stored in entries, so both tables must have been filled through this
// one function.
uint64_t hash_of(std::string_view value) {
    return std::hash<std::string_view>{}(value);
}

// NaN never replaces a number and a number always replaces NaN.
double nan_min(double a, double b) {
    if (std::isnan(a))
        return b;
    if (std::isnan(b))
        return a;
    return b < a ? b : a;
}
double nan_max(double a, double b) {
    if (std::isnan(a))
        return b;
    if (std::isnan(b))
        return a;
    return b > a ? b : a;
}

// Adds one decoded value. A NaN that parses as a number still enters the sum and so makes the mean
// NaN, although min and max pass over it.
void add_value(StatsAccumulator& acc, std::string_view value) {
    if (const auto number = parse_number(value)) {
        const double v = *number;
        // The first number seeds both bounds. Comparing it with the default 0 instead would report
        // a minimum of 0 for the values 5 and 7.
        if (acc.numeric_count == 0) {
            acc.min = v;
            acc.max = v;
        } else {
            acc.min = nan_min(acc.min, v);
            acc.max = nan_max(acc.max, v);
        }
        acc.sum += v;
        ++acc.numeric_count;
    }
    // At the cap, a value that is already a key still gains its count; only a new one is refused.
    // The total below goes up in both cases.
    if (!acc.value_counts.add(value, 1, acc.value_counts.size() < MAX_DISTINCT_VALUES))
        acc.capped = true;
    ++acc.count;
}

// The parallel pass: each body folds the ranges it is given into its accumulator, and a body
// to the left receives the one to its right.
struct StatsBody {
    const StatsColumn& column;
    const WorkPass<StatsEvent>& pass;
    std::span<const WorkRange> ranges;
    tbb::enumerable_thread_specific<StatsScratch>& scratch;
    StatsAccumulator acc;

    StatsBody(const StatsColumn& column_, const WorkPass<StatsEvent>& pass_,
              std::span<const WorkRange> ranges_,
              tbb::enumerable_thread_specific<StatsScratch>& scratch_)
        : column(column_), pass(pass_), ranges(ranges_), scratch(scratch_) {}
    // The split body shares the references but starts with an empty accumulator. Copying the
    // other's values would count them twice at the join.
    StatsBody(StatsBody& other, tbb::split)
        : StatsBody(other.column, other.pass, other.ranges, other.scratch) {}

    // TBB may call this several times on one body, so the accumulator is passed through the fold
    // rather than replaced.
    void operator()(const tbb::blocked_range<size_t>& r) {
        acc = fold_stats(column, pass, ranges.subspan(r.begin(), r.size()), std::move(acc),
                         scratch.local());
    }
    void join(StatsBody& right) { acc = merge_stats(std::move(acc), std::move(right.acc)); }
};

}  // namespace

// ---- ValueCounts ----

bool ValueCounts::add(std::string_view value, uint64_t n, bool may_insert) {
    return add_hashed(value, hash_of(value), n, may_insert);
}

uint64_t ValueCounts::count_of(std::string_view value) const {
    size_t slot = 0;
    const size_t entry = find(value, hash_of(value), slot);
    return entry == NOT_FOUND ? 0 : entries_[entry].count;
}

// Linear probing, wrapping at the end: in a table of 64, a probe that starts at slot 63 goes on to
// slot 0. The mask needs a power-of-two size, and the loop ends on a miss only because the table
// keeps free slots. With an empty table, `slot` is left as it was.
size_t ValueCounts::find(std::string_view value, uint64_t hash, size_t& slot) const {
    if (table_.empty())
        return NOT_FOUND;
    const size_t mask = table_.size() - 1;
    for (slot = hash & mask;; slot = (slot + 1) & mask) {
        const uint64_t t = table_[slot];
        if (t == 0)
            return NOT_FOUND;
        if ((t & HASH_TAG) != (hash & HASH_TAG))
            continue;
        const size_t entry = (t & ~HASH_TAG) - 1;
        const Entry& e = entries_[entry];
        // The tag covers only half of the hash, and even full hashes can collide, so the bytes
        // decide.
        if (e.hash == hash && e.length == value.size() &&
            std::memcmp(arena_.data() + e.offset, value.data(), value.size()) == 0) {
            return entry;
        }
    }
}

bool ValueCounts::add_hashed(std::string_view value, uint64_t hash, uint64_t n, bool may_insert) {
    size_t slot = 0;
    if (const size_t entry = find(value, hash, slot); entry != NOT_FOUND) {
        entries_[entry].count += n;
        return true;
    }
    if (!may_insert)
        return false;
    // On the first insertion the search had no table to probe, so it is repeated after growing to
    // obtain a real free slot.
    if (table_.empty()) {
        grow();
        find(value, hash, slot);
    }
    // The slot and the entry take their numbers before the vectors and arena grow: the new entry's
    // index is the current size, and its text starts at the arena's current end. With "ab" stored,
    // "cde" gets offset 2 and length 3.
    table_[slot] = slot_of(hash, entries_.size());
    entries_.push_back({hash, arena_.size(), n, static_cast<uint32_t>(value.size())});
    arena_.append(value);
    // At most half full: most values of a capped column are misses, and a miss probes up to a
    // free slot.
    if (entries_.size() * 2 > table_.size())
        grow();
    return true;
}

// Starts at 64 slots and doubles, so the 33rd entry brings 128 and 20,000 entries end at 65,536.
// Stored hashes are enough to place entries again; their keys are already distinct, so no text is
// compared.
void ValueCounts::grow() {
    table_.assign(table_.empty() ? 64 : table_.size() * 2, 0);
    const size_t mask = table_.size() - 1;
    for (size_t i = 0; i < entries_.size(); ++i) {
        size_t slot = entries_[i].hash & mask;
        while (table_[slot] != 0)
            slot = (slot + 1) & mask;
        table_[slot] = slot_of(entries_[i].hash, i);
    }
}

void merge_value_counts(ValueCounts& left, ValueCounts&& right, bool& capped) {
    if (left.empty()) {
        // Inserting right's keys one by one into an empty map gives right itself.
        left = std::move(right);
        return;
    }
    // The cap is tested anew for each key. If left holds 19,999 keys, it accepts one more new key,
    // while later keys it already has still add their counts.
    for (const auto& e : right.entries_) {
        const std::string_view value(right.arena_.data() + e.offset, e.length);
        if (!left.add_hashed(value, e.hash, e.count, left.size() < MAX_DISTINCT_VALUES))
            capped = true;
    }
}

// ---- The statistics ----

StatsAccumulator fold_stats_chunk(const StatsColumn& column, const WorkPass<StatsEvent>& pass,
                                  WorkRange range, StatsScratch& scratch) {
    StatsAccumulator acc;
    // When the pass is cancelled the lambda does not run, and the empty accumulator returned
    // changes nothing in a merge.
    pass.run_unit(range.size(), [&] {
        scratch.reader.for_each(
            column.source, column.index, range.start, range.end,
            [&](uint64_t, std::span<const uint8_t> bytes) {
                // A row for which no field is extracted adds nothing, not even to the count, so
                // the count is of values rather than rows.
                if (!extract_field(bytes, column.separator, column.column, scratch.raw)) {
                    return;
                }
                // Decoding appends, so the previous row's text must go first; the buffer is
                // reused.
                scratch.value.clear();
                append_decoded(scratch.value, as_bytes(scratch.raw), column.latin1);
                add_value(acc, scratch.value);
            });
        if (column.finished)
            column.finished->finish(range.start, range.end);
    });
    return acc;
}

StatsAccumulator fold_stats(const StatsColumn& column, const WorkPass<StatsEvent>& pass,
                            std::span<const WorkRange> ranges, StatsAccumulator acc,
                            StatsScratch& scratch) {
    for (const WorkRange& range : ranges)
        acc = merge_stats(std::move(acc), fold_stats_chunk(column, pass, range, scratch));
    return acc;
}

StatsAccumulator merge_stats(StatsAccumulator left, StatsAccumulator right) {
    bool refused = false;
    merge_value_counts(left.value_counts, std::move(right.value_counts), refused);
    left.capped = left.capped || right.capped || refused;
    // Tests left's numeric count before it is increased below. Without numbers, left's bounds are
    // only the default 0, so right's 3 to 9 is taken whole instead of being widened to 0 to 9.
    if (left.numeric_count == 0) {
        left.sum = right.sum;
        left.min = right.min;
        left.max = right.max;
    } else if (right.numeric_count > 0) {
        left.sum += right.sum;
        left.min = nan_min(left.min, right.min);
        left.max = nan_max(left.max, right.max);
    }
    left.numeric_count += right.numeric_count;
    left.count += right.count;
    return left;
}

std::vector<std::pair<std::string, uint64_t>> collect_value_counts(const ValueCounts& counts) {
    std::vector<std::pair<std::string, uint64_t>> values;
    values.reserve(counts.size());
    counts.for_each([&](std::string_view value, uint64_t count) {
        values.emplace_back(std::string(value), count);
    });
    return values;
}

// Keys are distinct, so the tie-break fixes one order whatever order they were merged in: b 3, a
// 3, c 5 becomes c, a, b.
void sort_top_values(std::vector<std::pair<std::string, uint64_t>>& values) {
    std::sort(values.begin(), values.end(), [](const auto& a, const auto& b) {
        return a.second != b.second ? a.second > b.second : a.first < b.first;
    });
}

// One value that is not a number makes the column non-numeric, yet the mean still covers the
// numbers: with 2, 4 and "x" it is 3. When capped, `distinct` counts only the tracked keys.
ColumnStats column_stats(StatsAccumulator acc) {
    ColumnStats stats;
    stats.numeric = acc.numeric_count > 0 && acc.numeric_count == acc.count;
    stats.min = acc.min;
    stats.max = acc.max;
    stats.mean = acc.numeric_count > 0 ? acc.sum / static_cast<double>(acc.numeric_count)
                                       : std::numeric_limits<double>::quiet_NaN();
    stats.count = acc.count;
    stats.distinct = acc.value_counts.size();
    stats.capped = acc.capped;
    stats.top_values = collect_value_counts(acc.value_counts);
    sort_top_values(stats.top_values);
    if (stats.top_values.size() > TOP_VALUES)
        stats.top_values.resize(TOP_VALUES);
    return stats;
}

void column_stats_job(std::shared_ptr<const FileSource> source,
                      std::shared_ptr<const RowIndex> index, uint8_t separator, size_t column,
                      uint64_t first_row, bool latin1, const CancelFlag& cancel,
                      const Sender<StatsEvent>& sender) {
    run_job_within_memory("les statistiques", sender, [&] {
        const uint64_t row_count = index->row_count();
        const auto ranges = work_ranges(first_row, row_count);
        // The row numbers are unsigned, so a first row past the end must give a total of 0 rather
        // than wrap around.
        WorkPass<StatsEvent> pass(cancel, sender,
                                  row_count > first_row ? row_count - first_row : 0);
        const FinishedRows finished(*source, *index, first_row, row_count);
        const StatsColumn stats_column{*source, *index, separator, column, latin1, &finished};
        tbb::enumerable_thread_specific<StatsScratch> scratch;
        StatsBody body(stats_column, pass, ranges, scratch);
        // With no ranges the body stays empty, and the job still sends Done, with a count of 0 and
        // a NaN mean.
        if (!ranges.empty()) {
            // Grain 1 with the simple partitioner splits down to single work ranges.
            tbb::parallel_reduce(tbb::blocked_range<size_t>(0, ranges.size(), 1), body,
                                 tbb::simple_partitioner());
        }
        // Checked before Done, since skipped units would leave the figures covering only part of
        // the rows.
        if (pass.cancelled()) {
            sender.send(StatsEvent{StatsEvent::Cancelled{}});
            return;
        }
        sender.send(StatsEvent{StatsEvent::Done{column_stats(std::move(body.acc))}});
    });
}

Receiver<StatsEvent> spawn_column_stats(std::shared_ptr<const FileSource> source,
                                        std::shared_ptr<const RowIndex> index, uint8_t separator,
                                        size_t column, uint64_t first_row, bool latin1,
                                        CancelFlag cancel) {
    auto [sender, receiver] = make_channel<StatsEvent>();
    // The closure owns the source, index, flag and sender, so they outlive this call. It is
    // mutable so that the captured pointers can be moved on into the job.
    spawn_joinable([source = std::move(source), index = std::move(index), separator, column,
                    first_row, latin1, cancel = std::move(cancel),
                    sender = std::move(sender)]() mutable {
        column_stats_job(std::move(source), std::move(index), separator, column, first_row, latin1,
                         cancel, sender);
    });
    // A structured binding is not moved implicitly on return, hence the explicit move.
    return std::move(receiver);
}

}  // namespace ostrany
