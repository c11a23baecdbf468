#include "engine/rows.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "engine/tests/test_util.h"

namespace ostrany {
namespace {

using test::open_source;
using test::TempDir;
using Fields = std::vector<std::string>;

std::span<const uint8_t> bytes_of(std::string_view s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

TEST(SplitFields, Table) {
    struct Case {
        std::string row;
        uint8_t sep;
        Fields fields;
    };
    const std::vector<Case> cases = {
        {"a,b,", ',', {"a", "b", ""}},
        {"", ',', {""}},
        {"\"a,b\",c", ',', {"a,b", "c"}},
        {"\"say \"\"hi\"\"\"", ',', {"say \"hi\""}},
        {"\"\",x", ',', {"", "x"}},
        {"ab\"c,d\"e,f", ',', {"abc,de", "f"}},
        {"a,\"never closed,b,c", ',', {"a", "never closed,b,c"}},
        {" \"a\" ,b", ',', {" a ", "b"}},
        {"\"l1\r\nl2\",x", ',', {"l1\r\nl2", "x"}},
        {"a;b,c", ';', {"a", "b,c"}},
        {"a\tb", '\t', {"a", "b"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(split_fields(bytes_of(c.row), c.sep, false), c.fields) << c.row;
        // A range of the fields: the same fields there, empty before it, none after it.
        for (const auto& [first, end] :
             {std::pair<size_t, size_t>{0, 0}, {0, 1}, {1, 3}, {2, 99}}) {
            Fields expected(
                c.fields.begin(),
                c.fields.begin() + static_cast<std::ptrdiff_t>(std::min(end, c.fields.size())));
            for (size_t k = 0; k < std::min(first, expected.size()); ++k)
                expected[k].clear();
            Fields fields{"stale", "stale", "stale", "stale"};
            EXPECT_EQ(split_field_range_into(bytes_of(c.row), c.sep, false, first, end, fields),
                      c.fields.size())
                << c.row;
            EXPECT_EQ(fields, expected) << c.row << " " << first << " " << end;
        }
    }
}

TEST(SplitFields, Decoding) {
    EXPECT_EQ(split_fields(bytes_of("\xE9t\xE9,\x80"), ',', true), (Fields{"été", "\xC2\x80"}));
    EXPECT_EQ(split_fields(bytes_of("\xFF,ok"), ',', false), (Fields{"\xEF\xBF\xBD", "ok"}));
    // The separator is matched as a byte before decoding.
    EXPECT_EQ(split_fields(bytes_of("\xC3\xA9;x"), ';', false), (Fields{"é", "x"}));
}

TEST(SplitTextFields, SameRulesOnText) {
    EXPECT_EQ(split_text_fields("a,\"b,c\",\"d\"\"e\",", U','), (Fields{"a", "b,c", "d\"e", ""}));
    EXPECT_EQ(split_text_fields("é·ü", U'·'), (Fields{"é", "ü"}));
    EXPECT_EQ(split_text_fields("", U','), (Fields{""}));
}

TEST(TrimLineEnd, OneOfEach) {
    auto trim = [](std::string_view s) {
        auto b = trim_line_end(bytes_of(s));
        return std::string(b.begin(), b.end());
    };
    EXPECT_EQ(trim("a\r\n"), "a");
    EXPECT_EQ(trim("a\n\n"), "a\n");
    EXPECT_EQ(trim("a\r"), "a");
    EXPECT_EQ(trim("a\r\r\n"), "a\r");
    EXPECT_EQ(trim(""), "");
}

class RowsFile : public ::testing::Test {
  protected:
    void open(std::string_view bytes) {
        source = open_source(dir.write("rows.csv", bytes));
        index = build_index_quiet(*source);
    }
    TempDir dir;
    std::shared_ptr<const FileSource> source;
    RowIndex index;
};

TEST_F(RowsFile, ReadRowRange) {
    open(
        "\xEF\xBB\xBFh1,h2\r\n1,\"x\r\ny\"\r\n\xEF\xBB\xBF"
        "a,b,\r\n");
    auto rows = read_row_range(*source, index, 0, 10, ',', false);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].fields, (Fields{"h1", "h2"}));
    EXPECT_EQ(rows[1].fields, (Fields{"1", "x\r\ny"}));
    EXPECT_EQ(rows[2].fields, (Fields{"\xEF\xBB\xBF"
                                      "a",
                                      "b", ""}));
    EXPECT_EQ(rows[2].row, 2u);
    EXPECT_TRUE(read_row_range(*source, index, 2, 1, ',', false).empty());
    auto page = row_page(*source, index, 1, 50, ',', false);
    ASSERT_EQ(page.size(), 2u);
    EXPECT_EQ(page[0].row, 1u);
    EXPECT_TRUE(row_page(*source, index, 7, 5, ',', false).empty());
}

TEST_F(RowsFile, FieldAtAndLineText) {
    open("a,b,\n\nx,\"y,z\"\n");
    EXPECT_EQ(field_at(*source, index, 0, ',', 1, false), "b");
    EXPECT_EQ(field_at(*source, index, 0, ',', 2, false), "");
    EXPECT_EQ(field_at(*source, index, 0, ',', 3, false), std::nullopt);
    EXPECT_EQ(field_at(*source, index, 1, ',', 0, false), "");
    EXPECT_EQ(field_at(*source, index, 2, ',', 1, false), "y,z");
    EXPECT_EQ(field_at(*source, index, 3, ',', 0, false), std::nullopt);
    EXPECT_EQ(line_text(*source, index, 2, false), "x,\"y,z\"");
    EXPECT_EQ(line_text(*source, index, 9, false), "");
}

TEST_F(RowsFile, UnreadableRowsReadAsEmpty) {
    std::string bytes;
    for (int i = 0; i < 100; ++i)
        bytes += "row" + std::to_string(i) + ",v\n";
    open(bytes);
    ASSERT_EQ(truncate((dir.path() / "rows.csv").c_str(), 50), 0);
    auto rows = read_row_range(*source, index, 90, 92, ',', false);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].fields, (Fields{""}));
    EXPECT_EQ(field_at(*source, index, 95, ',', 0, false), "");
    EXPECT_EQ(field_at(*source, index, 95, ',', 1, false), std::nullopt);
    EXPECT_EQ(line_text(*source, index, 95, false), "");
}

TEST_F(RowsFile, BatchReaderMatchesTheRowReaders) {
    std::string bytes = "\xEF\xBB\xBFhead\r\n";
    for (int i = 0; i < 5000; ++i) {
        bytes += (i % 97 == 0)
                     ? "\"multi\nline\"," + std::string(static_cast<size_t>(i % 3000), 'q') + "\r\n"
                     : "r" + std::to_string(i) + ",x\n";
    }
    bytes += std::string(3 * 1024 * 1024, 'L');  // a row longer than a batch
    open(bytes);
    RowBatchReader reader;
    uint64_t expected_row = 3;
    std::vector<uint8_t> buffer;
    reader.for_each(*source, index, 3, index.row_count() + 5, [&](uint64_t row, auto prepared) {
        ASSERT_EQ(row, expected_row++);
        auto single = read_prepared_row(*source, index, row, buffer);
        ASSERT_TRUE(std::equal(prepared.begin(), prepared.end(), single.begin(), single.end()));
    });
    EXPECT_EQ(expected_row, index.row_count());
    reader.for_each(*source, index, 0, 1, [&](uint64_t, auto prepared) {
        EXPECT_EQ(std::string(prepared.begin(), prepared.end()), "head");
    });
}

TEST(RowCap, LongRowsAreReadCut) {
    TempDir dir;
    std::string bytes = "a,b\n\"";
    bytes += std::string(MAX_ROW_BYTES + 100, 'z');
    auto source = open_source(dir.write("long.csv", bytes));
    RowIndex index = build_index_quiet(*source);
    ASSERT_EQ(index.row_count(), 2u);
    EXPECT_FALSE(row_exceeds_cap(index, 0));
    EXPECT_TRUE(row_exceeds_cap(index, 1));
    EXPECT_EQ(line_text(*source, index, 1, false).size(), MAX_ROW_BYTES);
}

}  // namespace
}  // namespace ostrany
