// Reading rows back from the file and splitting them into fields. Nothing is cached: every
// call reads the row's bytes again through the file source.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/file_source.h"
#include "engine/indexer.h"

namespace ostrany {

// A row longer than this is read cut to its first MAX_ROW_BYTES: an unclosed quote can make
// the rest of a huge file one row, and no reader may copy all of it.
inline constexpr uint64_t MAX_ROW_BYTES = 64 * 1024 * 1024;

struct Row {
    std::vector<std::string> fields;
    uint64_t row = 0;
};

std::vector<Row> read_row_range(const FileSource& source, const RowIndex& index, uint64_t start,
                                uint64_t end, uint8_t separator, bool latin1);
std::vector<Row> row_page(const FileSource& source, const RowIndex& index, uint64_t start,
                          uint64_t n, uint8_t separator, bool latin1);
std::optional<std::string> field_at(const FileSource& source, const RowIndex& index, uint64_t row,
                                    uint8_t separator, size_t column, bool latin1);
std::string line_text(const FileSource& source, const RowIndex& index, uint64_t row, bool latin1);

inline constexpr uint8_t FIELD_QUOTE = '"';

// The field splitting state machine over one prepared row, by the same rule as the row index:
// a quote opens a quoted field only as the field's first byte; inside, "" is a literal quote and
// another quote closes it, the bytes after it up to the separator staying in the field; a quote
// anywhere else is an ordinary byte. on_field(raw bytes) is called for each field in order and
// returns false to stop early; the bytes are valid until the next call (a quoted field is built
// in `scratch`, an unquoted one is a view of `bytes`). Returns where the field after the last
// one seen starts: past bytes.size() when every field was seen.
template <class OnField>
size_t for_each_field(std::span<const uint8_t> bytes, uint8_t separator, std::string& scratch,
                      OnField&& on_field) {
    // A quote is never a separator: the quoting rule comes first.
    const bool splits = separator != FIELD_QUOTE;
    const size_t n = bytes.size();
    const uint8_t* p = bytes.data();
    const auto* chars = reinterpret_cast<const char*>(p);
    size_t i = 0;
    while (true) {
        const size_t start = i;
        const bool quoted = i < n && p[i] == FIELD_QUOTE;
        if (quoted) {
            scratch.clear();
            ++i;
            while (true) {
                size_t run = i;
                while (run < n && p[run] != FIELD_QUOTE)
                    ++run;
                scratch.append(chars + i, run - i);
                i = run;
                if (i + 1 < n && p[i + 1] == FIELD_QUOTE) {
                    scratch.push_back('"');
                    i += 2;
                    continue;
                }
                i = std::min(n, i + 1);  // past the closing quote, if any
                break;
            }
        }
        // The unquoted rest of the field, quotes included, up to the separator.
        size_t run = i;
        while (run < n && !(splits && p[run] == separator))
            ++run;
        std::string_view field(chars + start, run - start);
        if (quoted) {
            scratch.append(chars + i, run - i);
            field = scratch;
        }
        if (run >= n) {
            on_field(field);
            return n + 1;
        }
        if (!on_field(field))
            return run + 1;
        i = run + 1;
    }
}

// The number of fields of a prepared row, without splitting it.
size_t count_fields(std::span<const uint8_t> bytes, uint8_t separator);

std::vector<std::string> split_fields(std::span<const uint8_t> bytes, uint8_t separator,
                                      bool latin1);
// split_fields into `fields`, reusing its strings' storage.
void split_fields_into(std::span<const uint8_t> bytes, uint8_t separator, bool latin1,
                       std::vector<std::string>& fields);
// Fields [first, end) only, decoded into fields[first, end), each from at most its first
// `field_bytes` bytes: `fields` is cut to min(field count, end) and the fields before `first` are
// left empty. Returns the field count.
size_t split_field_range_into(std::span<const uint8_t> bytes, uint8_t separator, bool latin1,
                              size_t first, size_t end, std::vector<std::string>& fields,
                              size_t field_bytes = SIZE_MAX);
std::vector<std::string> split_text_fields(std::string_view text, char32_t separator);

// Field `column` of a prepared row, unquoted but not decoded, into `raw` (cleared first).
// False when the row has fewer fields.
bool extract_field(std::span<const uint8_t> bytes, uint8_t separator, size_t column,
                   std::string& raw);

std::span<const uint8_t> trim_line_end(std::span<const uint8_t> bytes);
std::span<const uint8_t> strip_bom(uint64_t row, std::span<const uint8_t> bytes);

// True when the row is longer than MAX_ROW_BYTES, so that readers see it cut.
bool row_exceeds_cap(const RowIndex& index, uint64_t row);

// The file's pages a job is done with are let go of (FileSource::release_range) in pieces of
// up to this many bytes: every release interrupts each processor running one of the process's
// threads, which costs more than the reading itself when done per small batch.
inline constexpr uint64_t RELEASE_PIECE_BYTES = uint64_t{64} << 20;

// The whole mapping let go of, in pieces released in parallel: for a job that read rows here
// and there, too few at a time to let go of as it went.
void release_file_pages(const FileSource& source);

// Byte ranges of the file one thread read one after the other, at most `max_gap` apart, let
// go of together once they span RELEASE_PIECE_BYTES.
class PendingRelease {
  public:
    explicit PendingRelease(uint64_t max_gap = 0) : max_gap_(max_gap) {}

    void add(const FileSource& source, uint64_t start, uint64_t end);
    void flush(const FileSource& source);

  private:
    uint64_t max_gap_;
    uint64_t start_ = 0;
    uint64_t end_ = 0;
};

// The bytes of rows [first, end) that a parallel job is done with, let go of in pieces of
// RELEASE_PIECE_BYTES as each piece is finished whole, whatever order its rows end in.
class FinishedRows {
  public:
    FinishedRows(const FileSource& source, const RowIndex& index, uint64_t first, uint64_t end,
                 uint64_t piece_bytes = RELEASE_PIECE_BYTES);
    // Rows [first, end) of the job's are done; safe from any thread.
    void finish(uint64_t first, uint64_t end) const;

  private:
    void finish_bytes(uint64_t start, uint64_t end) const;

    const FileSource& source_;
    const RowIndex& index_;
    uint64_t start_ = 0;  // the job's bytes
    uint64_t end_ = 0;
    uint64_t piece_bytes_;
    std::unique_ptr<std::atomic<uint64_t>[]> done_;  // finished bytes of each piece
};

// The bytes of one row, line end and (on row 0) byte-order mark removed, read into `buffer`.
// A row that cannot be read, or that lies past the row count, gives empty bytes. A job reading
// rows one at a time may pass the file's length it read once (`readable`): rows inside it are
// copied without asking for the length again, a system call a row.
std::span<const uint8_t> read_prepared_row(const FileSource& source, const RowIndex& index,
                                           uint64_t row, std::vector<uint8_t>& buffer,
                                           uint64_t readable = 0);
// As read_prepared_row, but a row that cannot be read gives its error.
std::expected<std::span<const uint8_t>, ReadError> try_read_prepared_row(
    const FileSource& source, const RowIndex& index, uint64_t row, std::vector<uint8_t>& buffer,
    uint64_t readable = 0);

// For the jobs: calls fn(row, prepared bytes) for every row of [first, last) below the row
// count, in order. Neighbouring rows are read together in one copy of up to a few MiB, so
// that millions of rows cost thousands of reads, not millions.
class RowBatchReader {
  public:
    static constexpr uint64_t BATCH_BYTES = 2 * 1024 * 1024;

    template <class Fn>
    void for_each(const FileSource& source, const RowIndex& index, uint64_t first, uint64_t last,
                  Fn&& fn) {
        (void)visit(source, index, first, last, fn, false);
    }

    // As for_each, but stops at the first row that cannot be read and gives its error.
    template <class Fn>
    std::expected<void, ReadError> try_for_each(const FileSource& source, const RowIndex& index,
                                                uint64_t first, uint64_t last, Fn&& fn) {
        return visit(source, index, first, last, fn, true);
    }

  private:
    // An unreadable row gives empty bytes, or with `stop_on_error` ends the visit.
    template <class Fn>
    std::expected<void, ReadError> visit(const FileSource& source, const RowIndex& index,
                                         uint64_t first, uint64_t last, Fn& fn,
                                         bool stop_on_error) {
        last = std::min(last, index.row_count());
        uint64_t row = first;
        while (row < last) {
            const uint64_t batch_start = index.row_start(row);
            uint64_t batch_end_row = row + 1;
            while (batch_end_row < last &&
                   index.row_span(batch_end_row).second - batch_start <= BATCH_BYTES) {
                ++batch_end_row;
            }
            const uint64_t batch_end = index.row_span(batch_end_row - 1).second;
            if (batch_end_row - row == 1 || !read_batch(source, batch_start, batch_end)) {
                // One long row, or a batch that could not be read: row by row.
                for (; row < batch_end_row; ++row) {
                    auto bytes = try_read_prepared_row(source, index, row, buffer_);
                    if (!bytes && stop_on_error)
                        return std::unexpected(std::move(bytes.error()));
                    fn(row, bytes.value_or(std::span<const uint8_t>()));
                }
                continue;
            }
            for (; row < batch_end_row; ++row) {
                const auto [s, e] = index.row_span(row);
                std::span<const uint8_t> bytes(buffer_.data() + (s - batch_start), e - s);
                fn(row, strip_bom(row, trim_line_end(bytes)));
            }
        }
        return {};
    }

    bool read_batch(const FileSource& source, uint64_t start, uint64_t end);
    std::vector<uint8_t> buffer_;
};

}  // namespace ostrany
