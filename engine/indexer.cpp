#include "engine/indexer.h"

#include <emmintrin.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>

namespace ostrany {

namespace {

// Chunks are read slice by slice into one buffer per worker: a slice that fits in L2 scans at
// twice the speed of a whole chunk, and a reused buffer costs no page faults.
constexpr size_t SCAN_SLICE_BYTES = 1024 * 1024;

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

// Walks the line feeds of `bytes` (which begin at absolute offset `base`), carrying the quote
// parity in `odd`. Calls on_line_end(next_start, odd_quotes_through_it); stops when it returns
// false. Returns the number of quotes seen.
template <class OnLineEnd>
uint64_t scan_line_ends(const uint8_t* bytes, size_t len, uint64_t base, bool& odd,
                        OnLineEnd&& on_line_end) {
    const __m128i lf = _mm_set1_epi8('\n');
    const __m128i quote = _mm_set1_epi8('"');
    uint64_t quotes = 0;
    uint64_t carry = odd ? ~0ull : 0;
    alignas(16) uint8_t tail[64];
    for (size_t pos = 0; pos < len; pos += 64) {
        const uint8_t* block = bytes + pos;
        const size_t n = std::min<size_t>(64, len - pos);
        if (n < 64) {
            std::memset(tail, 0, sizeof tail);
            std::memcpy(tail, block, n);
            block = tail;
        }
        const uint64_t q = byte_mask(block, quote);
        uint64_t lines = byte_mask(block, lf);
        quotes += static_cast<uint64_t>(std::popcount(q));
        const uint64_t parity = prefix_xor(q) ^ carry;
        while (lines) {
            const int bit = std::countr_zero(lines);
            lines &= lines - 1;
            if (!on_line_end(base + pos + static_cast<uint64_t>(bit) + 1, (parity >> bit) & 1)) {
                odd = (parity >> bit) & 1;
                return quotes;
            }
        }
        carry = (parity >> 63) ? ~0ull : 0;
    }
    odd = carry != 0;
    return quotes;
}

struct ChunkResult {
    ChunkScan scan;
    bool readable = true;
};

uint8_t* worker_slice_buffer() {
    thread_local std::unique_ptr<uint8_t[]> buffer(new uint8_t[SCAN_SLICE_BYTES]);
    return buffer.get();
}

ChunkResult scan_chunk(const FileSource& source, uint64_t start, uint64_t end) {
    ChunkResult result;
    auto& line_ends = result.scan.line_ends;
    line_ends.reserve(static_cast<size_t>((end - start) / 48 + 1));
    uint8_t* buffer = worker_slice_buffer();
    bool odd = false;
    for (uint64_t at = start; at < end; at += SCAN_SLICE_BYTES) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(SCAN_SLICE_BYTES, end - at));
        if (!source.read_exact_at(at, {buffer, n})) {
            result.readable = false;
            return result;
        }
        result.scan.quotes += scan_line_ends(buffer, n, at, odd, [&](uint64_t next, bool o) {
            line_ends.push_back(LineEnd{next | (o ? LineEnd::ODD_BIT : 0)});
            return true;
        });
    }
    return result;
}

}  // namespace

uint64_t row_of_offset(const RowIndex& index, uint64_t offset) {
    if (index.starts.empty())
        return 0;
    const auto it = std::upper_bound(index.starts.begin(), index.starts.end(), offset);
    return it == index.starts.begin() ? 0 : static_cast<uint64_t>(it - index.starts.begin()) - 1;
}

RowIndex build_index(const FileSource& source, uint64_t chunk_bytes,
                     const Sender<IndexEvent>& progress) {
    RowIndex index;
    const uint64_t total = source.current_len();
    if (total == 0)
        return index;
    const uint64_t c = std::max<uint64_t>(chunk_bytes, 1);
    const size_t chunk_count = static_cast<size_t>((total + c - 1) / c);

    // Pass 1: line ends and quote counts of every chunk.
    std::vector<ChunkResult> chunks(chunk_count);
    std::atomic<uint64_t> processed{0};
    tbb::parallel_for(size_t{0}, chunk_count, [&](size_t k) {
        const uint64_t start = k * c;
        const uint64_t end = std::min(total, start + c);
        chunks[k] = scan_chunk(source, start, end);
        if (!chunks[k].readable)
            return;
        const uint64_t done = processed.fetch_add(end - start) + (end - start);
        progress.send(IndexEvent{IndexEvent::Progress{done, total}});
    });

    // The index stops before the first chunk that could not be read.
    size_t usable = 0;
    while (usable < chunk_count && chunks[usable].readable)
        ++usable;
    const uint64_t data_end = usable == chunk_count ? total : usable * c;

    // Starting parity of each chunk: a running xor of the quote parities before it.
    std::vector<bool> start_odd(usable);
    bool odd = false;
    for (size_t k = 0; k < usable; ++k) {
        start_odd[k] = odd;
        odd ^= (chunks[k].scan.quotes & 1) != 0;
    }

    // Pass 2: keep the line ends at even parity from the file's start, compacted in place.
    std::vector<size_t> kept(usable);
    tbb::parallel_for(size_t{0}, usable, [&](size_t k) {
        auto& ends = chunks[k].scan.line_ends;
        size_t n = 0;
        for (const LineEnd e : ends) {
            if (e.odd_quotes() == start_odd[k] && e.next_start() < data_end) {
                ends[n++].packed = e.next_start();
            }
        }
        kept[k] = n;
    });

    std::vector<size_t> offset(usable + 1, 1);
    for (size_t k = 0; k < usable; ++k)
        offset[k + 1] = offset[k] + kept[k];
    index.starts.resize(usable == 0 ? 1 : offset[usable]);
    index.starts[0] = 0;
    tbb::parallel_for(size_t{0}, usable, [&](size_t k) {
        auto& ends = chunks[k].scan.line_ends;
        std::memcpy(index.starts.data() + offset[k], ends.data(), kept[k] * sizeof(uint64_t));
        std::vector<LineEnd>().swap(ends);
    });
    index.data_end = data_end;
    if (data_end == 0)
        index.starts.clear();
    return index;
}

RowIndex build_index_quiet(const FileSource& source) {
    auto [sender, receiver] = make_channel<IndexEvent>();
    // Nobody reads the progress: drop the receiver so that sends are discarded at once.
    { Receiver<IndexEvent> dropped = std::move(receiver); }
    return build_index(source, INDEX_CHUNK_BYTES, sender);
}

Receiver<IndexEvent> spawn_indexer(std::shared_ptr<const FileSource> source, uint64_t chunk_bytes) {
    auto [sender, receiver] = make_channel<IndexEvent>();
    spawn_detached([source = std::move(source), chunk_bytes, sender = std::move(sender)] {
        auto index = std::make_shared<const RowIndex>(build_index(*source, chunk_bytes, sender));
        sender.send(IndexEvent{IndexEvent::Done{std::move(index)}});
    });
    return std::move(receiver);
}

Receiver<IndexEvent> spawn_default_indexer(std::shared_ptr<const FileSource> source) {
    return spawn_indexer(std::move(source), INDEX_CHUNK_BYTES);
}

RowIndex read_preview(const FileSource& source, uint64_t max_rows) {
    RowIndex index;
    const uint64_t a = source.mapped_len();
    if (max_rows == 0 || a == 0)
        return index;
    const uint64_t n = std::min(a, PREVIEW_SAMPLE_BYTES);
    std::vector<uint8_t> buffer(n);
    if (!source.read_exact_at(0, buffer))
        return index;

    index.starts.push_back(0);
    bool odd = false;
    scan_line_ends(buffer.data(), buffer.size(), 0, odd, [&](uint64_t next, bool o) {
        if (!o && next < a)
            index.starts.push_back(next);
        return index.starts.size() < max_rows + 1;
    });
    if (index.starts.size() == max_rows + 1) {
        index.data_end = index.starts.back();
        index.starts.pop_back();
    } else if (a > PREVIEW_SAMPLE_BYTES) {
        // The sample is only the head of the file: its last row may be cut.
        index.data_end = index.starts.size() > 1 ? index.starts.back() : 0;
        index.starts.pop_back();
    } else {
        index.data_end = a;
    }
    return index;
}

}  // namespace ostrany
