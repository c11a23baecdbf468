#include "engine/indexer.h"

#include <emmintrin.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstring>

namespace ostrany {

namespace {

// Chunks are read slice by slice into one buffer per worker: a slice that fits in L2 scans at
// twice the speed of a whole chunk, and a reused buffer costs no page faults.
constexpr size_t SCAN_SLICE_BYTES = 1024 * 1024;

// Where the scan stands before a byte, as far as rows go. Right after a closing quote counts as
// a field's start: a quote there is a literal one, a separator or line feed ends the field and
// anything else continues it unquoted, just as at a field's first byte.
enum class ScanState : uint8_t { FieldStart = 0, Unquoted = 1, Quoted = 2 };
constexpr size_t STATE_COUNT = 3;

// The row 0 state: a byte-order mark at the file's start is not part of the first field.
uint64_t scan_begin(const FileSource& source, uint64_t total) {
    std::array<uint8_t, 3> head{};
    if (total >= 3 && source.read_exact_at(0, head) && head[0] == 0xEF && head[1] == 0xBB &&
        head[2] == 0xBF) {
        return 3;
    }
    return 0;
}

// Bit i of each mask stands for byte i of a 64-byte block.
struct BlockMasks {
    uint64_t quotes = 0;
    uint64_t line_feeds = 0;  // those that may start a row
    // Separators and line feeds; without quotes in the block only the last byte's bit is set,
    // since nothing else is looked at then.
    uint64_t field_ends = 0;
};

inline uint64_t byte_mask(const uint8_t* p, __m128i needle) {
    const auto m = [&](int k) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
        return static_cast<uint64_t>(
            static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, needle))));
    };
    return m(0) | (m(1) << 16) | (m(2) << 32) | (m(3) << 48);
}

// Bit i of the result is the parity of the set bits 0..i of x.
inline uint64_t prefix_xor(uint64_t x) {
    x ^= x << 1;
    x ^= x << 2;
    x ^= x << 4;
    x ^= x << 8;
    x ^= x << 16;
    x ^= x << 32;
    return x;
}

// Carries `state` over one block whose real bytes are 0..last; returns the line feeds that end
// rows. The quotes are paired by parity, as quoted fields are; a quote that would open a field
// where none starts is an ordinary byte and leaves the mask before the parity is taken again.
// Each pass of the loop settles the quotes up to the next one that may open a field, so a block
// costs at most one pass per quoted field in it.
inline uint64_t step(const BlockMasks& m, unsigned last, ScanState& state) {
    if (m.quotes == 0) {
        if (state == ScanState::Quoted)
            return 0;
        state = ((m.field_ends >> last) & 1) ? ScanState::FieldStart : ScanState::Unquoted;
        return m.line_feeds;
    }
    const uint64_t carry = state == ScanState::Quoted ? ~0ull : 0;
    const uint64_t lead = state == ScanState::FieldStart ? 1 : 0;
    // First quotes of runs that follow a field's end: the only ones that can open a field.
    const uint64_t openers = m.quotes & ~(m.quotes << 1) & ((m.field_ends << 1) | lead);
    uint64_t quotes = m.quotes;
    uint64_t inside = 0;  // bytes inside a quoted field, opening quote included
    while (true) {
        inside = prefix_xor(quotes) ^ carry;
        const uint64_t stray = quotes & inside & ~(((m.field_ends | quotes) << 1) | lead);
        if (stray == 0)
            break;
        // From the first stray quote on, the bytes are outside quotes until a quote opens a
        // field: every quote before that one is ordinary.
        const uint64_t first = stray & (~stray + 1);
        const uint64_t later = openers & ~((first << 1) - 1);
        quotes &= later == 0 ? first - 1 : ~((later & (~later + 1)) - first);
    }
    if ((inside >> last) & 1)
        state = ScanState::Quoted;
    else if (((m.field_ends | quotes) >> last) & 1)
        state = ScanState::FieldStart;
    else
        state = ScanState::Unquoted;
    return m.line_feeds & ~inside;
}

// Splits bytes into masked 64-byte blocks. A line feed that is the data's last byte starts no
// row, so it is left out of the line feeds (it still ends a field).
class BlockReader {
  public:
    BlockReader(uint8_t separator, uint64_t total)
        : quote_(_mm_set1_epi8('"')),
          line_feed_(_mm_set1_epi8('\n')),
          separator_mask_(_mm_set1_epi8(static_cast<char>(separator))),
          separator_(separator),
          separator_splits_(separator != '"'),
          total_(total) {}

    // Calls fn(masks, last bit, absolute offset of bit 0) for each block of bytes[0, len),
    // which begin at absolute offset `base`; stops when fn returns false.
    template <class Fn>
    void for_each_block(const uint8_t* bytes, size_t len, uint64_t base, Fn&& fn) const {
        alignas(16) uint8_t tail[64];
        for (size_t pos = 0; pos < len; pos += 64) {
            const uint8_t* block = bytes + pos;
            const size_t n = std::min<size_t>(64, len - pos);
            if (n < 64) {
                std::memset(tail, 0, sizeof tail);
                std::memcpy(tail, block, n);
                block = tail;
            }
            BlockMasks m;
            m.quotes = byte_mask(block, quote_);
            m.line_feeds = byte_mask(block, line_feed_);
            if (n < 64) {
                const uint64_t real = (1ull << n) - 1;
                m.quotes &= real;
                m.line_feeds &= real;
            }
            if (m.quotes != 0) {
                m.field_ends = m.line_feeds;
                if (separator_splits_)
                    m.field_ends |= byte_mask(block, separator_mask_) & ((2ull << (n - 1)) - 1);
            } else {
                const uint8_t end = block[n - 1];
                m.field_ends =
                    static_cast<uint64_t>(end == '\n' || (end == separator_ && separator_splits_))
                    << (n - 1);
            }
            const uint64_t at = base + pos;
            if (at + n == total_)
                m.line_feeds &= ~(1ull << (n - 1));
            if (!fn(m, static_cast<unsigned>(n - 1), at))
                return;
        }
    }

  private:
    __m128i quote_;
    __m128i line_feed_;
    __m128i separator_mask_;
    uint8_t separator_;
    bool separator_splits_;
    uint64_t total_;
};

uint8_t* worker_slice_buffer() {
    thread_local std::unique_ptr<uint8_t[]> buffer(new uint8_t[SCAN_SLICE_BYTES]);
    return buffer.get();
}

// Reads [start, end) slice by slice; fn(bytes, len, offset) returns false to stop. False when a
// slice could not be read.
template <class Fn>
bool for_each_slice(const FileSource& source, uint64_t start, uint64_t end, Fn&& fn) {
    uint8_t* buffer = worker_slice_buffer();
    for (uint64_t at = start; at < end; at += SCAN_SLICE_BYTES) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(SCAN_SLICE_BYTES, end - at));
        if (!source.read_exact_at(at, {buffer, n}))
            return false;
        if (!fn(buffer, n, at))
            break;
    }
    return true;
}

// The pass-1 result of one chunk: for each state the chunk may start in, the row starts it
// holds and the state after its last byte.
struct ChunkCounts {
    std::array<uint64_t, STATE_COUNT> rows{};
    std::array<ScanState, STATE_COUNT> end{};
    bool readable = true;
};

// The three start states are followed side by side; two that reach the same state follow the
// same path from there on, so they are merged and the bytes after are scanned once.
class StateTracks {
  public:
    StateTracks() {
        for (size_t s = 0; s < STATE_COUNT; ++s) {
            state_[s] = static_cast<ScanState>(s);
            track_of_[s] = static_cast<uint8_t>(s);
        }
    }

    void step(const BlockMasks& m, unsigned last) {
        for (size_t t = 0; t < count_; ++t)
            rows_[t] += static_cast<uint64_t>(std::popcount(ostrany::step(m, last, state_[t])));
        if (count_ > 1)
            merge();
    }

    ChunkCounts counts() const {
        ChunkCounts c;
        for (size_t s = 0; s < STATE_COUNT; ++s) {
            c.rows[s] = rows_[track_of_[s]] + offset_[s];
            c.end[s] = state_[track_of_[s]];
        }
        return c;
    }

  private:
    void merge() {
        for (size_t j = count_; j-- > 1;) {
            for (size_t i = 0; i < j; ++i) {
                if (state_[i] != state_[j])
                    continue;
                // Track j joins track i; the last track takes j's place. Offsets wrap around
                // consistently, as unsigned arithmetic does.
                retarget(j, i, rows_[j] - rows_[i]);
                --count_;
                if (j != count_) {
                    state_[j] = state_[count_];
                    rows_[j] = rows_[count_];
                    retarget(count_, j, 0);
                }
                break;
            }
        }
    }

    void retarget(size_t from, size_t to, uint64_t extra) {
        for (size_t s = 0; s < STATE_COUNT; ++s) {
            if (track_of_[s] == from) {
                track_of_[s] = static_cast<uint8_t>(to);
                offset_[s] += extra;
            }
        }
    }

    std::array<ScanState, STATE_COUNT> state_{};
    std::array<uint64_t, STATE_COUNT> rows_{};
    size_t count_ = STATE_COUNT;
    std::array<uint8_t, STATE_COUNT> track_of_{};  // start state -> its track
    std::array<uint64_t, STATE_COUNT> offset_{};   // start state's rows beyond its track's
};

ChunkCounts count_chunk(const FileSource& source, const BlockReader& reader, uint64_t start,
                        uint64_t end) {
    StateTracks tracks;
    const bool readable =
        for_each_slice(source, start, end, [&](const uint8_t* p, size_t n, uint64_t at) {
            reader.for_each_block(p, n, at, [&](const BlockMasks& m, unsigned last, uint64_t) {
                tracks.step(m, last);
                return true;
            });
            return true;
        });
    ChunkCounts counts = tracks.counts();
    counts.readable = readable;
    return counts;
}

// Pass 2's view of the blocks being filled: rows [next, end) are the chunk's.
struct RowWriter {
    RowBlock* const* blocks = nullptr;
    uint64_t next = 0;
    uint64_t end = 0;
    bool overflow = false;

    void write(uint64_t start) {
        if (next == end) {
            overflow = true;
            return;
        }
        blocks[next / RowBlock::ROWS]->set(static_cast<size_t>(next % RowBlock::ROWS), start);
        ++next;
    }
};

// Writes the chunk's row starts from its known start state; false when the bytes no longer
// give what pass 1 counted (the file changed in between) or could not be read.
bool write_chunk(const FileSource& source, const BlockReader& reader, uint64_t start, uint64_t end,
                 ScanState state, ScanState expected_end, RowWriter writer) {
    const bool readable =
        for_each_slice(source, start, end, [&](const uint8_t* p, size_t n, uint64_t at) {
            reader.for_each_block(p, n, at, [&](const BlockMasks& m, unsigned last, uint64_t b) {
                uint64_t rows = step(m, last, state);
                while (rows) {
                    writer.write(b + static_cast<uint64_t>(std::countr_zero(rows)) + 1);
                    rows &= rows - 1;
                }
                return !writer.overflow;
            });
            return !writer.overflow;
        });
    return readable && !writer.overflow && writer.next == writer.end && state == expected_end;
}

struct Chunking {
    uint64_t origin = 0;  // chunk 0's start
    uint64_t total = 0;
    uint64_t size = 1;
    uint64_t begin = 0;  // where scanning starts: past a byte-order mark
    size_t count = 0;

    uint64_t start(size_t k) const { return std::min(total, origin + k * size); }
    uint64_t end(size_t k) const { return std::min(total, origin + (k + 1) * size); }
    uint64_t scan_start(size_t k) const { return std::max(start(k), begin); }
};

// Where indexing starts: rows [0, keep) are the previous index's, and row `keep` starts at
// `from`, at a field's start. A fresh index has keep 0 and from 0.
struct Resume {
    const RowIndex* previous = nullptr;
    uint64_t keep = 0;
    uint64_t from = 0;

    uint64_t first_block_row() const { return keep / RowBlock::ROWS * RowBlock::ROWS; }
};

// Blocks for rows [first_block_row, rows), the first one holding the previous index's rows
// before `keep`; chunk k's rows are first_row[k] onwards. A block's starts all lie between the
// start of the chunk of its first row and the end of the chunk of its last: when that is under
// 4 GiB, 32-bit offsets from the former suffice.
std::vector<std::shared_ptr<RowBlock>> allocate_blocks(const Chunking& chunks, const Resume& resume,
                                                       const std::vector<uint64_t>& first_row,
                                                       uint64_t rows) {
    const auto chunk_of = [&](uint64_t row) {
        // The last chunk whose first row is at or below `row`.
        const auto it = std::upper_bound(first_row.begin(), first_row.end(), row);
        return it == first_row.begin() ? 0 : static_cast<size_t>(it - first_row.begin()) - 1;
    };
    const auto lowest = [&](uint64_t row) {
        if (row < resume.keep)
            return resume.previous->row_start(row);
        return row == resume.keep ? resume.from : chunks.start(chunk_of(row));
    };
    const auto highest = [&](uint64_t row) {
        return row == resume.keep ? resume.from : chunks.end(chunk_of(row));
    };
    std::vector<std::shared_ptr<RowBlock>> blocks;
    for (uint64_t first = resume.first_block_row(); first < rows; first += RowBlock::ROWS) {
        const uint64_t last = std::min(rows, first + RowBlock::ROWS) - 1;
        const uint64_t low = lowest(first);
        blocks.push_back(RowBlock::allocate(static_cast<size_t>(last - first + 1),
                                            highest(last) - low < RowBlock::NARROW_SPAN, low));
    }
    for (uint64_t row = resume.first_block_row(); row < resume.keep; ++row)
        blocks[0]->set(static_cast<size_t>(row % RowBlock::ROWS), resume.previous->row_start(row));
    blocks[0]->set(static_cast<size_t>(resume.keep % RowBlock::ROWS), resume.from);
    return blocks;
}

RowIndex index_from(const FileSource& source, uint8_t separator, uint64_t chunk_bytes,
                    const Sender<IndexEvent>& progress, const Resume& resume) {
    Chunking chunks;
    chunks.origin = resume.from;
    chunks.total = source.current_len();
    if (chunks.total <= resume.from)
        return {};
    chunks.size = std::max<uint64_t>(chunk_bytes, 1);
    chunks.count =
        static_cast<size_t>((chunks.total - chunks.origin + chunks.size - 1) / chunks.size);
    chunks.begin = resume.keep == 0 ? scan_begin(source, chunks.total) : resume.from;
    const BlockReader reader(separator, chunks.total);

    // Each pass reports half of each chunk's bytes, so that the progress ends at the total.
    const uint64_t to_scan = chunks.total - chunks.origin;
    std::atomic<uint64_t> processed{0};
    // Nobody listens any more once a send fails: the remaining chunks are skipped.
    std::atomic<bool> unheard{false};
    const auto report = [&](uint64_t bytes) {
        const uint64_t done = processed.fetch_add(bytes) + bytes;
        if (!progress.send(IndexEvent{IndexEvent::Progress{done, to_scan}}))
            unheard.store(true, std::memory_order_relaxed);
    };
    const auto abandoned = [&] { return unheard.load(std::memory_order_relaxed); };

    // Pass 1: each chunk's row count and end state for every state it may start in.
    std::vector<ChunkCounts> counts(chunks.count);
    tbb::parallel_for(size_t{0}, chunks.count, [&](size_t k) {
        if (abandoned())
            return;
        counts[k] = count_chunk(source, reader, chunks.scan_start(k), chunks.end(k));
        if (counts[k].readable)
            report((chunks.end(k) - chunks.start(k)) / 2);
    });

    if (abandoned())
        return {};

    // The states chained in file order give each chunk's start state and first row; the index
    // stops before the first chunk that could not be read.
    size_t usable = 0;
    std::vector<ScanState> start_state;
    std::vector<uint64_t> first_row;  // one more entry than usable chunks
    ScanState state = ScanState::FieldStart;
    uint64_t rows = resume.keep + 1;
    for (; usable < chunks.count && counts[usable].readable; ++usable) {
        const auto s = static_cast<size_t>(state);
        start_state.push_back(state);
        first_row.push_back(rows);
        rows += counts[usable].rows[s];
        state = counts[usable].end[s];
    }
    first_row.push_back(rows);

    // Pass 2: each chunk writes its row starts straight into their blocks; a chunk without any,
    // such as one inside a long quoted field, has nothing to write and is not read again.
    auto blocks = allocate_blocks(chunks, resume, first_row, rows);
    const size_t shared_blocks = static_cast<size_t>(resume.keep / RowBlock::ROWS);
    std::vector<RowBlock*> writable(shared_blocks + blocks.size());  // by block number
    for (size_t b = 0; b < blocks.size(); ++b)
        writable[shared_blocks + b] = blocks[b].get();
    std::vector<uint8_t> written(usable, 0);
    tbb::parallel_for(size_t{0}, usable, [&](size_t k) {
        if (abandoned())
            return;
        const ScanState expected_end = counts[k].end[static_cast<size_t>(start_state[k])];
        const RowWriter writer{writable.data(), first_row[k], first_row[k + 1]};
        written[k] = first_row[k] == first_row[k + 1] ||
                     write_chunk(source, reader, chunks.scan_start(k), chunks.end(k),
                                 start_state[k], expected_end, writer);
        if (written[k]) {
            const uint64_t len = chunks.end(k) - chunks.start(k);
            report(len - len / 2);
        }
    });

    if (abandoned())
        return {};

    // A chunk that changed or failed since pass 1 ends the index at its start.
    size_t kept = 0;
    while (kept < usable && written[kept])
        ++kept;
    const uint64_t data_end = kept == chunks.count ? chunks.total : chunks.start(kept);
    if (data_end == 0)
        return {};
    rows = first_row[kept];
    const uint64_t last = rows - 1;
    if (last >= resume.keep &&
        data_end <= writable[last / RowBlock::ROWS]->start(last % RowBlock::ROWS)) {
        --rows;  // a line feed that is now the data's last byte starts no row
    }
    std::vector<SharedRowBlock> shared;
    const size_t block_count = static_cast<size_t>((rows + RowBlock::ROWS - 1) / RowBlock::ROWS);
    shared.reserve(block_count);
    for (size_t b = 0; b < block_count; ++b) {
        if (b < shared_blocks)
            shared.push_back(resume.previous->blocks()[b]);
        else
            shared.push_back(std::move(blocks[b - shared_blocks]));
    }
    return RowIndex(std::move(shared), rows, data_end);
}

}  // namespace

RowIndex build_index(const FileSource& source, uint8_t separator, uint64_t chunk_bytes,
                     const Sender<IndexEvent>& progress) {
    return index_from(source, separator, chunk_bytes, progress, Resume{});
}

RowIndex grow_index(const FileSource& source, uint8_t separator, const RowIndex& previous,
                    uint64_t chunk_bytes) {
    // Nobody reads the progress, but a receiver is kept: a send that fails means "stop".
    auto [sender, unread] = make_channel<IndexEvent>();
    // Row 0 may begin with a byte-order mark, which only a fresh scan skips.
    if (previous.row_count() < 2 || source.current_len() < previous.data_end())
        return build_index(source, separator, chunk_bytes, sender);
    const uint64_t keep = previous.row_count() - 1;
    return index_from(source, separator, chunk_bytes, sender,
                      Resume{&previous, keep, previous.row_start(keep)});
}

RowIndex build_index_quiet(const FileSource& source, uint8_t separator) {
    // Nobody reads the progress, but a receiver is kept: a send that fails means "stop".
    auto [sender, unread] = make_channel<IndexEvent>();
    return build_index(source, separator, INDEX_CHUNK_BYTES, sender);
}

Receiver<IndexEvent> spawn_indexer(std::shared_ptr<const FileSource> source, uint8_t separator,
                                   uint64_t chunk_bytes) {
    auto [sender, receiver] = make_channel<IndexEvent>();
    spawn_detached(
        [source = std::move(source), separator, chunk_bytes, sender = std::move(sender)] {
            run_job_within_memory("indexer le fichier", sender, [&] {
                auto index = std::make_shared<const RowIndex>(
                    build_index(*source, separator, chunk_bytes, sender));
                sender.send(IndexEvent{IndexEvent::Done{std::move(index)}});
            });
        });
    return std::move(receiver);
}

Receiver<IndexEvent> spawn_default_indexer(std::shared_ptr<const FileSource> source,
                                           uint8_t separator) {
    return spawn_indexer(std::move(source), separator, INDEX_CHUNK_BYTES);
}

RowIndex read_preview(const FileSource& source, uint8_t separator, uint64_t max_rows) {
    const uint64_t a = source.mapped_len();
    if (max_rows == 0 || a == 0)
        return {};
    const uint64_t n = std::min(a, PREVIEW_SAMPLE_BYTES);
    std::vector<uint8_t> buffer(n);
    if (!source.read_exact_at(0, buffer))
        return {};

    const bool bom = n >= 3 && buffer[0] == 0xEF && buffer[1] == 0xBB && buffer[2] == 0xBF;
    const uint64_t begin = bom ? 3 : 0;
    std::vector<uint64_t> starts = {0};
    ScanState state = ScanState::FieldStart;
    const BlockReader reader(separator, a);
    reader.for_each_block(
        buffer.data() + begin, static_cast<size_t>(n - begin), begin,
        [&](const BlockMasks& m, unsigned last, uint64_t at) {
            uint64_t rows = step(m, last, state);
            while (rows && starts.size() < max_rows + 1) {
                starts.push_back(at + static_cast<uint64_t>(std::countr_zero(rows)) + 1);
                rows &= rows - 1;
            }
            return starts.size() < max_rows + 1;
        });
    uint64_t data_end = a;
    if (starts.size() == max_rows + 1) {
        data_end = starts.back();
        starts.pop_back();
    } else if (a > PREVIEW_SAMPLE_BYTES) {
        // The sample is only the head of the file: its last row may be cut.
        data_end = starts.back();
        starts.pop_back();
    }
    return RowIndex::from_starts(starts, data_end);
}

}  // namespace ostrany
