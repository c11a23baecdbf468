#include "engine/field_length.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

#include "engine/rows.h"
#include "engine/text.h"

namespace ostrany {

namespace {

// How many bytes at the end of `bytes` may start a UTF-8 character that the next piece
// completes: they wait for it. Decoding cut before any byte that is not a continuation byte
// gives what decoding the whole gives: neither a character nor an invalid sequence spans it.
size_t open_sequence_bytes(std::string_view bytes) {
    for (size_t k = 1; k <= std::min<size_t>(3, bytes.size()); ++k) {
        const auto b = static_cast<uint8_t>(bytes[bytes.size() - k]);
        if ((b & 0xC0) == 0x80)
            continue;
        const size_t length = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
        return length > k ? k : 0;
    }
    return 0;
}

// The decoded length of a field given its raw bytes a piece at a time.
class DecodedLength {
  public:
    explicit DecodedLength(bool latin1) : latin1_(latin1) {}

    void add(std::string_view bytes) {
        pending_.append(bytes);
        decode(pending_.size() - (latin1_ ? 0 : open_sequence_bytes(pending_)));
    }

    uint64_t finish() {
        decode(pending_.size());
        return length_;
    }

  private:
    void decode(size_t n) {
        decoded_.clear();
        append_decoded(decoded_, as_bytes(std::string_view(pending_).substr(0, n)), latin1_);
        length_ += decoded_.size();
        pending_.erase(0, n);
    }

    bool latin1_;
    uint64_t length_ = 0;
    std::string pending_;  // at most a piece and a character
    std::string decoded_;
};

// [start, end) of the row's bytes without its line end and (row 0) byte-order mark, as
// read_prepared_row gives them, reading only their ends. Nothing for a row past the index or
// ends that cannot be read.
std::optional<std::pair<uint64_t, uint64_t>> prepared_span(const FileSource& source,
                                                           const RowIndex& index, uint64_t row) {
    if (row >= index.row_count())
        return std::nullopt;
    auto [start, end] = index.row_span(row);
    std::array<uint8_t, 3> ends{};
    const std::span<uint8_t> tail(ends.data(), std::min<uint64_t>(2, end - start));
    if (!source.read_into(end - tail.size(), tail))
        return std::nullopt;
    end -= tail.size() - trim_line_end(tail).size();
    const std::span<uint8_t> head(ends.data(), std::min<uint64_t>(3, end - start));
    if (!source.read_into(start, head))
        return std::nullopt;
    start += head.size() - strip_bom(row, head).size();
    return std::pair{start, end};
}

// The first `byte` in [first, last), or last.
const uint8_t* find_byte(const uint8_t* first, const uint8_t* last, uint8_t byte) {
    const void* found = std::memchr(first, byte, static_cast<size_t>(last - first));
    return found ? static_cast<const uint8_t*>(found) : last;
}

}  // namespace

std::optional<uint64_t> field_length(const FileSource& source, const RowIndex& index, uint64_t row,
                                     uint8_t separator, size_t column, bool latin1,
                                     const StopCheck& stop, uint64_t piece_bytes) {
    const auto span = prepared_span(source, index, row);
    if (!span)
        return std::nullopt;
    const auto [start, end] = *span;

    // The splitting rule of for_each_field, its state kept from one piece to the next.
    enum class State { FieldStart, Quoted, QuoteInQuoted, Unquoted } state = State::FieldStart;
    const bool splits = separator != FIELD_QUOTE;
    size_t field = 0;
    DecodedLength length(latin1);
    std::vector<uint8_t> piece;
    std::string wanted;  // the piece's bytes of the field measured, unquoted
    PendingRelease release;
    const auto measure = [&]() -> std::optional<uint64_t> {
        for (uint64_t at = start; at < end; at += piece.size()) {
            if (stop.requested())
                return std::nullopt;
            piece.resize(std::min(piece_bytes, end - at));
            if (!source.read_into(at, piece))
                return std::nullopt;
            release.add(source, at, at + piece.size());
            wanted.clear();
            const uint8_t* p = piece.data();
            const uint8_t* const piece_end = p + piece.size();
            const auto take = [&](const uint8_t* first, const uint8_t* last) {
                if (field == column)
                    wanted.append(reinterpret_cast<const char*>(first),
                                  static_cast<size_t>(last - first));
            };
            while (p < piece_end) {
                if (state == State::Quoted) {
                    const uint8_t* quote = find_byte(p, piece_end, FIELD_QUOTE);
                    take(p, quote);
                    p = quote;
                    if (p < piece_end) {
                        state = State::QuoteInQuoted;
                        ++p;
                    }
                    continue;
                }
                if (*p == FIELD_QUOTE &&
                    (state == State::FieldStart || state == State::QuoteInQuoted)) {
                    if (state == State::QuoteInQuoted)
                        take(p, p + 1);  // a doubled quote
                    state = State::Quoted;
                    ++p;
                    continue;
                }
                // Unquoted bytes, after the quoted part if there was one, up to the separator.
                const uint8_t* stop_at = splits ? find_byte(p, piece_end, separator) : piece_end;
                if (stop_at > p) {
                    take(p, stop_at);
                    state = State::Unquoted;
                }
                p = stop_at;
                if (p == piece_end)
                    break;
                ++p;
                if (field++ == column) {
                    length.add(wanted);
                    return length.finish();
                }
                state = State::FieldStart;
            }
            if (field == column)
                length.add(wanted);
        }
        // The row's end ends its last field.
        return field == column ? std::optional(length.finish()) : std::nullopt;
    };
    const std::optional<uint64_t> result = measure();
    release.flush(source);
    return result;
}

std::optional<uint64_t> row_text_length(const FileSource& source, const RowIndex& index,
                                        uint64_t row, bool latin1, const StopCheck& stop,
                                        uint64_t piece_bytes) {
    const auto span = prepared_span(source, index, row);
    if (!span)
        return std::nullopt;
    const auto [start, end] = *span;
    DecodedLength length(latin1);
    std::vector<uint8_t> piece;
    PendingRelease release;
    for (uint64_t at = start; at < end; at += piece.size()) {
        piece.resize(std::min(piece_bytes, end - at));
        if (stop.requested() || !source.read_into(at, piece)) {
            release.flush(source);
            return std::nullopt;
        }
        release.add(source, at, at + piece.size());
        length.add(as_chars(piece));
    }
    release.flush(source);
    return length.finish();
}

std::optional<MeasuredField> measured_field_at(const FileSource& source, const RowIndex& index,
                                               uint64_t row, uint8_t separator, size_t column,
                                               bool latin1, const StopCheck& stop) {
    std::optional<std::string> text = field_at(source, index, row, separator, column, latin1);
    if (!text)
        return std::nullopt;
    uint64_t full_bytes = text->size();
    if (row_exceeds_cap(index, row)) {
        full_bytes =
            field_length(source, index, row, separator, column, latin1, stop).value_or(full_bytes);
    }
    return MeasuredField{std::move(*text), full_bytes};
}

}  // namespace ostrany
