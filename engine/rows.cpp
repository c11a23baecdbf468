#include "engine/rows.h"

#include "engine/text.h"

namespace ostrany {

namespace {

constexpr uint8_t QUOTE = '"';

// The field splitting state machine over one prepared row, by the same rule as the row index:
// a quote opens a quoted field only as the field's first byte; inside, "" is a literal quote and
// another quote closes it, the bytes after it up to the separator staying in the field; a quote
// anywhere else is an ordinary byte. on_field(raw bytes) is called for each field in order and
// returns false to stop early.
template <class OnField>
void for_each_field(std::span<const uint8_t> bytes, uint8_t separator, std::string& field,
                    OnField&& on_field) {
    // A quote is never a separator: the quoting rule comes first.
    const bool splits = separator != QUOTE;
    field.clear();
    const size_t n = bytes.size();
    const uint8_t* p = bytes.data();
    size_t i = 0;
    while (true) {
        if (i < n && p[i] == QUOTE) {
            ++i;
            while (true) {
                size_t run = i;
                while (run < n && p[run] != QUOTE)
                    ++run;
                field.append(reinterpret_cast<const char*>(p + i), run - i);
                i = run;
                if (i + 1 < n && p[i + 1] == QUOTE) {
                    field.push_back('"');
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
        field.append(reinterpret_cast<const char*>(p + i), run - i);
        if (run >= n) {
            on_field(field);
            return;
        }
        if (!on_field(field))
            return;
        field.clear();
        i = run + 1;
    }
}

}  // namespace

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
    return end - start > MAX_ROW_BYTES;
}

std::span<const uint8_t> read_prepared_row(const FileSource& source, const RowIndex& index,
                                           uint64_t row, std::vector<uint8_t>& buffer,
                                           uint64_t readable) {
    if (row >= index.row_count())
        return {};
    const auto [start, end] = index.row_span(row);
    const uint64_t len = std::min(end - start, MAX_ROW_BYTES);
    buffer.resize(len);
    const bool read = start + len <= std::min(readable, source.mapped_len())
                          ? guarded_copy(buffer.data(), source.map_data() + start, len)
                          : source.read_into(start, buffer).has_value();
    if (!read)
        return {};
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
    for_each_field(bytes, separator, raw, [&](const std::string& field) {
        if (count == fields.size())
            fields.emplace_back();
        std::string& out = fields[count++];
        out.clear();
        append_decoded(out, as_bytes(field), latin1);
        return true;
    });
    fields.resize(count);
}

size_t split_field_range_into(std::span<const uint8_t> bytes, uint8_t separator, bool latin1,
                              size_t first, size_t end, std::vector<std::string>& fields) {
    thread_local std::string raw;
    size_t count = 0;
    for_each_field(bytes, separator, raw, [&](const std::string& field) {
        if (count < end) {
            if (count == fields.size())
                fields.emplace_back();
            std::string& out = fields[count];
            out.clear();
            if (count >= first)
                append_decoded(out, as_bytes(field), latin1);
        }
        ++count;
        return true;
    });
    fields.resize(std::min(count, end));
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
    for_each_field(bytes, separator, raw, [&](const std::string&) {
        if (current == column) {
            found = true;
            return false;
        }
        ++current;
        return true;
    });
    return found;
}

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
        const auto bytes = read_prepared_row(source, index, row, buffer);
        rows.push_back(Row{split_fields(bytes, separator, latin1), row});
    }
    return rows;
}

std::vector<Row> row_page(const FileSource& source, const RowIndex& index, uint64_t start,
                          uint64_t n, uint8_t separator, bool latin1) {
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

void release_rows_bytes(const FileSource& source, const RowIndex& index, uint64_t first,
                        uint64_t end) {
    end = std::min(end, index.row_count());
    if (first >= end)
        return;
    const uint64_t start = index.row_start(first);
    source.release_range(start, index.row_span(end - 1).second - start);
}

}  // namespace ostrany
