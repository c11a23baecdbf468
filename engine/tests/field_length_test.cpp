/*
 * Checks that field and row lengths worked out a piece at a time equal the size of the decoded
 * text, without regard to where the pieces are cut. Each case writes a small file, opens it,
 * builds its row index and then measures one row or field through that index, so the index must
 * come from the same bytes and separator. The lengths count UTF-8 bytes after decoding, not bytes
 * in the file. An absent row or column and a cancelled call both give nullopt, never 0, which is
 * the length of an empty field.
 */
#include "engine/field_length.h"

#include <gtest/gtest.h>

#include "engine/indexer.h"
#include "engine/rows.h"
#include "engine/tests/test_util.h"

namespace ostrany {
namespace {

using test::open_source;
using test::TempDir;

// Pieces of a few bytes cut the row at every kind of place: inside a doubled quote, between
// the bytes of a character, at the separator.
TEST(FieldLength, MeasuresTheWholeFieldAPieceAtATime) {
    struct Case {
        const char* name;
        std::string bytes;
        uint64_t row;
        size_t column;
        bool latin1;
        // Size of the decoded field in UTF-8 bytes; nullopt where the row or column does not
        // exist.
        std::optional<uint64_t> length;
    };
    // In "invalid bytes", a and z count 1 each, the lone \xE9 becomes one U+FFFD of 3 bytes and
    // the unfinished \xF0\x9F\x98 becomes a single one too: 1 + 3 + 1 + 3 = 8. The Latin-1 text
    // has 10 characters, two of which take 2 bytes in UTF-8, hence 12. An unclosed quote runs over
    // the line feed to the end of the file: x , y, line feed, z make 5.
    const Case cases[] = {
        {"plain", "id,name\n1,abcdef,x\n", 1, 1, false, 6},
        {"quoted, doubled quotes", "1,\"say \"\"hi\"\", ok\",z\n", 0, 1, false, 12},
        {"quoted part then more", "\"ab\"cd,e\n", 0, 0, false, 4},
        {"last of its row", "1,2,last\r\nnext\n", 0, 2, false, 4},
        {"empty", "a,,b\n", 0, 1, false, 0},
        {"Latin-1", "1,caf\xE9 cr\xE8me\n", 0, 1, true, 12},
        {"characters of 2, 3, 4 bytes", "1,\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\n", 0, 1, false, 9},
        {"invalid bytes", "1,a\xE9z\xF0\x9F\x98\n", 0, 1, false, 8},
        {"byte-order mark", "\xEF\xBB\xBF\"q\"\"\",b\n", 0, 0, false, 2},
        {"never closed", "a,\"x,y\nz", 0, 1, false, 5},
        {"no such field", "a,b\n", 0, 2, false, std::nullopt},
        {"no such row", "a,b\n", 1, 0, false, std::nullopt},
    };
    TempDir dir;
    for (const Case& c : cases) {
        const auto source = open_source(dir.write("rows.csv", c.bytes));
        const RowIndex index = build_index_quiet(*source, ',');
        const auto text = field_at(*source, index, c.row, ',', c.column, c.latin1);
        // The decoded text is held to the same number first, so a wrong expectation shows up here
        // and not only in the measuring below.
        EXPECT_EQ(text ? std::optional<uint64_t>(text->size()) : std::nullopt, c.length) << c.name;
        // The last size, 1 MiB, is larger than any of these files and so covers the uncut reading.
        for (const uint64_t piece : {1u, 2u, 3u, 5u, 1u << 20}) {
            EXPECT_EQ(
                field_length(*source, index, c.row, ',', c.column, c.latin1, CancelFlag{}, piece),
                c.length)
                << c.name << ", pieces of " << piece;
        }
    }
}

// A whole row's text, as line_text decodes it, measured a piece at a time.
TEST(RowTextLength, EqualsTheDecodedLineAtAnyPieceSize) {
    struct Case {
        const char* name;
        std::string bytes;
        uint64_t row;
        bool latin1;
    };
    const Case cases[] = {
        {"plain, line feed left out", "first line\nsecond\n", 1, false},
        {"carriage return and line feed left out", "a b c\r\nnext\n", 0, false},
        {"byte-order mark left out", "\xEF\xBB\xBFhead\nx\n", 0, false},
        {"characters of 2, 3, 4 bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80 ok\n", 0, false},
        {"invalid bytes", "a\xE9z\xF0\x9F\x98\n", 0, false},
        {"Latin-1", "caf\xE9 cr\xE8me\n", 0, true},
        {"last line without a line end", "x\nlast", 1, false},
    };
    TempDir dir;
    for (const Case& c : cases) {
        const auto source = open_source(dir.write("lines.log", c.bytes));
        const RowIndex index = build_index_quiet(*source, ',');
        // The expectation is the decoder's own output, so the two functions must agree on line
        // ends, the byte-order mark and replacement characters.
        const uint64_t expected = line_text(*source, index, c.row, c.latin1).size();
        for (const uint64_t piece : {1u, 2u, 3u, 5u, 1u << 20}) {
            EXPECT_EQ(row_text_length(*source, index, c.row, c.latin1, CancelFlag{}, piece),
                      expected)
                << c.name << " piece " << piece;
        }
    }
    const auto source = open_source(dir.write("one.log", "a\n"));
    const RowIndex index = build_index_quiet(*source, ',');
    // The final line feed starts no row, so this file has only row 0 and row 1 is absent.
    EXPECT_EQ(row_text_length(*source, index, 1, false, CancelFlag{}), std::nullopt);
    CancelFlag cancel;
    cancel.cancel();
    // Row 0 exists, so nullopt can only come from the flag, which is set before the call.
    EXPECT_EQ(row_text_length(*source, index, 0, false, cancel), std::nullopt);
}

TEST(FieldLength, StopsWhenAsked) {
    TempDir dir;
    const auto source = open_source(dir.write("rows.csv", "a,b\n"));
    const RowIndex index = build_index_quiet(*source, ',');
    CancelFlag cancel;
    cancel.cancel();
    // Column 1 exists and would measure 1; a set flag must not yield a partial count.
    EXPECT_EQ(field_length(*source, index, 0, ',', 1, false, cancel), std::nullopt);
}

// A row longer than the readers copy: the text is cut, the length is the whole field's.
TEST(FieldLength, AFieldOfARowReadCutHasItsWholeLength) {
    // The q's alone pass the cap by 1000 bytes, so the copied text ends among them and everything
    // after them is seen only by the measuring.
    const uint64_t body = MAX_ROW_BYTES + 1000;
    std::string bytes = "p,\"";
    bytes.append(body, 'q');
    bytes += "\"\"\xE9\"z\r\n";  // after the cut: a doubled quote, a Latin-1 byte, the close
    TempDir dir;
    const auto source = open_source(dir.write("rows.csv", bytes));
    const RowIndex index = build_index_quiet(*source, ',');
    // Without a row over the cap, the text and the full length would agree and the cases below
    // would prove nothing.
    ASSERT_TRUE(row_exceeds_cap(index, 0));
    struct Case {
        size_t column;
        bool latin1;
        uint64_t text_bytes;
        uint64_t full_bytes;
    };
    // The copy stops MAX_ROW_BYTES into the row, and p , " use the first 3 of those bytes, leaving
    // MAX_ROW_BYTES - 3 for the text. The full length adds 1 for the doubled quote, 3 or 2 for
    // \xE9, and 1 for the z after the closing quote.
    const Case cases[] = {
        {0, false, 1, 1},
        {1, false, MAX_ROW_BYTES - 3, body + 1 + 3 + 1},  // the byte alone is invalid: U+FFFD
        {1, true, MAX_ROW_BYTES - 3, body + 1 + 2 + 1},
    };
    for (const Case& c : cases) {
        const auto field =
            measured_field_at(*source, index, 0, ',', c.column, c.latin1, CancelFlag{});
        ASSERT_TRUE(field.has_value()) << c.column;
        EXPECT_EQ(field->text.size(), c.text_bytes) << c.column << c.latin1;
        EXPECT_EQ(field->full_bytes, c.full_bytes) << c.column << c.latin1;
    }
    // The row has two fields, so a cut row must still report a third as absent.
    EXPECT_FALSE(measured_field_at(*source, index, 0, ',', 2, false, CancelFlag{}).has_value());
}

}  // namespace
}  // namespace ostrany
