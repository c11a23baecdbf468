// The reading rule of row boundaries, 64 bytes at a time: a byte's state as far as rows go, the
// masks of a block, the step that carries the state over a block, and the three readings of a
// chunk whose start state is not known yet.
#pragma once

#include <emmintrin.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace ostrany {

// Where the scan stands before a byte, as far as rows go. Right after a closing quote counts as
// a field's start: a quote there is a literal one, a separator or line feed ends the field and
// anything else continues it unquoted, just as at a field's first byte.
enum class ScanState : uint8_t { FieldStart = 0, Unquoted = 1, Quoted = 2 };
constexpr size_t STATE_COUNT = 3;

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

// The set bits of x, inline: without a target that has the instruction, std::popcount is a
// library call, too dear once per block.
inline uint64_t set_bits(uint64_t x) {
    x -= (x >> 1) & 0x5555555555555555ull;
    x = (x & 0x3333333333333333ull) + ((x >> 2) & 0x3333333333333333ull);
    x = (x + (x >> 4)) & 0x0f0f0f0f0f0f0f0full;
    return (x * 0x0101010101010101ull) >> 56;
}

// A chunk's rows and end state for each state it may start in.
struct ChunkCounts {
    std::array<uint64_t, STATE_COUNT> rows{};
    std::array<ScanState, STATE_COUNT> end{};
};

// Where the reading from one start state gives, for good, the rows of the guessed one: from
// `byte` on, both find the same row starts. Before it, that reading found `rows` rows and the
// guessed one `guessed_rows`; there it stands in `state`.
struct Agreement {
    uint64_t byte = 0;
    uint64_t rows = 0;
    uint64_t guessed_rows = 0;
    ScanState state = ScanState::FieldStart;
};

// The three start states are followed side by side; two that reach the same state follow the
// same path from there on, so they are merged and the bytes after are scanned once. The rows of
// the guessed start state are handed back block by block; for each start state, the end of the
// last block where its rows differ from those is kept, so that a wrong guess costs only the
// bytes before it: readings soon meet, as where a quote is followed by a separator or a line end.
class StateTracks {
  public:
    StateTracks(ScanState guess, uint64_t start) : guess_(static_cast<size_t>(guess)) {
        for (size_t s = 0; s < STATE_COUNT; ++s) {
            state_[s] = static_cast<ScanState>(s);
            track_of_[s] = static_cast<uint8_t>(s);
            agreed_[s] = Agreement{start, 0, 0, state_[s]};
        }
    }

    // The rows of the block whose bits 0..last end before `end`, from the guessed start state.
    uint64_t step(const BlockMasks& m, unsigned last, uint64_t end) {
        if (count_ == 1) {
            const uint64_t rows = ostrany::step(m, last, state_[0]);
            rows_[0] += set_bits(rows);
            return rows;
        }
        std::array<uint64_t, STATE_COUNT> rows{};
        for (size_t t = 0; t < count_; ++t) {
            rows[t] = ostrany::step(m, last, state_[t]);
            rows_[t] += set_bits(rows[t]);
        }
        const size_t g = track_of_[guess_];
        for (size_t s = 0; s < STATE_COUNT; ++s) {
            const size_t t = track_of_[s];
            if (rows[t] != rows[g])
                agreed_[s] =
                    Agreement{end, rows_[t] + offset_[s], rows_[g] + offset_[guess_], state_[t]};
        }
        merge();
        return rows[g];
    }

    ChunkCounts counts() const {
        ChunkCounts c;
        for (size_t s = 0; s < STATE_COUNT; ++s) {
            c.rows[s] = rows_[track_of_[s]] + offset_[s];
            c.end[s] = state_[track_of_[s]];
        }
        return c;
    }

    const std::array<Agreement, STATE_COUNT>& agreements() const { return agreed_; }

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

    size_t guess_;
    std::array<ScanState, STATE_COUNT> state_{};
    std::array<uint64_t, STATE_COUNT> rows_{};
    size_t count_ = STATE_COUNT;
    std::array<uint8_t, STATE_COUNT> track_of_{};  // start state -> its track
    std::array<uint64_t, STATE_COUNT> offset_{};   // start state's rows beyond its track's
    std::array<Agreement, STATE_COUNT> agreed_{};
};

}  // namespace ostrany
