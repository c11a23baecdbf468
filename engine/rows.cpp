/*
 * Reads single rows out of the source, cuts them into fields, and releases ranges of the source
 * once they are done with. A row's span comes from the index; its bytes are copied into a caller's
 * buffer, capped and trimmed, then split while still raw and decoded field by field. Splitting
 * therefore works on views into that buffer, which must stay untouched until the fields are copied
 * out. For releasing, PendingRelease joins nearby ranges that arrive in order, while FinishedRows
 * counts finished bytes atomically, so ranges may arrive in any order and from several threads.
 */
#include "engine/rows.h"

#include <tbb/parallel_for.h>

#include <cstring>

#include "engine/text.h"

namespace ostrany {

// Takes off at most one line feed and then one carriage return: "a\r\n" becomes "a", but "a\n\n"
// keeps its first line feed. A carriage return at the end goes even without a line feed after it.
std::span<const uint8_t> trim_line_end(std::span<const uint8_t> bytes) {
    if (!bytes.empty() && bytes.back() == '\n')
        bytes = bytes.first(bytes.size() - 1);
    if (!bytes.empty() && bytes.back() == '\r')
        bytes = bytes.first(bytes.size() - 1);
    return bytes;
}

std::span<const uint8_t> strip_bom(uint64_t row, std::span<const uint8_t> bytes) {
    if (row == 0 && bytes.size() >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF) {
        return bytes.subspan(3);
    }
    return bytes;
}

bool row_exceeds_cap(const RowIndex& index, uint64_t row) {
    if (row >= index.row_count())
        return false;
    const auto [start, end] = index.row_span(row);
    // The span includes the line end, so a row counts as too long by its stored bytes, not by its
    // visible text.
    return end - start > MAX_ROW_BYTES;
}

std::span<const uint8_t> read_prepared_row(const FileSource& source, const RowIndex& index,
                                           uint64_t row, std::vector<uint8_t>& buffer,
                                           uint64_t readable) {
    // A failed read looks just like an empty row here; a caller that has to tell them apart uses
    // try_read_prepared_row.
    return try_read_prepared_row(source, index, row, buffer, readable)
        .value_or(std::span<const uint8_t>());
}

std::expected<std::span<const uint8_t>, ReadError> try_read_prepared_row(
    const FileSource& source, const RowIndex& index, uint64_t row, std::vector<uint8_t>& buffer,
    uint64_t readable) {
    if (row >= index.row_count())
        return {};
    const auto [start, end] = index.row_span(row);
    const uint64_t len = std::min(end - start, MAX_ROW_BYTES);
    buffer.resize(len);
    // A copy that faults (the file cut since) is read again through the file, for its error.
    const bool copied = start + len <= std::min(readable, source.mapped_len()) &&
                        guarded_copy(buffer.data(), source.map_data() + start, len);
    if (!copied) {
        if (auto read = source.read_into(start, buffer); !read)
            return std::unexpected(std::move(read.error()));
    }
    // The result points into `buffer` and is valid only until the caller resizes or refills it.
    return strip_bom(row, trim_line_end(buffer));
}

bool RowBatchReader::read_batch(const FileSource& source, uint64_t start, uint64_t end) {
    buffer_.resize(end - start);
    return source.read_into(start, buffer_).has_value();
}

void split_fields_into(std::span<const uint8_t> bytes, uint8_t separator, bool latin1,
                       std::vector<std::string>& fields) {
    thread_local std::string raw;
    size_t count = 0;
    for_each_field(bytes, separator, raw, [&](std::string_view field) {
        if (count == fields.size())
            fields.emplace_back();
        // Strings left from the previous row are cleared rather than replaced, so their memory is
        // used again; the resize at the end drops those a shorter row did not fill.
        std::string& out = fields[count++];
        out.clear();
        append_decoded(out, as_bytes(field), latin1);
        return true;
    });
    fields.resize(count);
}

size_t split_field_range_into(std::span<const uint8_t> bytes, uint8_t separator, bool latin1,
                              size_t first, size_t end, std::vector<std::string>& fields,
                              size_t field_bytes) {
    thread_local std::string raw;
    size_t count = 0;
    const size_t rest = for_each_field(bytes, separator, raw, [&](std::string_view field) {
        if (count == fields.size())
            fields.emplace_back();
        std::string& out = fields[count];
        out.clear();
        // Fields before `first` are kept as empty strings, so that a position in `fields` is still
        // the column number. The cut to field_bytes counts raw bytes, before decoding.
        if (count >= first)
            append_decoded(out, as_bytes(field.substr(0, field_bytes)), latin1);
        return ++count < end;
    });
    // The callback can only stop after it has counted a field, so with an `end` of 0 the count is
    // already 1 and has to be limited here.
    fields.resize(std::min(count, end));
    // Past the last field wanted, the fields are only counted.
    return rest > bytes.size() ? count : count + count_fields(bytes.subspan(rest), separator);
}

// Counts the separators outside quoted fields, plus one, so empty input has one field. In
// a,"b,c",d the stretch before the first quote gives one separator, the quoted part is skipped,
// and the stretch after it gives another: 3 fields. Position 0 is taken as a field's start, so
// `bytes` must begin at one.
size_t count_fields(std::span<const uint8_t> bytes, uint8_t separator) {
    if (separator == FIELD_QUOTE)
        return 1;
    const uint8_t* p = bytes.data();
    const size_t n = bytes.size();
    size_t count = 1;
    size_t i = 0;
    while (i < n) {
        const auto* found = static_cast<const uint8_t*>(std::memchr(p + i, FIELD_QUOTE, n - i));
        const size_t quote = found ? static_cast<size_t>(found - p) : n;
        count += static_cast<size_t>(std::count(p + i, p + quote, separator));
        if (quote == n)
            break;
        i = quote + 1;
        if (quote > 0 && p[quote - 1] != separator)
            continue;   // not a field's first byte: an ordinary byte
        while (true) {  // inside the quoted field: "" is a quote, another quote closes it
            const auto* close = static_cast<const uint8_t*>(std::memchr(p + i, FIELD_QUOTE, n - i));
            // A quote that is never closed takes in the rest of the row, so no further separator
            // counts.
            if (close == nullptr)
                return count;
            i = static_cast<size_t>(close - p) + 1;
            if (i < n && p[i] == FIELD_QUOTE) {
                ++i;
                continue;
            }
            break;
        }
    }
    return count;
}

std::vector<std::string> split_fields(std::span<const uint8_t> bytes, uint8_t separator,
                                      bool latin1) {
    std::vector<std::string> fields;
    split_fields_into(bytes, separator, latin1, fields);
    return fields;
}

bool extract_field(std::span<const uint8_t> bytes, uint8_t separator, size_t column,
                   std::string& raw) {
    size_t current = 0;
    bool found = false;
    thread_local std::string scratch;  // called once per row by the jobs: no allocation each time
    for_each_field(bytes, separator, scratch, [&](std::string_view field) {
        if (current == column) {
            raw.assign(field);
            found = true;
            return false;
        }
        ++current;
        return true;
    });
    // Returning false with an empty `raw` sets a missing column apart from a field that is there
    // but empty.
    if (!found)
        raw.clear();
    return found;
}

// Works on decoded text by code points, so the separator may take several bytes. Field text is
// copied as the original bytes, not encoded again from the code point.
std::vector<std::string> split_text_fields(std::string_view text, char32_t separator) {
    std::vector<std::string> fields;
    std::string field;
    enum class State { FieldStart, Unquoted, Quoted } state = State::FieldStart;
    size_t pos = 0;
    while (pos < text.size()) {
        const size_t at = pos;
        const char32_t c = next_code_point(text, pos);
        if (state == State::Quoted) {
            if (c != U'"') {
                field.append(text.substr(at, pos - at));
            } else if (pos < text.size() && text[pos] == '"') {
                field.push_back('"');
                ++pos;
            } else {
                // Text after a closing quote carries on the same field: "x"y gives xy.
                state = State::Unquoted;
            }
        } else if (c == U'"' && state == State::FieldStart) {
            state = State::Quoted;
        } else if (c == separator && c != U'"') {
            fields.push_back(std::move(field));
            field.clear();
            state = State::FieldStart;
        } else {
            field.append(text.substr(at, pos - at));
            state = State::Unquoted;
        }
    }
    // The last field has no separator after it, so it is added here: empty text gives one empty
    // field, and "a," split at a comma gives two.
    fields.push_back(std::move(field));
    return fields;
}

std::vector<Row> read_row_range(const FileSource& source, const RowIndex& index, uint64_t start,
                                uint64_t end, uint8_t separator, bool latin1) {
    std::vector<Row> rows;
    end = std::min(end, index.row_count());
    if (end <= start)
        return rows;
    rows.reserve(static_cast<size_t>(end - start));
    std::vector<uint8_t> buffer;
    for (uint64_t row = start; row < end; ++row) {
        // One buffer serves all the rows, since split_fields has copied the fields into strings
        // before the next read overwrites it.
        const auto bytes = read_prepared_row(source, index, row, buffer);
        rows.push_back(Row{split_fields(bytes, separator, latin1), row});
    }
    return rows;
}

std::vector<Row> row_page(const FileSource& source, const RowIndex& index, uint64_t start,
                          uint64_t n, uint8_t separator, bool latin1) {
    // Limiting n to the rows left keeps the sum from overflowing: with 100 rows, a start of 95 and
    // a huge n end at 100. A start past the last row gives an empty page.
    const uint64_t end =
        start + std::min(n, index.row_count() - std::min(start, index.row_count()));
    return read_row_range(source, index, start, end, separator, latin1);
}

std::optional<std::string> field_at(const FileSource& source, const RowIndex& index, uint64_t row,
                                    uint8_t separator, size_t column, bool latin1) {
    if (row >= index.row_count())
        return std::nullopt;
    std::vector<uint8_t> buffer;
    const auto bytes = read_prepared_row(source, index, row, buffer);
    std::string raw;
    if (!extract_field(bytes, separator, column, raw))
        return std::nullopt;
    return decode_text(as_bytes(raw), latin1);
}

std::string line_text(const FileSource& source, const RowIndex& index, uint64_t row, bool latin1) {
    std::vector<uint8_t> buffer;
    return decode_text(read_prepared_row(source, index, row, buffer), latin1);
}

void release_file_pages(const FileSource& source) {
    const uint64_t length = source.mapped_len();
    tbb::parallel_for(uint64_t{0}, (length + RELEASE_PIECE_BYTES - 1) / RELEASE_PIECE_BYTES,
                      [&](uint64_t piece) {
                          source.release_range(piece * RELEASE_PIECE_BYTES, RELEASE_PIECE_BYTES);
                      });
}

void PendingRelease::add(const FileSource& source, uint64_t start, uint64_t end) {
    // A range joins the pending one only if it begins at or after its end, within max_gap_, and
    // the whole stays within one piece; the bytes of the gap are then released too. The order test
    // comes first because start - end_ would wrap around otherwise. The last range waits until
    // flush is called.
    if (start < end_ || start - end_ > max_gap_ || end - start_ > RELEASE_PIECE_BYTES)
        flush(source);
    if (start_ == end_)
        start_ = start;
    end_ = end;
}

void PendingRelease::flush(const FileSource& source) {
    source.release_range(start_, end_ - start_);
    start_ = end_ = 0;
}

FinishedRows::FinishedRows(const FileSource& source, const RowIndex& index, uint64_t first,
                           uint64_t end, uint64_t piece_bytes)
    : source_(source), index_(index), piece_bytes_(piece_bytes) {
    end = std::min(end, index.row_count());
    if (first < end) {
        start_ = index.row_start(first);
        end_ = index.row_span(end - 1).second;
    }
    // Pieces lie at multiples of piece_bytes_ from the file's start, and the counters, all zero at
    // first, are indexed by that number. With pieces of 100 and bytes 250 to 430 there are 5
    // counters, of which 2 to 4 are used.
    const uint64_t pieces = end_ == start_ ? 0 : (end_ - 1) / piece_bytes_ + 1;
    done_ = std::make_unique<std::atomic<uint64_t>[]>(pieces);
}

void FinishedRows::finish(uint64_t first, uint64_t end) const {
    end = std::min(end, index_.row_count());
    if (first < end)
        finish_bytes(index_.row_start(first), index_.row_span(end - 1).second);
}

void FinishedRows::finish_bytes(uint64_t start, uint64_t end) const {
    start = std::max(start, start_);
    end = std::min(end, end_);
    for (uint64_t piece = start / piece_bytes_; start < end; ++piece) {
        const uint64_t piece_start = std::max(start_, piece * piece_bytes_);
        const uint64_t piece_end = std::min(end_, (piece + 1) * piece_bytes_);
        const uint64_t part = std::min(end, piece_end) - start;
        // Atomic adds let just one caller see the sum reach the piece's size, and that one
        // releases it. This needs each byte to be reported once. With bytes 250 to 430 and pieces
        // of 100, finishing 280 to 320 adds 20 to piece 2, which is complete at 50, and 20 to
        // piece 3, complete at 100.
        if (done_[piece].fetch_add(part, std::memory_order_relaxed) + part ==
            piece_end - piece_start)
            source_.release_range(piece_start, piece_end - piece_start);
        start += part;
    }
}

}  // namespace ostrany
