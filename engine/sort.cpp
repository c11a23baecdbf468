#include "engine/sort.h"

#include <tbb/blocked_range.h>
#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_sort.h>
#include <tbb/partitioner.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "engine/number.h"
#include "engine/rows.h"
#include "engine/text.h"

namespace ostrany {

namespace {

// ---- Packed keys ----
//
// The job sorts one 16-byte PackedKey per entry of `rows`, never a string per row:
//   major: a number's value as an unsigned integer in the key order, or a text's first 8 bytes
//          (big-endian, padded with zeros);
//   minor: bit 63 set for a text; bits 59-62 the text's length when at most 8 bytes, else 15;
//          bits 0-58 the entry's position in `rows`.
// Every key differs in its position, so the order is total and the parallel sort, which is not
// stable, gives the stable result. Texts longer than 8 bytes keep the rest of their bytes (their
// tail) in the arena of their block of positions.

struct PackedKey {
    uint64_t major;
    uint64_t minor;
};

constexpr uint64_t TEXT_BIT = 1ull << 63;
constexpr int LENGTH_SHIFT = 59;
constexpr size_t PREFIX_BYTES = 8;
constexpr uint64_t LONG_TEXT = 15;
constexpr uint64_t POSITION_MASK = (1ull << LENGTH_SHIFT) - 1;
constexpr uint64_t LONG_TEXT_TAG = (TEXT_BIT >> LENGTH_SHIFT) | LONG_TEXT;

// Keys are built in blocks of positions, one block per work unit, each with its own arena.
constexpr int BLOCK_SHIFT = 16;
constexpr size_t BLOCK_ROWS = size_t{1} << BLOCK_SHIFT;

// Listed rows this close to each other are read in one batch, the rows between them included.
constexpr uint64_t MAX_ROW_GAP = 8;

uint64_t number_major(double v) {
    if (std::isnan(v))
        return std::numeric_limits<uint64_t>::max();  // after +inf
    if (v == 0)
        v = 0.0;  // -0 sorts as 0
    const auto bits = std::bit_cast<uint64_t>(v);
    return (bits >> 63) ? ~bits : bits | (1ull << 63);
}

uint64_t text_prefix(std::string_view text) {
    uint64_t prefix = 0;
    std::memcpy(&prefix, text.data(), std::min(text.size(), PREFIX_BYTES));
    return std::byteswap(prefix);
}

struct KeyBlock {
    std::string tails;
    // End of each position's tail in `tails` (it starts at the previous position's end); left
    // empty while the block has no long text.
    std::vector<uint64_t> tail_ends;

    std::string_view tail(size_t i) const {
        const uint64_t start = i == 0 ? 0 : tail_ends[i - 1];
        return std::string_view(tails).substr(start, tail_ends[i] - start);
    }
};

struct KeyLess {
    const std::vector<KeyBlock>& blocks;

    std::string_view tail(uint64_t minor) const {
        const uint64_t position = minor & POSITION_MASK;
        return blocks[position >> BLOCK_SHIFT].tail(position & (BLOCK_ROWS - 1));
    }

    bool operator()(const PackedKey& a, const PackedKey& b) const {
        if ((a.minor ^ b.minor) & TEXT_BIT)
            return (b.minor & TEXT_BIT) != 0;  // numbers first
        if (a.major != b.major)
            return a.major < b.major;
        if ((a.minor >> LENGTH_SHIFT) == LONG_TEXT_TAG &&
            (b.minor >> LENGTH_SHIFT) == LONG_TEXT_TAG) {
            if (const int c = tail(a.minor).compare(tail(b.minor)); c != 0)
                return c < 0;
        }
        // Equal prefixes: the shorter text first (it is a prefix of the other), then position.
        return a.minor < b.minor;
    }
};

struct KeyScratch {
    RowBatchReader reader;
    std::string raw;
    std::string value;
};

// fn(i, bytes) for every entry of `rows` in order; a row past the row count gives empty bytes
// and `false`. Increasing rows close to each other are read in batches.
template <class Fn>
void for_each_listed_row(RowBatchReader& reader, const FileSource& source, const RowIndex& index,
                         std::span<const uint64_t> rows, Fn&& fn) {
    const uint64_t row_count = index.row_count();
    size_t i = 0;
    while (i < rows.size()) {
        if (rows[i] >= row_count) {
            fn(i, std::span<const uint8_t>(), false);
            ++i;
            continue;
        }
        size_t end = i + 1;
        while (end < rows.size() && rows[end] > rows[end - 1] &&
               rows[end] - rows[end - 1] <= MAX_ROW_GAP && rows[end] < row_count) {
            ++end;
        }
        size_t next = i;
        reader.for_each(source, index, rows[i], rows[end - 1] + 1,
                        [&](uint64_t row, std::span<const uint8_t> bytes) {
                            if (row == rows[next])
                                fn(next++, bytes, true);
                        });
        i = end;
    }
}

// The keys of positions [first, first + block size) into `keys`, long texts' tails into `block`.
void build_key_block(const FileSource& source, const RowIndex& index, uint8_t separator,
                     size_t column, bool latin1, std::span<const uint64_t> rows, size_t first,
                     PackedKey* keys, KeyBlock& block, KeyScratch& scratch) {
    for_each_listed_row(scratch.reader, source, index, rows,
                        [&](size_t i, std::span<const uint8_t> bytes, bool exists) {
                            std::string& value = scratch.value;
                            value.clear();
                            if (exists && extract_field(bytes, separator, column, scratch.raw))
                                append_decoded(value, as_bytes(scratch.raw), latin1);
                            const uint64_t position = first + i;
                            if (const auto number = parse_number(value)) {
                                keys[position] = {number_major(*number), position};
                            } else {
                                const uint64_t length =
                                    value.size() <= PREFIX_BYTES ? value.size() : LONG_TEXT;
                                keys[position] = {text_prefix(value),
                                                  TEXT_BIT | (length << LENGTH_SHIFT) | position};
                                if (length == LONG_TEXT) {
                                    if (block.tail_ends.empty())
                                        block.tail_ends.assign(rows.size(), 0);
                                    block.tails.append(value, PREFIX_BYTES);
                                }
                            }
                            if (!block.tail_ends.empty())
                                block.tail_ends[i] = block.tails.size();
                        });
}

void send_cancelled(const Sender<RowListEvent>& sender) {
    sender.send(RowListEvent{RowListEvent::Cancelled{}});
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

void sort_job(std::shared_ptr<const FileSource> source, std::shared_ptr<const RowIndex> index,
              uint8_t separator, size_t column, std::vector<uint64_t> rows, bool ascending,
              bool latin1, const CancelFlag& cancel, const Sender<RowListEvent>& sender) {
    if (cancel.is_cancelled())
        return send_cancelled(sender);
    const size_t n = rows.size();
    // Left uninitialised: every key is written once by the parallel pass below.
    auto keys = std::make_unique_for_overwrite<PackedKey[]>(n);
    std::vector<KeyBlock> blocks((n + BLOCK_ROWS - 1) / BLOCK_ROWS);
    {
        tbb::enumerable_thread_specific<KeyScratch> scratch;
        tbb::parallel_for(
            tbb::blocked_range<size_t>(0, blocks.size(), 1),
            [&](const tbb::blocked_range<size_t>& r) {
                for (size_t b = r.begin(); b != r.end(); ++b) {
                    const size_t first = b * BLOCK_ROWS;
                    const auto block_rows =
                        std::span(rows).subspan(first, std::min(BLOCK_ROWS, n - first));
                    build_key_block(*source, *index, separator, column, latin1, block_rows, first,
                                    keys.get(), blocks[b], scratch.local());
                }
            },
            tbb::simple_partitioner());
    }
    if (cancel.is_cancelled())
        return send_cancelled(sender);

    tbb::parallel_sort(keys.get(), keys.get() + n, KeyLess{blocks});

    // The rows in key order, written back into `rows` through the keys' spare major field.
    tbb::parallel_for(tbb::blocked_range<size_t>(0, n), [&](const tbb::blocked_range<size_t>& r) {
        for (size_t i = r.begin(); i != r.end(); ++i)
            keys[i].major = rows[keys[i].minor & POSITION_MASK];
    });
    tbb::parallel_for(tbb::blocked_range<size_t>(0, n), [&](const tbb::blocked_range<size_t>& r) {
        for (size_t i = r.begin(); i != r.end(); ++i)
            rows[i] = keys[ascending ? i : n - 1 - i].major;
    });
    keys.reset();
    blocks = {};
    sender.send(RowListEvent{RowListEvent::Done{std::move(rows)}});
}

Receiver<RowListEvent> spawn_sort(std::shared_ptr<const FileSource> source,
                                  std::shared_ptr<const RowIndex> index, uint8_t separator,
                                  size_t column, std::vector<uint64_t> rows, bool ascending,
                                  bool latin1, CancelFlag cancel) {
    auto [sender, receiver] = make_channel<RowListEvent>();
    spawn_detached([source = std::move(source), index = std::move(index), separator, column,
                    rows = std::move(rows), ascending, latin1, cancel = std::move(cancel),
                    sender = std::move(sender)]() mutable {
        sort_job(std::move(source), std::move(index), separator, column, std::move(rows), ascending,
                 latin1, cancel, sender);
    });
    return std::move(receiver);
}

}  // namespace ostrany
