#include "engine/sort.h"

#include <tbb/blocked_range.h>
#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_invoke.h>
#include <tbb/partitioner.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <optional>

#include "engine/memory.h"
#include "engine/number.h"
#include "engine/rows.h"
#include "engine/text.h"

namespace ostrany {

namespace {

// ---- Packed keys ----
//
// The job sorts one 16-byte PackedKey per entry of `rows`, never a string per row. It holds 11
// bytes of a text (big-endian, padded with zeros): its first 11, or further ones while refining.
//   major: a number's value as an unsigned integer in the key order, or the text's first 8;
//   minor: bit 63 set for a text; bits 39-62 its next 3 bytes; bits 35-38 the length of the
//          text from those 11 bytes on when at most 11, else 15 (a long text); bits 0-34 the
//          entry's position in `rows` (a sort of more rows would need some 800 GB).
// Every key differs in its position, so the order is total and the parallel sort, which is not
// stable, gives the stable result. Comparing keys compares integers only: a run of long texts
// with equal bytes so far is then sorted again by their next 11 bytes (refined), and so on,
// read again from the file.

struct PackedKey {
    uint64_t major;
    uint64_t minor;
};

constexpr uint64_t TEXT_BIT = 1ull << 63;
constexpr int EXTRA_SHIFT = 39;
constexpr int LENGTH_SHIFT = 35;
constexpr size_t KEY_TEXT_BYTES = 11;
constexpr uint64_t LONG_TEXT = 15;
constexpr uint64_t POSITION_MASK = (1ull << LENGTH_SHIFT) - 1;

// Keys are built in blocks of positions, one block per work unit.
constexpr int BLOCK_SHIFT = 16;
constexpr size_t BLOCK_ROWS = size_t{1} << BLOCK_SHIFT;

// Increasing listed rows with at most this many bytes between them are read in one batch, the
// rows between them included.
constexpr uint64_t MAX_GAP_BYTES = 4096;

// Runs are looked for in chunks of keys in parallel; shorter runs are refined on one thread.
constexpr size_t RUN_CHUNK = 1 << 16;
constexpr size_t PARALLEL_RUN = 1 << 14;
// How far ahead of the key being refined its row is asked for.
constexpr size_t PREFETCH_KEYS = 8;
// Texts still equal after this many bytes are compared whole rather than 11 bytes a pass, when
// their run is short and its texts fit in a small copy.
constexpr size_t MAX_REFINED_OFFSET = 64;
constexpr size_t WHOLE_TEXT_RUN = 1 << 12;
constexpr size_t WHOLE_TEXT_BYTES = 4 << 20;
// The parallel sort sorts ranges this short on one thread, and partitions longer ones looking
// at the stop check every STOP_CHECK_KEYS keys.
constexpr size_t SERIAL_SORT_KEYS = 1 << 15;
constexpr size_t STOP_CHECK_KEYS = 1 << 16;
// Ranges longer than this are partitioned by all threads, in pieces of PARTITION_PIECE keys: a
// pass over many millions of keys on one thread would leave the others waiting.
constexpr size_t PARALLEL_PARTITION_KEYS = 1 << 20;
constexpr size_t PARTITION_PIECE = 1 << 16;

uint64_t number_major(double v) {
    if (std::isnan(v))
        return std::numeric_limits<uint64_t>::max();  // after +inf
    if (v == 0)
        v = 0.0;  // -0 sorts as 0
    const auto bits = std::bit_cast<uint64_t>(v);
    return (bits >> 63) ? ~bits : bits | (1ull << 63);
}

// The key of `text` at `position`: its first 11 bytes and its length code.
PackedKey text_key(std::string_view text, uint64_t position) {
    uint64_t prefix = 0;
    std::memcpy(&prefix, text.data(), std::min(text.size(), sizeof prefix));
    uint64_t extra = 0;
    for (size_t i = sizeof prefix; i < KEY_TEXT_BYTES; ++i) {
        const uint8_t byte = i < text.size() ? static_cast<uint8_t>(text[i]) : 0;
        extra = extra << 8 | byte;
    }
    const uint64_t length = text.size() <= KEY_TEXT_BYTES ? text.size() : LONG_TEXT;
    return {std::byteswap(prefix),
            TEXT_BIT | extra << EXTRA_SHIFT | length << LENGTH_SHIFT | position};
}

// A function object rather than a function, so that the sorts inline it.
struct KeyLess {
    bool operator()(const PackedKey& a, const PackedKey& b) const {
        if ((a.minor ^ b.minor) & TEXT_BIT)
            return (b.minor & TEXT_BIT) != 0;  // numbers first
        if (a.major != b.major)
            return a.major < b.major;
        // Equal bytes so far: the shorter text first (it is a prefix of the other), then
        // position.
        return a.minor < b.minor;
    }
};

bool is_long_text(const PackedKey& key) {
    return (key.minor & TEXT_BIT) && (key.minor >> LENGTH_SHIFT & 15) == LONG_TEXT;
}

// Neighbours in the same run: long texts whose bytes so far are equal.
bool same_run(const PackedKey& a, const PackedKey& b) {
    return a.major == b.major && a.minor >> LENGTH_SHIFT == b.minor >> LENGTH_SHIFT &&
           is_long_text(a);
}

// The pseudo-median of nine keys spread over `keys`: its index.
template <class Less>
size_t ninther(std::span<const PackedKey> keys, Less less) {
    const auto median = [&](size_t a, size_t b, size_t c) {
        if (less(keys[a], keys[b]))
            return less(keys[b], keys[c]) ? b : (less(keys[a], keys[c]) ? c : a);
        return less(keys[a], keys[c]) ? a : (less(keys[b], keys[c]) ? c : b);
    };
    const size_t s = keys.size() / 8;
    return median(median(0, s, 2 * s), median(3 * s, 4 * s, 5 * s),
                  median(6 * s, 7 * s, keys.size() - 1));
}

// Moves the keys less than a pivot before it and the others after it; returns the pivot's
// place, or nothing once the job should stop (the keys are then in some order).
template <class Less>
std::optional<size_t> partition_keys(std::span<PackedKey> keys, Less less, const StopCheck& stop) {
    std::swap(keys[0], keys[ninther(keys, less)]);
    const PackedKey pivot = keys[0];
    size_t budget = STOP_CHECK_KEYS;
    const auto spent = [&] {
        if (--budget > 0)
            return false;
        budget = STOP_CHECK_KEYS;
        return stop.requested();
    };
    size_t i = 1;
    size_t j = keys.size();
    for (;;) {
        for (; i != j && less(keys[i], pivot); ++i) {
            if (spent())
                return std::nullopt;
        }
        for (; i != j && !less(keys[j - 1], pivot); --j) {
            if (spent())
                return std::nullopt;
        }
        if (i == j)
            break;
        std::swap(keys[i++], keys[--j]);
    }
    std::swap(keys[0], keys[i - 1]);
    return i - 1;
}

// partition_keys by all threads: each piece of the keys is partitioned on its own, then the
// greater keys before the boundary swapped with the lesser ones after it.
template <class Less>
std::optional<size_t> partition_keys_parallel(std::span<PackedKey> keys, Less less,
                                              const StopCheck& stop) {
    std::swap(keys[0], keys[ninther(keys, less)]);
    const PackedKey pivot = keys[0];
    const auto rest = keys.subspan(1);
    const size_t pieces = (rest.size() + PARTITION_PIECE - 1) / PARTITION_PIECE;
    const auto piece_end = [&](size_t p) {
        return std::min(rest.size(), (p + 1) * PARTITION_PIECE);
    };
    std::vector<size_t> splits(pieces);
    tbb::parallel_for(size_t{0}, pieces, [&](size_t p) {
        if (stop.requested())
            return;
        const auto first = rest.begin() + static_cast<ptrdiff_t>(p * PARTITION_PIECE);
        const auto last = rest.begin() + static_cast<ptrdiff_t>(piece_end(p));
        const auto split =
            std::partition(first, last, [&](const PackedKey& key) { return less(key, pivot); });
        splits[p] = static_cast<size_t>(split - rest.begin());
    });
    if (stop.requested())
        return std::nullopt;
    size_t boundary = 0;
    for (size_t p = 0; p < pieces; ++p)
        boundary += splits[p] - p * PARTITION_PIECE;
    // The places of the misplaced keys, as ranges in increasing order; both hold as many keys.
    struct Places {
        size_t first;
        size_t last;
    };
    std::vector<Places> greater_before;
    std::vector<Places> lesser_after;
    for (size_t p = 0; p < pieces; ++p) {
        if (splits[p] < std::min(piece_end(p), boundary))
            greater_before.push_back({splits[p], std::min(piece_end(p), boundary)});
        if (std::max(p * PARTITION_PIECE, boundary) < splits[p])
            lesser_after.push_back({std::max(p * PARTITION_PIECE, boundary), splits[p]});
    }
    struct Swap {
        size_t greater;
        size_t lesser;
        size_t count;
    };
    std::vector<Swap> swaps;
    for (size_t i = 0, j = 0; i < greater_before.size() && j < lesser_after.size();) {
        Places& g = greater_before[i];
        Places& l = lesser_after[j];
        const size_t count = std::min(g.last - g.first, l.last - l.first);
        swaps.push_back({g.first, l.first, count});
        g.first += count;
        l.first += count;
        i += g.first == g.last;
        j += l.first == l.last;
    }
    tbb::parallel_for(size_t{0}, swaps.size(), [&](size_t s) {
        const auto at = [&](size_t place) { return rest.begin() + static_cast<ptrdiff_t>(place); };
        std::swap_ranges(at(swaps[s].greater), at(swaps[s].greater + swaps[s].count),
                         at(swaps[s].lesser));
    });
    std::swap(keys[0], keys[boundary]);
    return boundary;
}

// What the job has done of its current stage: its keys built, then its keys in their place.
// Counted per block or sorted range, one fetch-and-add and one message each, never per key.
class SortProgress {
  public:
    SortProgress(const Sender<RowListEvent>& sender, uint64_t total)
        : sender_(sender), total_(total) {}

    // Between the stages, on the job's thread only.
    void start_sorting() {
        done_.store(0, std::memory_order_relaxed);
        sorting_ = true;
    }
    void add(uint64_t count) const {
        const uint64_t done = done_.fetch_add(count, std::memory_order_relaxed) + count;
        sender_.send(RowListEvent{RowListEvent::Progress{done, total_, sorting_}});
    }

  private:
    const Sender<RowListEvent>& sender_;
    uint64_t total_;
    bool sorting_ = false;
    mutable std::atomic<uint64_t> done_{0};
};

// A parallel quicksort of distinct keys that ends within a few milliseconds, leaving the keys in
// some order, once the job should stop. Past `depth` levels a range is sorted on one thread.
// Each key counts once in `progress`, if given, when it is in its place.
template <class Less>
void sort_keys(std::span<PackedKey> keys, Less less, const StopCheck& stop,
               const SortProgress* progress = nullptr, int depth = 64) {
    if (stop.requested())
        return;
    if (keys.size() <= SERIAL_SORT_KEYS || depth == 0) {
        std::sort(keys.begin(), keys.end(), less);
        if (progress && !keys.empty())
            progress->add(keys.size());
        return;
    }
    const auto pivot = keys.size() > PARALLEL_PARTITION_KEYS
                           ? partition_keys_parallel(keys, less, stop)
                           : partition_keys(keys, less, stop);
    if (!pivot)
        return;
    if (progress)
        progress->add(1);
    tbb::parallel_invoke(
        [&] { sort_keys(keys.first(*pivot), less, stop, progress, depth - 1); },
        [&] { sort_keys(keys.subspan(*pivot + 1), less, stop, progress, depth - 1); });
}

// The column the keys of one sort come from, and the rows they are listed in.
struct SortColumn {
    const FileSource& source;
    const RowIndex& index;
    uint8_t separator;
    size_t column;
    bool latin1;
    std::span<const uint64_t> rows;
};

struct KeyScratch {
    PendingRelease release{MAX_GAP_BYTES};
    RowBatchReader reader;
    std::vector<uint8_t> row;
    std::string raw;
    std::string value;
    std::string other;  // the second text of a comparison
};

// The bytes of `text` from `offset` on. A row read again may have changed under the job: it is
// then only shorter than it was, never out of bounds.
std::string_view rest(std::string_view text, size_t offset) {
    return text.substr(std::min(offset, text.size()));
}

// The decoded field of a row's bytes, into `out`: empty when the row lacks it.
std::string_view field_text(const SortColumn& sort, std::span<const uint8_t> bytes,
                            KeyScratch& scratch, std::string& out) {
    out.clear();
    if (extract_field(bytes, sort.separator, sort.column, scratch.raw))
        append_decoded(out, as_bytes(scratch.raw), sort.latin1);
    return out;
}

// Sorts the runs of long texts of sorted keys by their following bytes, read again from the
// file: no text is kept beside the keys. Stops between steps once the job should stop: keys left
// unsorted by a sort that stopped must not be refined further.
class TextRefiner {
  public:
    TextRefiner(const SortColumn& sort, const StopCheck& stop)
        : sort_(sort), stop_(stop), readable_(sort.source.current_len()) {}

    // Refines every run of `keys`, whose texts are equal up to `offset` bytes.
    void refine_runs(std::span<PackedKey> keys, size_t offset) const {
        if (keys.size() <= RUN_CHUNK) {
            refine_runs_between(keys, 0, keys.size(), offset);
            return;
        }
        // A run belongs to the chunk it starts in. Where runs start is found before any run is
        // changed, and a chunk's last run ends where the next run started then: once refined,
        // a run may read as the continuation of the one before it.
        const size_t chunks = (keys.size() + RUN_CHUNK - 1) / RUN_CHUNK;
        std::vector<size_t> first_owned(chunks + 1, keys.size());
        tbb::parallel_for(size_t{0}, chunks, [&](size_t c) {
            const size_t end = std::min(keys.size(), (c + 1) * RUN_CHUNK);
            size_t i = c * RUN_CHUNK;
            if (i > 0) {
                while (i < end && same_run(keys[i - 1], keys[i]))
                    ++i;
            }
            first_owned[c] = i;
        });
        // A chunk in which no run starts owns nothing; the run through it ends further on.
        for (size_t c = chunks; c-- > 0;) {
            if (first_owned[c] == std::min(keys.size(), (c + 1) * RUN_CHUNK))
                first_owned[c] = first_owned[c + 1];
        }
        tbb::parallel_for(size_t{0}, chunks, [&](size_t c) {
            refine_runs_between(keys, first_owned[c], first_owned[c + 1], offset);
        });
    }

  private:
    // The text of the key's row, valid until this thread reads the next one into the same
    // place: `value`, or with `second` set its `other`.
    std::string_view text(const PackedKey& key, bool second = false) const {
        KeyScratch& scratch = scratch_.local();
        const uint64_t row = sort_.rows[key.minor & POSITION_MASK];
        return field_text(sort_,
                          read_prepared_row(sort_.source, sort_.index, row, scratch.row, readable_),
                          scratch, second ? scratch.other : scratch.value);
    }

    // Refines the runs of keys[first, last), which holds whole runs only: 11 bytes a step, then
    // past MAX_REFINED_OFFSET whole.
    void refine_runs_between(std::span<PackedKey> keys, size_t first, size_t last,
                             size_t offset) const {
        struct Runs {
            size_t first;
            size_t last;
            size_t offset;
        };
        std::vector<Runs> pending{{first, last, offset}};
        while (!pending.empty() && !stop_.requested()) {
            const Runs runs = pending.back();
            pending.pop_back();
            for (size_t i = runs.first; i < runs.last && !stop_.requested();) {
                size_t end = i + 1;
                while (end < runs.last && same_run(keys[end - 1], keys[end]))
                    ++end;
                const auto run = keys.subspan(i, end - i);
                i = end;
                if (run.size() < 2)
                    continue;
                if (runs.offset < MAX_REFINED_OFFSET) {
                    sort_next_bytes(run, runs.offset);
                    pending.push_back({end - run.size(), end, runs.offset + KEY_TEXT_BYTES});
                } else if (!sort_whole_texts(run, runs.offset)) {
                    sort_texts_read_again(run, runs.offset);
                }
            }
        }
    }

    // A run of long texts equal up to `offset` bytes, by their next 11 bytes.
    void sort_next_bytes(std::span<PackedKey> run, size_t offset) const {
        if (run.size() < PARALLEL_RUN) {
            next_bytes(run, offset);
            std::sort(run.begin(), run.end(), KeyLess());
            return;
        }
        tbb::parallel_for(tbb::blocked_range<size_t>(0, run.size()),
                          [&](const tbb::blocked_range<size_t>& r) {
                              next_bytes(run.subspan(r.begin(), r.size()), offset);
                          });
        sort_keys(run, KeyLess(), stop_);
    }

    // The keys of their texts' 11 bytes from `offset` on. The rows lie anywhere in the file:
    // those a few keys ahead are asked for early, so that their reads overlap.
    void next_bytes(std::span<PackedKey> keys, size_t offset) const {
        for (size_t i = 0; i < keys.size(); ++i) {
            if (i + 2 * PREFETCH_KEYS < keys.size())
                __builtin_prefetch(&sort_.rows[keys[i + 2 * PREFETCH_KEYS].minor & POSITION_MASK]);
            if (i + PREFETCH_KEYS < keys.size())
                prefetch_row(keys[i + PREFETCH_KEYS]);
            keys[i] = text_key(rest(text(keys[i]), offset), keys[i].minor & POSITION_MASK);
        }
    }

    void prefetch_row(const PackedKey& key) const {
        const uint64_t row = sort_.rows[key.minor & POSITION_MASK];
        if (row >= sort_.index.row_count())
            return;
        const uint64_t start = sort_.index.row_start(row);
        if (start < sort_.source.mapped_len())
            __builtin_prefetch(sort_.source.map_data() + start);
    }

    // A run of texts still equal after many bytes, sorted whole from copies of its texts when
    // they are few and small enough; false, with the run untouched, otherwise.
    bool sort_whole_texts(std::span<PackedKey> run, size_t offset) const {
        if (run.size() > WHOLE_TEXT_RUN)
            return false;
        std::vector<std::pair<std::string, PackedKey>> texts;
        texts.reserve(run.size());
        size_t bytes = 0;
        for (const PackedKey& key : run) {
            const std::string_view tail = rest(text(key), offset);
            bytes += tail.size();
            if (bytes > WHOLE_TEXT_BYTES)
                return false;
            texts.emplace_back(tail, key);
        }
        std::sort(texts.begin(), texts.end(), [](const auto& a, const auto& b) {
            const int c = a.first.compare(b.first);
            return c != 0 ? c < 0 : a.second.minor < b.second.minor;
        });
        for (size_t i = 0; i < run.size(); ++i)
            run[i] = texts[i].second;
        return true;
    }

    // A run of texts still equal after many bytes, sorted whole, each comparison reading its
    // two texts again: no copy of the run's texts is kept, however long they are.
    void sort_texts_read_again(std::span<PackedKey> run, size_t offset) const {
        sort_keys(
            run,
            [&](const PackedKey& a, const PackedKey& b) {
                const int c = rest(text(a), offset).compare(rest(text(b, true), offset));
                return c != 0 ? c < 0 : a.minor < b.minor;
            },
            stop_);
    }

    const SortColumn& sort_;
    const StopCheck& stop_;
    // The file's length as refining starts: a file cut later reads as zeros or empty rows.
    uint64_t readable_;
    mutable tbb::enumerable_thread_specific<KeyScratch> scratch_;
};

// fn(i, bytes) for every entry of `rows` in order; a row past the row count gives empty bytes.
// Increasing rows close to each other are read in batches.
template <class Fn>
void for_each_listed_row(KeyScratch& scratch, const FileSource& source, const RowIndex& index,
                         std::span<const uint64_t> rows, Fn&& fn) {
    const uint64_t row_count = index.row_count();
    size_t i = 0;
    while (i < rows.size()) {
        if (rows[i] >= row_count) {
            fn(i, std::span<const uint8_t>());
            ++i;
            continue;
        }
        // A batch of at most a reader's batch of bytes, whose pages are let go of together with
        // those of the batches after it.
        const uint64_t batch_start = index.row_start(rows[i]);
        size_t end = i + 1;
        while (end < rows.size() && rows[end] > rows[end - 1] && rows[end] < row_count &&
               index.row_start(rows[end]) - index.row_span(rows[end - 1]).second <= MAX_GAP_BYTES &&
               index.row_span(rows[end]).second - batch_start <= RowBatchReader::BATCH_BYTES) {
            ++end;
        }
        size_t next = i;
        scratch.reader.for_each(source, index, rows[i], rows[end - 1] + 1,
                                [&](uint64_t row, std::span<const uint8_t> bytes) {
                                    if (row == rows[next])
                                        fn(next++, bytes);
                                });
        scratch.release.add(source, batch_start, index.row_span(rows[end - 1]).second);
        i = end;
    }
}

// The key of a field's text at `position` of the list.
PackedKey key_of(std::string_view value, uint64_t position) {
    if (const auto number = parse_number(value))
        return {number_major(*number), position};
    return text_key(value, position);
}

void send_cancelled(const Sender<RowListEvent>& sender) {
    sender.send(RowListEvent{RowListEvent::Cancelled{}});
}

// The keys of every entry of the list, block by block; blocks not started once the job should
// stop are skipped.
void build_keys(const SortColumn& sort, PackedKey* keys, const StopCheck& stop,
                const SortProgress& progress) {
    tbb::enumerable_thread_specific<KeyScratch> scratch;
    const size_t n = sort.rows.size();
    tbb::parallel_for(
        tbb::blocked_range<size_t>(0, (n + BLOCK_ROWS - 1) / BLOCK_ROWS, 1),
        [&](const tbb::blocked_range<size_t>& r) {
            for (size_t b = r.begin(); b != r.end() && !stop.requested(); ++b) {
                const size_t first = b * BLOCK_ROWS;
                KeyScratch& local = scratch.local();
                for_each_listed_row(local, sort.source, sort.index,
                                    sort.rows.subspan(first, std::min(BLOCK_ROWS, n - first)),
                                    [&](size_t i, std::span<const uint8_t> bytes) {
                                        keys[first + i] = key_of(
                                            field_text(sort, bytes, local, local.value), first + i);
                                    });
                progress.add(std::min(BLOCK_ROWS, n - first));
            }
        },
        tbb::simple_partitioner());
    for (KeyScratch& local : scratch)
        local.release.flush(sort.source);
}

// What a sort does, in the text of its error.
std::string sort_task(uint64_t rows) {
    return "trier " + format_thousands(rows) + " lignes";
}

uint64_t listed_row_count(const SortRows& rows) {
    if (const auto* list = std::get_if<std::vector<uint64_t>>(&rows))
        return list->size();
    if (const auto* shared = std::get_if<SharedRows>(&rows))
        return *shared ? (*shared)->size() : 0;
    const WorkRange range = std::get<WorkRange>(rows);
    return range.end > range.start ? range.size() : 0;
}

// The rows of `sort_rows` as a list of the job's own.
std::vector<uint64_t> list_rows(SortRows sort_rows) {
    if (auto* list = std::get_if<std::vector<uint64_t>>(&sort_rows))
        return std::move(*list);
    if (auto* shared = std::get_if<SharedRows>(&sort_rows))
        return *shared ? **shared : std::vector<uint64_t>();
    std::vector<uint64_t> rows(listed_row_count(sort_rows));
    std::iota(rows.begin(), rows.end(), std::get<WorkRange>(sort_rows).start);
    return rows;
}

// Puts `rows` in ascending key order, equal keys in their order in `rows`; leaves them in some
// order once the job should stop.
void sort_listed_rows(const FileSource& source, const RowIndex& index, uint8_t separator,
                      size_t column, std::vector<uint64_t>& rows, bool latin1,
                      const StopCheck& stop, SortProgress& progress) {
    const size_t n = rows.size();
    const SortColumn sort{source, index, separator, column, latin1, rows};
    // Left uninitialised: every key is written once by the parallel pass below.
    auto keys = std::make_unique_for_overwrite<PackedKey[]>(n);
    build_keys(sort, keys.get(), stop, progress);
    if (stop.requested())
        return;
    progress.start_sorting();
    sort_keys({keys.get(), n}, KeyLess(), stop, &progress);
    if (!stop.requested())
        TextRefiner(sort, stop).refine_runs({keys.get(), n}, KEY_TEXT_BYTES);
    // Refining read rows here and there, too few at a time to let go of: the whole file is, in
    // pieces released in parallel.
    release_file_pages(source);
    if (stop.requested())
        return;
    // The rows in key order, written back into `rows` through the keys' spare major field.
    tbb::parallel_for(tbb::blocked_range<size_t>(0, n), [&](const tbb::blocked_range<size_t>& r) {
        for (size_t i = r.begin(); i != r.end(); ++i)
            keys[i].major = rows[keys[i].minor & POSITION_MASK];
    });
    tbb::parallel_for(tbb::blocked_range<size_t>(0, n), [&](const tbb::blocked_range<size_t>& r) {
        for (size_t i = r.begin(); i != r.end(); ++i)
            rows[i] = keys[i].major;
    });
}

}  // namespace

std::pair<uint64_t, SortKey> sort_key_for_row(const FileSource& source, const RowIndex& index,
                                              uint8_t separator, size_t column, bool latin1,
                                              uint64_t row) {
    std::string text = field_at(source, index, row, separator, column, latin1).value_or("");
    if (const auto number = parse_number(text))
        return {row, SortKey{SortKey::Number{*number}}};
    return {row, SortKey{SortKey::Text{std::move(text)}}};
}

bool sort_key_less(const SortKey& a, const SortKey& b) {
    const auto* x = std::get_if<SortKey::Number>(&a.value);
    const auto* y = std::get_if<SortKey::Number>(&b.value);
    if (x && y)
        return !std::isnan(x->value) && (std::isnan(y->value) || x->value < y->value);
    if (x || y)
        return x != nullptr;
    return std::get<SortKey::Text>(a.value).value < std::get<SortKey::Text>(b.value).value;
}

void sort_row_keys_small(std::span<std::pair<uint64_t, SortKey>> pairs) {
    for (size_t i = 1; i < pairs.size(); ++i) {
        auto pair = std::move(pairs[i]);
        size_t j = i;
        for (; j > 0 && sort_key_less(pair.second, pairs[j - 1].second); --j)
            pairs[j] = std::move(pairs[j - 1]);
        pairs[j] = std::move(pair);
    }
}

uint64_t sort_memory_bytes(uint64_t rows) {
    return rows * (sizeof(uint64_t) + sizeof(PackedKey));
}

std::string sort_out_of_memory_text(uint64_t rows) {
    return out_of_memory_text(sort_task(rows));
}

void sort_job(std::shared_ptr<const FileSource> source, std::shared_ptr<const RowIndex> index,
              uint8_t separator, size_t column, SortRows sort_rows, bool ascending, bool latin1,
              const CancelFlag& cancel, const Sender<RowListEvent>& sender,
              const SortLimits& limits) {
    const StopCheck stop(cancel, sender);
    if (stop.requested())
        return send_cancelled(sender);
    const uint64_t count = listed_row_count(sort_rows);
    const auto fail = [&](std::string text) {
        sender.send(RowListEvent{RowListEvent::Failed{std::move(text)}});
    };
    if (count > POSITION_MASK + 1 ||
        sort_memory_bytes(count) > limits.memory_bytes.value_or(available_memory_bytes()))
        return fail(sort_out_of_memory_text(count));
    run_within_memory(
        sort_task(count),
        [&] {
            std::vector<uint64_t> rows = list_rows(std::move(sort_rows));
            SortProgress progress(sender, count);
            sort_listed_rows(*source, *index, separator, column, rows, latin1, stop, progress);
            if (stop.requested())
                return send_cancelled(sender);
            if (!ascending)
                std::reverse(rows.begin(), rows.end());
            sender.send(RowListEvent{RowListEvent::Done{std::move(rows)}});
        },
        fail);
}

Receiver<RowListEvent> spawn_sort(std::shared_ptr<const FileSource> source,
                                  std::shared_ptr<const RowIndex> index, uint8_t separator,
                                  size_t column, SortRows rows, bool ascending, bool latin1,
                                  CancelFlag cancel, SortLimits limits) {
    auto [sender, receiver] = make_channel<RowListEvent>();
    spawn_joinable([source = std::move(source), index = std::move(index), separator, column,
                    rows = std::move(rows), ascending, latin1, cancel = std::move(cancel),
                    sender = std::move(sender), limits]() mutable {
        sort_job(std::move(source), std::move(index), separator, column, std::move(rows), ascending,
                 latin1, cancel, sender, limits);
    });
    return std::move(receiver);
}

}  // namespace ostrany
