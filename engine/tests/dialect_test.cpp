/*
 * Checks how a file's separator, header and encoding are guessed from a sample of bytes, and how a
 * column's kind is guessed from its values. The sniffing tests pass byte strings straight in and
 * also test the splitting, counting and scoring steps alone. The column tests go through a real
 * file: the fixture writes the text to a temporary directory, opens it, builds its row index and
 * asks for the kind, with one separator for both steps. Two tests then hold the all-columns
 * function against the one-column function and against a bound on the bytes read per row.
 */
#include "engine/dialect.h"

#include <gtest/gtest.h>

#include <random>

#include "engine/rows.h"
#include "engine/tests/test_util.h"
#include "engine/text.h"

namespace ostrany {
namespace {

using test::open_source;
using test::TempDir;

std::span<const uint8_t> bytes_of(std::string_view s) {
    return as_bytes(s);
}

std::string lines_of(std::initializer_list<std::string_view> lines) {
    std::string out;
    for (auto line : lines) {
        out += line;
        out += '\n';
    }
    return out;
}

// A sample with no non-empty line gives the comma, while text holding none of the candidates gives
// the bar. The empty case is thus settled apart from the scores.
TEST(SniffDialect, EmptySample) {
    EXPECT_EQ(sniff_dialect(bytes_of("")), (Dialect{',', false, false}));
    EXPECT_EQ(sniff_dialect(bytes_of("\n\n\n")), (Dialect{',', false, false}));
}

TEST(SniffDialect, Separator) {
    struct Case {
        std::string sample;
        uint8_t separator;
    };
    // A candidate scores its best product of a per-line count and the number of lines with that
    // count. In the bar case, bars score 1 x 2 lines and commas 2 x 1 line, a tie that the later
    // bar wins. In the quoted case, four semicolons on one line beat one comma on two lines, 4 to
    // 2.
    const std::vector<Case> cases = {
        {"one column\nsecond\n", '|'},  // none of the four bytes: the last candidate
        {lines_of({"a,b;c;d", "1,2;3;4"}), ';'},
        {lines_of({"a,b,c;d;e", "1,2,3;4;5"}), ';'},  // a tie goes to the later candidate
        {lines_of({"a\tb,c", "1\t2,3"}), '\t'},
        {lines_of({"a|b", "1|2", "x,y,z"}), '|'},
        {lines_of({"a,b", "1,2", "\"quoted;;;;\""}), ';'},  // quotes mean nothing
        // Five lines of 3 commas and one of 7 score 15; two semicolons on each of six, 12.
        {lines_of({"a,b,c,d;;", "a,b,c,d;;", "a,b,c,d;;", "a,b,c,d;;", "a,b,c,d;;",
                   "a,b,c,d,e,f,g,h;;"}),
         ','},
    };
    for (const auto& c : cases)
        EXPECT_EQ(sniff_dialect(bytes_of(c.sample)).separator, c.separator) << c.sample;
}

TEST(SniffDialect, Scoring) {
    const std::vector<std::string_view> lines = {"a,b,c,d", "a,b,c,d", "a,b,c,d",
                                                 "a,b,c,d", "a,b,c,d", "a,b,c,d,e,f,g,h"};
    EXPECT_EQ(separator_counts(lines, ','), (std::vector<size_t>{3, 3, 3, 3, 3, 7}));
    EXPECT_EQ(separator_score(separator_counts(lines, ',')), 15u);
    EXPECT_EQ(separator_score({2, 2, 2, 2, 2, 2}), 12u);
    EXPECT_EQ(separator_score({0, 0}), 0u);
    // The product decides, not the most frequent count: 9 on one line gives 9, 4 on two lines
    // gives 8.
    EXPECT_EQ(separator_score({0, 9, 4, 4}), 9u);
    EXPECT_EQ(split_on_byte("a,,\"b,c\"", ','),
              (std::vector<std::string_view>{"a", "", "\"b", "c\""}));
    EXPECT_EQ(split_on_byte("", ','), (std::vector<std::string_view>{""}));
}

TEST(SniffDialect, Lines) {
    EXPECT_EQ(first_lines(bytes_of("a\r\nb\n"), 20),
              (std::vector<std::string_view>{"a\r", "b", ""}));
    EXPECT_EQ(first_lines(bytes_of("a\n\nb"), 2), (std::vector<std::string_view>{"a", ""}));
    EXPECT_EQ(non_empty_lines({"a", "", "\r", ""}), (std::vector<std::string_view>{"a", "\r"}));
    // Only the first 20 pieces are looked at, empty ones included.
    std::string sample(19, '\n');
    // The 19 line feeds make 19 empty pieces, so a;b is the 20th and c;d is out of reach. A single
    // line counts as a header; had c;d been read too, two lines without numbers would give false.
    sample += "a;b\nc;d\n";
    EXPECT_EQ(sniff_dialect(bytes_of(sample)), (Dialect{';', true, false}));
}

TEST(SniffDialect, Header) {
    struct Case {
        std::string sample;
        bool has_header;
    };
    // Between two lines of equal width, the second needs more numeric-looking fields than the
    // first: 0 against 1 for id;name over 1;Alice makes a header, 2 against 2 for 1;2 over 3;4
    // does not. A single line, or two lines of different widths, gives true.
    const std::vector<Case> cases = {
        {"only one line", true},
        {lines_of({"id;name", "1;Alice"}), true},
        {lines_of({"1;2", "3;4"}), false},
        {lines_of({"a;b", "c;d"}), false},
        {lines_of({"a;b;c", "1;2", "x;y;z"}), true},  // field counts differ
        {lines_of({"1;b", "x;2"}), false},            // as many numeric-looking fields
        {lines_of({"", "id;n", "", "7; +1.5 "}), true},
        {lines_of({"id,n", " 1\r, -2.5 "}), true},  // ASCII white space around numbers
        {lines_of({"id,n", "1 2,x"}), false},       // an inner space is not numeric
        {lines_of({"a,b", ",x"}), false},           // an empty field is not numeric
    };
    for (const auto& c : cases)
        EXPECT_EQ(sniff_dialect(bytes_of(c.sample)).has_header, c.has_header) << c.sample;
}

TEST(SniffDialect, Encoding) {
    struct Case {
        std::string sample;
        bool latin1;
    };
    // Bytes that are not valid UTF-8 mean Latin-1, except for a sequence that is valid so far and
    // cut by the end of the sample. E0 80 is no such cut, since E0 must be followed by A0 to BF.
    // The literal with cd is in two parts because a hex escape takes in the hex digits after it.
    const std::vector<Case> cases = {
        {"plain ascii", false},
        {"caf\xC3\xA9", false},
        {"ab\xE9"
         "cd",
         true},                      // a lone Latin-1 byte
        {"abc\xE2\x82", false},      // a three-byte character cut by the end
        {"abc\xF0\x9F\x98", false},  // a four-byte one
        {"abc\xC3", false},
        {"abc\xE2\x41", true},  // a bad continuation is not a cut
        {"abc\xE0\x80", true},  // overlong, invalid before the end
        {"abc\xFF", true},
        {"abc\x80", true},
        {"\xE9t\xE9\nabc\xE2\x82", true},  // invalid earlier, cut at the end
        {"abc\xC3\xA9\xE2\x82\xAC\xF0\x9F", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(sniff_dialect(bytes_of(c.sample)).latin1, c.latin1) << c.sample;
}

class ColumnKindTest : public ::testing::Test {
  protected:
    ColumnKind kind_of(const std::string& content, size_t column, uint64_t first_row = 0,
                       uint8_t separator = ',', bool latin1 = false) {
        const auto source = open_source(dir_.write("kinds.csv", content));
        const RowIndex index = build_index_quiet(*source, separator);
        return infer_column_kind(*source, index, separator, column, first_row, latin1);
    }
    static std::string column_of(std::initializer_list<std::string_view> values) {
        return lines_of(values);
    }
    TempDir dir_;
};

// Nine numbers in ten are enough, eight are not. A column of zeros and ones is Number rather than
// Bool, and a date without a time of day is Text. The quoted 1,5 arrives as one field, and its
// decimal comma keeps it from being a number.
TEST_F(ColumnKindTest, NineTenthsRule) {
    EXPECT_EQ(kind_of(column_of({"1", "2", "3", "4", "5", "6", "7", "8", "9", "x"}), 0),
              ColumnKind::Number);
    EXPECT_EQ(kind_of(column_of({"1", "2", "3", "4", "5", "6", "7", "8", "x", "y"}), 0),
              ColumnKind::Text);
    EXPECT_EQ(kind_of(column_of({"nan", "1e5", " 7 ", "-.5", "+inf", "5."}), 0),
              ColumnKind::Number);
    EXPECT_EQ(kind_of(column_of({"\"1,5\""}), 0), ColumnKind::Text);
    EXPECT_EQ(kind_of(column_of({"0", "1", "1", "0"}), 0), ColumnKind::Number);
    EXPECT_EQ(kind_of(column_of({"Yes", "NON", "Vrai", "faux", "true"}), 0), ColumnKind::Bool);
    EXPECT_EQ(kind_of(column_of({"2024-01-15", "2024-01-16"}), 0), ColumnKind::Text);
    EXPECT_EQ(kind_of(column_of({"2024-01-15 10:30:00", " 2024-01-16T08:00:00Z "}), 0),
              ColumnKind::Date);
}

// In the second check, column 1 holds 1, a missing field, an empty value, a no-break space and 2,
// so two values are left to judge and both are numbers. With no value left, the answer is Text.
TEST_F(ColumnKindTest, EmptyValuesAndMissingFieldsAreSkipped) {
    EXPECT_EQ(kind_of(column_of({"", "  ", ""}), 0), ColumnKind::Text);
    // Rows without the column and empty values do not count against the numbers.
    EXPECT_EQ(kind_of(column_of({"a,1", "b", "c,", "d,\xC2\xA0", "e,2"}), 1), ColumnKind::Number);
    EXPECT_EQ(kind_of(column_of({"a", "b"}), 3), ColumnKind::Text);
}

TEST_F(ColumnKindTest, RowRange) {
    const std::string content = column_of({"name", "1", "2"});
    // From row 0 the word counts too, and two numbers in three are below nine tenths. Row 3 equals
    // the row count, so that range is already empty.
    EXPECT_EQ(kind_of(content, 0, 0), ColumnKind::Text);
    EXPECT_EQ(kind_of(content, 0, 1), ColumnKind::Number);
    EXPECT_EQ(kind_of(content, 0, 3), ColumnKind::Text);
    EXPECT_EQ(kind_of(content, 0, 99), ColumnKind::Text);
    // Only the first 200 rows from first_row are looked at.
    std::string many;
    for (int i = 0; i < 200; ++i)
        many += std::to_string(i) + "\n";
    // These words make the 200-row window visible: over all 500 rows only 40 % would be numbers,
    // and the first check below would give Text.
    for (int i = 0; i < 300; ++i)
        many += "word\n";
    EXPECT_EQ(kind_of(many, 0, 0), ColumnKind::Number);
    EXPECT_EQ(kind_of(many, 0, 1), ColumnKind::Number);  // 199 numbers, 1 word
    EXPECT_EQ(kind_of(many, 0, 30), ColumnKind::Text);   // 170 numbers, 30 words
}

// All columns at once give what each column alone gives, on ragged rows of every kind.
TEST_F(ColumnKindTest, AllColumnsAtOnceMatchEachColumnAlone) {
    static const std::string_view VALUES[] = {
        "1", "-2.5",  "",        " ",         "oui", "FAUX", "2024-01-15 10:30:00",
        "x", "\"3\"", "\"a,b\"", "\xE9t\xE9", "nan"};
    std::mt19937 random(7);
    for (int round = 0; round < 20; ++round) {
        std::string content;
        const int rows = static_cast<int>(random() % 260);
        for (int r = 0; r < rows; ++r) {
            const int fields = 1 + static_cast<int>(random() % 9);
            for (int k = 0; k < fields; ++k) {
                if (k > 0)
                    content += round % 2 ? ';' : ',';
                // Mostly one value per column, so that every kind wins somewhere.
                const size_t usual =
                    (static_cast<size_t>(k) + static_cast<size_t>(round)) % std::size(VALUES);
                // Nine draws in ten take the column's usual value and the tenth takes any of the
                // twelve, so columns tend to fall close to the nine-tenths limit, on either side
                // of it.
                content += VALUES[random() % 10 ? usual : random() % std::size(VALUES)];
            }
            content += r % 5 ? "\n" : "\r\n";
        }
        const auto source = open_source(dir_.write("ragged.csv", content));
        const uint8_t separator = round % 2 ? ';' : ',';
        const RowIndex index = build_index_quiet(*source, separator);
        for (const uint64_t first_row : {0u, 1u, 3u, 300u}) {
            const bool latin1 = round % 3 == 0;
            const auto kinds = infer_column_kinds(*source, index, separator, first_row, latin1);
            size_t widest = 0;
            for (uint64_t r = first_row; r < std::min<uint64_t>(index.row_count(), first_row + 200);
                 ++r) {
                std::vector<uint8_t> buffer;
                widest = std::max(widest, split_fields(read_prepared_row(*source, index, r, buffer),
                                                       separator, latin1)
                                              .size());
            }
            ASSERT_EQ(kinds.size(), widest) << round << " " << first_row;
            // Goes two columns past the widest row, where the one-column function finds no value
            // and must answer Text.
            for (size_t k = 0; k < widest + 2; ++k) {
                const ColumnKind alone =
                    infer_column_kind(*source, index, separator, k, first_row, latin1);
                EXPECT_EQ(k < kinds.size() ? kinds[k] : ColumnKind::Text, alone)
                    << round << " " << first_row << " " << k;
            }
        }
    }
}

// Rows longer than the bound are read only up to it: the fields past it, and the one it cuts,
// count for nothing, as if the row ended before that field.
TEST_F(ColumnKindTest, AllColumnsReadABoundedHeadOfEachRow) {
    constexpr uint64_t BOUND = 16;
    // Five good rows, so that one bad value is enough to flip a column: 5 numbers in 6 are 83 %,
    // below nine tenths.
    const std::string numbers = lines_of({"1,2", "1,2", "1,2", "1,2", "1,2"});
    struct Case {
        const char* name;
        std::string content;
        std::vector<ColumnKind> bounded;
        std::vector<ColumnKind> whole;
    };
    using enum ColumnKind;
    // With the second field cut, the 7 still counts but the y field does not: column 1 keeps five
    // numbers out of five, and no third column appears. In the quoted case the cut falls inside
    // the quotes, so the commas before it make no fields.
    const Case cases[] = {
        {"rows within the bound",
         lines_of({"1,a", "2,b", "12345678901,c"}),
         {Number, Text},
         {Number, Text}},
        {"cut in its first field",
         numbers + "xxxxxxxxxxxxxxxxxxxxxxx,5\n",
         {Number, Number},
         {Text, Number}},
        {"cut in its second field",
         numbers + "7,yyyyyyyyyyyyyyyyyyyy,zz\n",
         {Number, Number},
         {Number, Text, Text}},
        {"cut in a quoted field",
         numbers + "\"a,b,c,d,e,f,g,h,i\",9,9\n",
         {Number, Number},
         {Text, Number, Number}},
    };
    for (const Case& c : cases) {
        const auto source = open_source(dir_.write("bounded.csv", c.content));
        const RowIndex index = build_index_quiet(*source, ',');
        EXPECT_EQ(infer_column_kinds(*source, index, ',', 0, false, BOUND), c.bounded) << c.name;
        EXPECT_EQ(infer_column_kinds(*source, index, ',', 0, false), c.whole) << c.name;
    }
}

TEST_F(ColumnKindTest, SeparatorAndLatin1) {
    // Byte A0 is a no-break space in Latin-1, trimmed from around 12 once decoded. The literal is
    // split so that the escape does not take in the digits.
    EXPECT_EQ(kind_of(lines_of({"x;\xA0"
                                "12\xA0",
                                "y;3"}),
                      1, 0, ';', true),
              ColumnKind::Number);
    EXPECT_EQ(kind_of(lines_of({"x;oui", "y;non"}), 1, 0, ';'), ColumnKind::Bool);
}

}  // namespace
}  // namespace ostrany
