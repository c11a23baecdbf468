/*
 * Works in two stages. The first takes a byte sample in memory: it cuts lines, scores the
 * candidate separators over them, then compares the first two lines to decide on a header, while
 * the encoding is judged from the sample as a whole. The second reads rows through the index, puts
 * their values into classes, tallies the classes per column and lets the tally name the column's
 * kind. The lines and fields of the first stage are views into the sample's bytes, so those bytes
 * must outlive them.
 */
#include "engine/dialect.h"

#include <tbb/blocked_range.h>
#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>

#include "engine/logs.h"
#include "engine/number.h"
#include "engine/rows.h"
#include "engine/text.h"

namespace ostrany {

namespace {

// '\r' matters here: first_lines cuts at '\n' only, so the last field of a CRLF line still ends in
// '\r' when looks_numeric trims it.
bool is_blank_byte(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

// Digits and the signs and point of a number, around optional ASCII white space.
bool looks_numeric(std::string_view field) {
    while (!field.empty() && is_blank_byte(field.front()))
        field.remove_prefix(1);
    while (!field.empty() && is_blank_byte(field.back()))
        field.remove_suffix(1);
    // Only the characters are checked, not their order: "-" and "2024-01-05" pass, "1e5" does not.
    // The emptiness test is needed because all_of accepts an empty range.
    return !field.empty() && std::all_of(field.begin(), field.end(), [](char c) {
        return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    });
}

size_t numeric_fields(std::string_view line, uint8_t separator) {
    const auto fields = split_on_byte(line, separator);
    return static_cast<size_t>(std::count_if(fields.begin(), fields.end(), looks_numeric));
}

constexpr std::string_view BOOL_WORDS[] = {"yes",  "no",    "oui",  "non",
                                           "true", "false", "vrai", "faux"};

bool is_bool_word(std::string_view value) {
    if (value.size() < 2 || value.size() > 5)  // the words' lengths: most values stop here
        return false;
    return std::any_of(std::begin(BOOL_WORDS), std::end(BOOL_WORDS),
                       [&](std::string_view word) { return ascii_iequals(value, word); });
}

}  // namespace

bool sample_is_latin1(std::span<const uint8_t> sample) {
    const size_t valid = valid_utf8_prefix(sample);
    if (valid == sample.size())
        return false;
    // Forgiven: a valid lead byte and valid continuation bytes that the sample's end cuts off,
    // which is what decodes as one single replacement character up to the end.
    const auto rest = sample.subspan(valid);
    // rest is not empty here, so rest[0] exists. A UTF-8 character has at most 4 bytes, so a cut
    // one leaves at most 3.
    if (rest.size() > 3 || rest[0] < 0xC2 || rest[0] > 0xF4)
        return true;
    // A sample ending in E2 82 decodes to one replacement character and stays UTF-8; one ending in
    // E2 41 also yields an 'A' and is taken for Latin-1.
    return decode_utf8_lossy(rest) != "\xEF\xBF\xBD";
}

std::vector<std::string_view> first_lines(std::span<const uint8_t> sample, size_t n) {
    std::vector<std::string_view> lines;
    const std::string_view text = as_chars(sample);
    size_t start = 0;
    while (lines.size() < n) {
        const size_t end = text.find('\n', start);
        if (end == std::string_view::npos) {
            // start may equal the text's size, after a final line feed: substr then gives an empty
            // piece, which non_empty_lines drops. This piece may also be a line cut by the
            // sample's end.
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

std::vector<std::string_view> non_empty_lines(const std::vector<std::string_view>& lines) {
    std::vector<std::string_view> kept;
    std::copy_if(lines.begin(), lines.end(), std::back_inserter(kept),
                 [](std::string_view line) { return !line.empty(); });
    return kept;
}

std::vector<size_t> separator_counts(const std::vector<std::string_view>& lines, uint8_t byte) {
    std::vector<size_t> counts;
    counts.reserve(lines.size());
    for (std::string_view line : lines)
        counts.push_back(static_cast<size_t>(std::count(line.begin(), line.end(), char(byte))));
    return counts;
}

// Rewards a byte that occurs equally often in many lines: counts {3, 3, 3, 1, 0} score max(3 x 3,
// 1 x 1) = 9. No occurrence at all scores 0.
size_t separator_score(const std::vector<size_t>& counts) {
    size_t score = 0;
    for (size_t c : counts) {
        if (c != 0)
            score = std::max(score,
                             c * static_cast<size_t>(std::count(counts.begin(), counts.end(), c)));
    }
    return score;
}

uint8_t best_separator(const std::vector<std::string_view>& lines) {
    uint8_t best = SEPARATOR_CANDIDATES[0];
    size_t best_score = separator_score(separator_counts(lines, best));
    for (size_t k = 1; k < std::size(SEPARATOR_CANDIDATES); ++k) {
        const size_t score = separator_score(separator_counts(lines, SEPARATOR_CANDIDATES[k]));
        // With >=, a later candidate wins a tie. If no candidate occurs in the lines, the scores
        // are all 0 and the last one, '|', is kept: every line is then a single field.
        if (score >= best_score) {
            best = SEPARATOR_CANDIDATES[k];
            best_score = score;
        }
    }
    return best;
}

// n occurrences give n + 1 fields, so the result is never empty: "a,,b," gives "a", "", "b" and
// "".
std::vector<std::string_view> split_on_byte(std::string_view line, uint8_t byte) {
    std::vector<std::string_view> fields;
    size_t start = 0;
    while (true) {
        const size_t end = line.find(static_cast<char>(byte), start);
        if (end == std::string_view::npos) {
            fields.push_back(line.substr(start));
            return fields;
        }
        fields.push_back(line.substr(start, end - start));
        start = end + 1;
    }
}

bool detect_header(const std::vector<std::string_view>& lines, uint8_t separator) {
    if (lines.empty())
        return false;
    if (lines.size() == 1)
        return true;
    // Lines of different widths settle it before any content is looked at.
    if (split_on_byte(lines[0], separator).size() != split_on_byte(lines[1], separator).size())
        return true;
    // Strictly more: "name,qty" over "bolt,12" is 0 against 1, a header; "1,2" over "3,4" is 2
    // against 2, not one. Two lines of plain words also tie, and give no header.
    return numeric_fields(lines[1], separator) > numeric_fields(lines[0], separator);
}

Dialect sniff_dialect(std::span<const uint8_t> sample) {
    const auto lines = non_empty_lines(first_lines(sample, SNIFF_LINES));
    Dialect dialect;
    dialect.latin1 = sample_is_latin1(sample);
    // Leaves the default ',' and no header, with the encoding already set. Going on would make
    // best_separator settle on '|', since every score would be 0.
    if (lines.empty())
        return dialect;
    dialect.separator = best_separator(lines);
    dialect.has_header = detect_header(lines, dialect.separator);
    return dialect;
}

namespace {

// What one sampled value looks like.
enum class ValueClass { Blank, Number, Bool, Date, Other };

// The first matching test wins, so a value that both is_number and parse_timestamp accept counts
// as a number.
ValueClass classify(std::string_view field) {
    const std::string_view value = trim_unicode_white_space(field);
    if (value.empty())
        return ValueClass::Blank;
    if (is_number(value))
        return ValueClass::Number;
    if (is_bool_word(value))
        return ValueClass::Bool;
    if (parse_timestamp(value))
        return ValueClass::Date;
    return ValueClass::Other;
}

// What the sampled values of one column look like.
struct KindTally {
    // Non-blank values only. Each adds to at most one of the other three counters;
    // ValueClass::Other raises this one alone, and so weighs against every kind.
    size_t counted = 0;
    size_t numbers = 0;
    size_t dates = 0;
    size_t bools = 0;

    void add(ValueClass value) {
        if (value == ValueClass::Blank)
            return;
        ++counted;
        numbers += value == ValueClass::Number ? 1u : 0u;
        bools += value == ValueClass::Bool ? 1u : 0u;
        dates += value == ValueClass::Date ? 1u : 0u;
    }

    KindTally& operator+=(const KindTally& other) {
        counted += other.counted;
        numbers += other.numbers;
        dates += other.dates;
        bools += other.bools;
        return *this;
    }

    ColumnKind kind() const {
        if (counted == 0)
            return ColumnKind::Text;
        // Nine tenths of the counted values, rounded up: 10 values need 9, 11 need 10, and fewer
        // than 10 must all agree. As this is more than half, two kinds cannot both reach it, and
        // the order of the tests does not change the result.
        const size_t needed = (9 * counted + 9) / 10;
        if (numbers >= needed)
            return ColumnKind::Number;
        if (dates >= needed)
            return ColumnKind::Date;
        if (bools >= needed)
            return ColumnKind::Bool;
        return ColumnKind::Text;
    }
};

// first_row must not exceed the row count, or the unsigned subtraction wraps; both callers return
// early in that case. Taking the minimum of the difference also keeps the sum within the row
// count.
uint64_t kind_sample_end(const RowIndex& index, uint64_t first_row) {
    return first_row + std::min(index.row_count() - first_row, KIND_SAMPLE_ROWS);
}

}  // namespace

ColumnKind infer_column_kind(const FileSource& source, const RowIndex& index, uint8_t separator,
                             size_t column, uint64_t first_row, bool latin1) {
    if (first_row >= index.row_count())
        return ColumnKind::Text;
    KindTally tally;
    for (uint64_t row = first_row; row < kind_sample_end(index, first_row); ++row) {
        // A row that gives no field here is left out of the tally, like a blank value.
        if (const auto field = field_at(source, index, row, separator, column, latin1))
            tally.add(classify(*field));
    }
    return tally.kind();
}

std::vector<ColumnKind> infer_column_kinds(const FileSource& source, const RowIndex& index,
                                           uint8_t separator, uint64_t first_row, bool latin1,
                                           uint64_t row_head_bytes) {
    std::vector<ColumnKind> kinds;
    if (first_row >= index.row_count())
        return kinds;
    // A wide file's sample is millions of fields, read while the user waits for a frame:
    // groups of rows are tallied in parallel, then added up.
    struct Part {
        std::vector<KindTally> tallies;
        std::vector<uint8_t> buffer;
        std::string scratch;
        std::string decoded;
    };
    tbb::enumerable_thread_specific<Part> parts;
    // Isolated: the user-interface thread waiting here must not pick up another job's work.
    tbb::this_task_arena::isolate([&] {
        // The grain of 1 lets the range be split down to single rows, which may be very wide.
        tbb::parallel_for(
            tbb::blocked_range<uint64_t>(first_row, kind_sample_end(index, first_row), 1),
            [&](const tbb::blocked_range<uint64_t>& rows) {
                // Each thread fills its own Part, so the tallies need no lock and the buffers are
                // reused from row to row.
                Part& part = parts.local();
                for (uint64_t row = rows.begin(); row < rows.end(); ++row) {
                    const auto [start, end] = index.row_span(row);
                    // A row of exactly row_head_bytes is read whole.
                    const bool cut = end - start > row_head_bytes;
                    std::span<const uint8_t> bytes;
                    if (!cut) {
                        bytes = read_prepared_row(source, index, row, part.buffer);
                    } else {
                        part.buffer.resize(static_cast<size_t>(row_head_bytes));
                        // If the read fails, bytes stays empty and this row adds no value to any
                        // tally.
                        if (source.read_into(start, part.buffer))
                            bytes = strip_bom(row, part.buffer);
                    }
                    // A field is counted once the next one starts: the last one of a cut row
                    // is not whole.
                    size_t k = 0;
                    ValueClass last = ValueClass::Blank;
                    // k is the number of fields started so far, so it must be at least 1 here and
                    // the last field's tally is at k - 1. Blank fields grow the vector too, which
                    // gives a column of blanks its entry, and so the kind Text.
                    const auto count_last = [&] {
                        if (part.tallies.size() < k)
                            part.tallies.resize(k);
                        part.tallies[k - 1].add(last);
                    };
                    // With a row cut to "a,12,3", "a" is counted when "12" starts and "12" when
                    // "3" starts; "3" is never counted, as it might be the beginning of "35".
                    for_each_field(bytes, separator, part.scratch, [&](std::string_view field) {
                        if (k > 0)
                            count_last();
                        // ASCII reads the same in either encoding: only other fields are decoded.
                        const bool ascii = std::all_of(field.begin(), field.end(), [](char c) {
                            return static_cast<uint8_t>(c) < 0x80;
                        });
                        if (!ascii) {
                            part.decoded.clear();
                            append_decoded(part.decoded, as_bytes(field), latin1);
                            // The view now points into part.decoded, which the next non-ASCII
                            // field overwrites. Only the class is carried over to the next call,
                            // never the view.
                            field = part.decoded;
                        }
                        last = classify(field);
                        ++k;
                        return true;
                    });
                    if (!cut)
                        count_last();  // every row has a field, if only an empty one
                }
            });
    });
    std::vector<KindTally> tallies;
    // parallel_for has returned, so no thread still writes to a Part. Their tallies differ in
    // length when threads met rows of different widths; a missing entry counts as zeros. Sums do
    // not depend on how the rows were shared out.
    for (const Part& part : parts) {
        if (tallies.size() < part.tallies.size())
            tallies.resize(part.tallies.size());
        for (size_t k = 0; k < part.tallies.size(); ++k)
            tallies[k] += part.tallies[k];
    }
    kinds.reserve(tallies.size());
    for (const KindTally& tally : tallies)
        kinds.push_back(tally.kind());
    return kinds;
}

}  // namespace ostrany
