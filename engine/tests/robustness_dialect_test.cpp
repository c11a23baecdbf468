// Adversarial input against plain references: dialect sniffing and column kinds.
#include "engine/tests/robustness_util.h"

namespace ostrany {
namespace {

using namespace robustness;

// Works out the expected dialect the slow way, straight from the definitions, so that
// sniff_dialect can be compared with it. The separator has to be settled before the header
// question, because the header is decided by splitting the first two lines with it.
Dialect reference_sniff(std::string_view sample) {
    std::vector<std::string_view> lines;
    size_t start = 0;
    // The limit of 20 counts pieces, not kept lines: a sample that opens with 20 line feeds leaves
    // `lines` empty even if text follows.
    for (size_t pieces = 0; pieces < 20; ++pieces) {
        const size_t end = sample.find('\n', start);
        const std::string_view piece = sample.substr(
            start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (!piece.empty())
            lines.push_back(piece);
        if (end == std::string_view::npos)
            break;
        start = end + 1;
    }
    Dialect dialect;
    const auto utf8 = reference_utf8(sample);
    // The whole sample is judged here, not just the lines kept above. A single invalid part is
    // tolerated when it is the last one and merely cut off, since a sample may end in the middle
    // of a character.
    dialect.latin1 = utf8.invalid_parts > 1 || (utf8.invalid_parts == 1 && !utf8.last_part_cut);
    if (lines.empty())
        return dialect;
    size_t best_score = 0;
    for (const char candidate : {',', ';', '\t', '|'}) {
        std::vector<size_t> counts;
        for (auto line : lines)
            counts.push_back(static_cast<size_t>(std::count(line.begin(), line.end(), candidate)));
        // The score is the best product of a nonzero count and the number of lines sharing it.
        // Counts of 2, 2 and 3 give max(2*2, 3*1) = 4, so agreement between lines weighs as much
        // as frequency.
        size_t score = 0;
        for (size_t c : counts) {
            if (c != 0)
                score = std::max(
                    score, c * static_cast<size_t>(std::count(counts.begin(), counts.end(), c)));
        }
        // A tie goes to the later candidate, so the order of the list above matters. When no
        // candidate occurs at all, every score is 0 and '|' is left as the separator.
        if (candidate == ',' || score >= best_score) {
            dialect.separator = static_cast<uint8_t>(candidate);
            best_score = score;
        }
    }
    if (lines.size() == 1) {
        dialect.has_header = true;
        return dialect;
    }
    // A plain split that gives quotes no meaning: a separator between quotes still starts a new
    // field.
    const auto fields_of = [&](std::string_view line) {
        std::vector<std::string> fields(1);
        for (char c : line) {
            if (c == static_cast<char>(dialect.separator))
                fields.emplace_back();
            else
                fields.back() += c;
        }
        return fields;
    };
    // Looks at the characters alone, so "1-2" and "." pass too. The field is taken by value
    // because it is trimmed in place.
    const auto numeric_looking = [](std::string field) {
        const auto blank = [](char c) {
            return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
        };
        while (!field.empty() && blank(field.back()))
            field.pop_back();
        while (!field.empty() && blank(field.front()))
            field.erase(0, 1);
        return !field.empty() && field.find_first_not_of("0123456789+-.") == std::string::npos;
    };
    const auto first = fields_of(lines[0]), second = fields_of(lines[1]);
    if (first.size() != second.size()) {
        dialect.has_header = true;
    } else {
        // The second line must hold strictly more numeric fields. "name,age" over "bob,42" gives 1
        // > 0, a header; "a,b" over "c,d" gives 0 > 0, none.
        dialect.has_header = std::count_if(second.begin(), second.end(), numeric_looking) >
                             std::count_if(first.begin(), first.end(), numeric_looking);
    }
    return dialect;
}

TEST(Robustness, DialectSniffingOnAnySample) {
    Fuzz fuzz(6);
    for (int i = 0; i < 5'000; ++i) {
        // Cycling through the four separators with `i` makes each of them the intended answer of
        // some tables.
        std::string sample =
            fuzz.chance(50) ? fuzz.bytes(60) : random_table(fuzz, 6, ",;\t|"[i % 4]);
        if (fuzz.chance(20))
            sample.resize(fuzz.below(sample.size() + 1));  // a character cut by the sample's end
        EXPECT_EQ(sniff_dialect(as_bytes(sample)), reference_sniff(sample))
            << testing::PrintToString(sample);
    }
}

TEST(Robustness, ColumnKindsOnRandomFiles) {
    Fuzz fuzz(7);
    TempDir dir;
    for (int round = 0; round < 8; ++round) {
        const char separator = random_separator(fuzz);
        auto file = indexed_file(dir, "k" + std::to_string(round) + ".csv",
                                 random_table(fuzz, 300, separator));
        const bool latin1 = fuzz.chance(30);
        for (size_t column = 0; column < 4; ++column) {
            const uint64_t first_row = random_first_row(fuzz, file.index->row_count());
            size_t counted = 0, numbers = 0, dates = 0, bools = 0;
            // Rows with a blank or missing field use up the sample as well: the limit is on rows
            // looked at, not on values counted.
            for (uint64_t row = first_row;
                 row < file.index->row_count() && row - first_row < KIND_SAMPLE_ROWS; ++row) {
                const auto field = field_at(*file.source, *file.index, row,
                                            static_cast<uint8_t>(separator), column, latin1);
                const std::string value = field ? reference_trim(*field) : "";
                if (value.empty())
                    continue;
                ++counted;
                std::string lower = value;
                ascii_lowercase_in_place(lower);
                // Each value adds to one tally at most, and one that fits no kind still counts in
                // `counted`, pulling the column towards Text.
                if (reference_number(value)) {
                    ++numbers;
                } else if (lower == "yes" || lower == "no" || lower == "oui" || lower == "non" ||
                           lower == "true" || lower == "false" || lower == "vrai" ||
                           lower == "faux") {
                    ++bools;
                } else if (reference_timestamp(value)) {
                    ++dates;
                }
            }
            // Nine tenths of the values, rounded up: 10 values need 99 / 10 = 9, and 11 need 108 /
            // 10 = 10.
            const size_t needed = (9 * counted + 9) / 10;
            // The empty case has to come first: with nothing counted `needed` is 0, and the Number
            // test would pass. Otherwise `needed` is more than half of the values, so no two kinds
            // can both reach it.
            const ColumnKind expected = counted == 0        ? ColumnKind::Text
                                        : numbers >= needed ? ColumnKind::Number
                                        : dates >= needed   ? ColumnKind::Date
                                        : bools >= needed   ? ColumnKind::Bool
                                                            : ColumnKind::Text;
            EXPECT_EQ(infer_column_kind(*file.source, *file.index, static_cast<uint8_t>(separator),
                                        column, first_row, latin1),
                      expected);
        }
    }
}

}  // namespace
}  // namespace ostrany
