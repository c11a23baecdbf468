/*
 * Checks how rows found by an index are read from a file and split into fields. The first tests
 * run the splitters and the line end trimming on bytes in memory; the RowsFile tests write a file,
 * index it and read it through each row reader, including past its end and after it was cut short.
 * Further tests compare whole files with hand-written fields, with a slow reference reader and
 * with a simpler quote rule. The last two cover the cap on row length and the release of file
 * pages once the rows on them are done.
 */
#include "engine/rows.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <random>

#include "engine/tests/test_util.h"

namespace ostrany {
namespace {

using test::open_source;
using test::reference_fields;
using test::reference_index;
using test::reference_prepared;
using test::resident_file_bytes;
using test::TempDir;
using Fields = std::vector<std::string>;

// The span only points into `s`, so the string behind it must outlive each use of the result.
std::span<const uint8_t> bytes_of(std::string_view s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

TEST(SplitFields, Table) {
    struct Case {
        std::string row;
        uint8_t sep;
        Fields fields;
    };
    // A quote opens a quoted field only as the field's first byte; anywhere else it is plain text,
    // as in ab"c or after a leading space. Inside a quoted field a doubled quote gives one quote,
    // and a single one closes it, after which the rest up to the separator is kept as it stands:
    // "a"b"c gives ab"c. A field that is never closed takes the rest of the row, separators
    // included.
    const std::vector<Case> cases = {
        {"a,b,", ',', {"a", "b", ""}},
        {"", ',', {""}},
        {"\"a,b\",c", ',', {"a,b", "c"}},
        {"\"say \"\"hi\"\"\"", ',', {"say \"hi\""}},
        {"\"\",x", ',', {"", "x"}},
        {"ab\"c,d\"e,f", ',', {"ab\"c", "d\"e", "f"}},
        {"a,\"never closed,b,c", ',', {"a", "never closed,b,c"}},
        {" \"a\" ,b", ',', {" \"a\" ", "b"}},
        {"\"AGENT\" K,x", ',', {"AGENT K", "x"}},
        {"\"a\"b\"c,d", ',', {"ab\"c", "d"}},
        {"\"\"\"\"", ',', {"\""}},
        {"\"a\"\"", ',', {"a\""}},
        {"a\"b", '"', {"a\"b"}},
        {"\"x;y\";z", ';', {"x;y", "z"}},
        {"\"l1\r\nl2\",x", ',', {"l1\r\nl2", "x"}},
        {"a;b,c", ';', {"a", "b,c"}},
        {"a\tb", '\t', {"a", "b"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(split_fields(bytes_of(c.row), c.sep, false), c.fields) << c.row;
        EXPECT_EQ(count_fields(bytes_of(c.row), c.sep), c.fields.size()) << c.row;
        // A range of the fields: the same fields there, empty before it, none after it.
        for (const auto& [first, end] :
             {std::pair<size_t, size_t>{0, 0}, {0, 1}, {1, 3}, {2, 99}}) {
            // Builds the expected result from the full split: fields from `end` on are dropped,
            // those before `first` are kept as empty strings so that positions still match column
            // numbers. For a,b, the range {1, 3} gives "", "b", "", and {0, 0} gives no fields.
            Fields expected(
                c.fields.begin(),
                c.fields.begin() + static_cast<std::ptrdiff_t>(std::min(end, c.fields.size())));
            for (size_t k = 0; k < std::min(first, expected.size()); ++k)
                expected[k].clear();
            // Starts with leftovers, often more than the row has fields, so a result that keeps
            // old texts or old length fails.
            Fields fields{"stale", "stale", "stale", "stale"};
            // The return value counts all the row's fields, even those outside the range: 3 for
            // a,b, with the range {0, 0}.
            EXPECT_EQ(split_field_range_into(bytes_of(c.row), c.sep, false, first, end, fields),
                      c.fields.size())
                << c.row;
            EXPECT_EQ(fields, expected) << c.row << " " << first << " " << end;
        }
    }
}

TEST(SplitFields, Decoding) {
    // With the last argument true, each byte is one Latin-1 character: 80 becomes the control
    // character U+0080, written C2 80.
    EXPECT_EQ(split_fields(bytes_of("\xE9t\xE9,\x80"), ',', true), (Fields{"été", "\xC2\x80"}));
    // With it false, the bytes are taken as UTF-8, and one that is invalid there becomes U+FFFD,
    // written EF BF BD.
    EXPECT_EQ(split_fields(bytes_of("\xFF,ok"), ',', false), (Fields{"\xEF\xBF\xBD", "ok"}));
    // The separator is matched as a byte before decoding.
    EXPECT_EQ(split_fields(bytes_of("\xC3\xA9;x"), ';', false), (Fields{"é", "x"}));
}

TEST(SplitTextFields, SameRulesOnText) {
    EXPECT_EQ(split_text_fields("a,\"b,c\",\"d\"\"e\",", U','), (Fields{"a", "b,c", "d\"e", ""}));
    // On text the separator is a whole character, so one that takes two bytes in UTF-8 works as
    // well.
    EXPECT_EQ(split_text_fields("é·ü", U'·'), (Fields{"é", "ü"}));
    EXPECT_EQ(split_text_fields("", U','), (Fields{""}));
    EXPECT_EQ(split_text_fields("ab\"c,\"x\" y", U','), (Fields{"ab\"c", "x y"}));
}

// At most one line feed goes, then at most one carriage return before it. A second one of either
// kind is part of the row's text, so "a\r\r\n" keeps a carriage return.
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

// Holds one file and its index for a test. Members are destroyed in reverse order, so the index
// and the source go before the directory that holds the file.
class RowsFile : public ::testing::Test {
  protected:
    // Must run before a test reads anything: until then `source` is null and `index` is empty. The
    // separator is fixed to a comma, which the readers must then be given too.
    void open(std::string_view bytes) {
        source = open_source(dir.write("rows.csv", bytes));
        index = build_index_quiet(*source, ',');
    }
    TempDir dir;
    std::shared_ptr<const FileSource> source;
    RowIndex index;
};

TEST_F(RowsFile, ReadRowRange) {
    // The file starts with a byte order mark and has the same three bytes again at the start of
    // its third row. The line end inside the quotes does not start a row, so there are three rows,
    // not four.
    open(
        "\xEF\xBB\xBFh1,h2\r\n1,\"x\r\ny\"\r\n\xEF\xBB\xBF"
        "a,b,\r\n");
    // The end of 10 lies past the last row and is clipped to it.
    auto rows = read_row_range(*source, index, 0, 10, ',', false);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].fields, (Fields{"h1", "h2"}));
    EXPECT_EQ(rows[1].fields, (Fields{"1", "x\r\ny"}));
    // Only the mark at the start of the file is dropped; here the three bytes are data. The
    // literal is split because the letter a would otherwise be read as one more hex digit of the
    // escape.
    EXPECT_EQ(rows[2].fields, (Fields{"\xEF\xBB\xBF"
                                      "a",
                                      "b", ""}));
    EXPECT_EQ(rows[2].row, 2u);
    // A reversed range is empty, not an error.
    EXPECT_TRUE(read_row_range(*source, index, 2, 1, ',', false).empty());
    auto page = row_page(*source, index, 1, 50, ',', false);
    ASSERT_EQ(page.size(), 2u);
    // Rows carry their number in the file, not their place in the page.
    EXPECT_EQ(page[0].row, 1u);
    EXPECT_TRUE(row_page(*source, index, 7, 5, ',', false).empty());
}

// A missing field and an empty one must stay apart: row 0 has three fields, the last one empty, so
// column 2 gives "" and column 3 gives nullopt. The blank line is a row with one empty field.
// line_text returns the row with its quotes, and an empty string past the last row.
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
    // The index still describes all 790 bytes, but only 50 are left on disk. Row 90 would start at
    // byte 710, so it and the rows after it can no longer be read.
    ASSERT_EQ(truncate((dir.path() / "rows.csv").c_str(), 50), 0);
    auto rows = read_row_range(*source, index, 90, 92, ',', false);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].fields, (Fields{""}));
    EXPECT_EQ(field_at(*source, index, 95, ',', 0, false), "");
    // An unreadable row acts like a blank line: it has one empty field, so column 0 exists and
    // column 1 does not.
    EXPECT_EQ(field_at(*source, index, 95, ',', 1, false), std::nullopt);
    EXPECT_EQ(line_text(*source, index, 95, false), "");
}

TEST_F(RowsFile, BatchReaderMatchesTheRowReaders) {
    std::string bytes = "\xEF\xBB\xBFhead\r\n";
    // Every 97th row has a line end inside quotes and up to 2999 more bytes, so row sizes vary
    // widely and batches end at uneven places.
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
    // The asked end lies 5 past the row count. An ASSERT here only leaves the callback, not the
    // test, so the remaining rows are still visited.
    reader.for_each(*source, index, 3, index.row_count() + 5, [&](uint64_t row, auto prepared) {
        ASSERT_EQ(row, expected_row++);
        auto single = read_prepared_row(*source, index, row, buffer);
        ASSERT_TRUE(std::equal(prepared.begin(), prepared.end(), single.begin(), single.end()));
    });
    // Equality shows that each row from 3 on came exactly once and none came past the end.
    EXPECT_EQ(expected_row, index.row_count());
    reader.for_each(*source, index, 0, 1, [&](uint64_t, auto prepared) {
        // Row 0 comes without its byte order mark and its line end.
        EXPECT_EQ(std::string(prepared.begin(), prepared.end()), "head");
    });
}

// Cases in the style of the public CSV test suites: each file's rows as lists of fields.
TEST(RowsAndFields, CsvSuiteCases) {
    struct Case {
        const char* name;
        std::string bytes;
        std::vector<Fields> rows;
    };
    const std::vector<Case> cases = {
        {"comma in quotes",
         "first,last,address\nJohn,Doe,\"120 any st., Anytown\"\n",
         {{"first", "last", "address"}, {"John", "Doe", "120 any st., Anytown"}}},
        {"escaped quotes",
         "a,b\n1,\"ha \"\"ha\"\" ha\"\n3,4\n",
         {{"a", "b"}, {"1", "ha \"ha\" ha"}, {"3", "4"}}},
        {"json",
         "key,val\n1,\"{\"\"type\"\": \"\"Point\"\"}\"\n",
         {{"key", "val"}, {"1", "{\"type\": \"Point\"}"}}},
        {"newlines",
         "a,b\n\"Once upon \na time\",5\n7,8",
         {{"a", "b"}, {"Once upon \na time", "5"}, {"7", "8"}}},
        {"newlines crlf",
         "a,b\r\n\"Once upon \r\na time\",5\r\n7,8\r\n",
         {{"a", "b"}, {"Once upon \r\na time", "5"}, {"7", "8"}}},
        {"quotes and newlines",
         "a,b\n1,\"ha \n\"\"ha\"\" \nha\"\n3,4\n",
         {{"a", "b"}, {"1", "ha \n\"ha\" \nha"}, {"3", "4"}}},
        {"empty fields",
         "a,b,c\n1,\"\",\"\"\n2,,\n",
         {{"a", "b", "c"}, {"1", "", ""}, {"2", "", ""}}},
        {"quote inside an unquoted field",
         "lat,lng\n37\xC2\xB0"
         "36'37.8\"N,122\xC2\xB0"
         "22'32.4\"W\n",
         {{"lat", "lng"},
          {"37\xC2\xB0"
           "36'37.8\"N",
           "122\xC2\xB0"
           "22'32.4\"W"}}},
        {"closing quote followed by text", "\"AGENT\" K,x\ny\n", {{"AGENT K", "x"}, {"y"}}},
        {"stray quote keeps the next rows",
         "pkg\tsays \"hi\nnext\tok\n",
         {{"pkg\tsays \"hi"}, {"next\tok"}}},
    };
    TempDir dir;
    for (const auto& c : cases) {
        // Each case overwrites the same file name; the handle from the case before is gone by
        // then, as it lives only inside the loop body.
        auto source = open_source(dir.write("suite.csv", c.bytes));
        const RowIndex index = build_index_quiet(*source, ',');
        std::vector<Fields> rows;
        for (auto& row : read_row_range(*source, index, 0, index.row_count(), ',', false))
            rows.push_back(std::move(row.fields));
        EXPECT_EQ(rows, c.rows) << c.name;
    }
}

// Random files with quotes everywhere, indexed at any chunk size: each row's fields are the
// reference reader's.
TEST(RowsAndFields, RandomFilesAgreeWithTheReferenceReader) {
    TempDir dir;
    std::mt19937_64 rng(11);
    const char alphabet[] = {'a', ';', '"', '\n', '\r', '"', ' ', ','};
    for (int round = 0; round < 30; ++round) {
        std::string bytes(rng() % 4000, 'x');
        for (char& ch : bytes)
            ch = alphabet[rng() % sizeof alphabet];
        // Both separators are in the alphabet, so in each round the other one is plain data.
        const char separator = round % 2 == 0 ? ',' : ';';
        const auto sep = static_cast<uint8_t>(separator);
        auto source = open_source(dir.write("f.csv", bytes));
        const RowIndex expected = reference_index(bytes, separator);
        // A chunk of 1 byte puts a boundary between any two bytes, including inside doubled quotes
        // and CRLF pairs; 4096 is longer than any file here, so it gives a single chunk.
        for (uint64_t chunk : {uint64_t{1}, uint64_t{7}, uint64_t{4096}, INDEX_CHUNK_BYTES}) {
            auto [sender, receiver] = make_channel<IndexEvent>();
            const RowIndex index = build_index(*source, sep, chunk, sender);
            ASSERT_EQ(test::starts_of(index), test::starts_of(expected)) << round;
            const auto rows = read_row_range(*source, index, 0, index.row_count(), sep, false);
            for (uint64_t r = 0; r < index.row_count(); ++r) {
                const std::string prepared = reference_prepared(bytes, expected, r);
                // The alphabet is plain ASCII, so decoding as Latin-1 here and as UTF-8 in
                // read_row_range gives the same text.
                ASSERT_EQ(split_fields(bytes_of(prepared), sep, true),
                          reference_fields(prepared, separator))
                    << round << " row " << r;
                ASSERT_EQ(rows[r].fields.size(), reference_fields(prepared, separator).size());
                ASSERT_EQ(count_fields(bytes_of(prepared), sep),
                          reference_fields(prepared, separator).size())
                    << round << " row " << r;
            }
        }
    }
}

// Rows whose quotes all open quoted fields split as they did when every quote toggled.
TEST(RowsAndFields, WellFormedQuotesGiveTheFieldsOfTheToggleRule) {
    // Outside quotes any quote opens, even in the middle of a field. That agrees with split_fields
    // only if quotes come at field starts, which the rows built below ensure.
    const auto toggle_split = [](std::string_view row) {
        Fields fields(1);
        bool quoted = false;
        for (size_t i = 0; i < row.size(); ++i) {
            if (row[i] == '"') {
                if (quoted && i + 1 < row.size() && row[i + 1] == '"') {
                    fields.back() += '"';
                    ++i;
                } else {
                    quoted = !quoted;
                }
            } else if (row[i] == ',' && !quoted) {
                fields.emplace_back();
            } else {
                fields.back() += row[i];
            }
        }
        return fields;
    };
    std::mt19937_64 rng(5);
    const char inside[] = {'a', ',', '\n', '\r', 'b'};
    for (int round = 0; round < 2000; ++round) {
        std::string row;
        // Each of the 0 to 4 fields is followed by a comma, so the row always ends in one more,
        // empty field; with no fields at all the row is empty and both splits give a single empty
        // field.
        for (auto f = rng() % 5; f > 0; --f) {
            const bool quoted = rng() % 2 == 0;
            row += quoted ? "\"" : "";
            // Quotes, commas and line ends come only inside quoted fields, and quotes only
            // doubled; unquoted fields hold nothing but the letter a.
            for (auto n = rng() % 6; n > 0; --n)
                row += quoted && rng() % 4 == 0 ? std::string("\"\"")
                                                : std::string(1, quoted ? inside[rng() % 5] : 'a');
            row += quoted ? "\"," : ",";
        }
        ASSERT_EQ(split_fields(bytes_of(row), ',', true), toggle_split(row)) << row;
    }
}

TEST(RowCap, LongRowsAreReadCut) {
    TempDir dir;
    // The second row opens a quote that is never closed and runs to the end of the file, 101 bytes
    // over the cap. The index still counts it as a single row.
    std::string bytes = "a,b\n\"";
    bytes += std::string(MAX_ROW_BYTES + 100, 'z');
    auto source = open_source(dir.write("long.csv", bytes));
    RowIndex index = build_index_quiet(*source, ',');
    ASSERT_EQ(index.row_count(), 2u);
    // The check needs only the index, so a caller can tell that a row will be cut without reading
    // it.
    EXPECT_FALSE(row_exceeds_cap(index, 0));
    EXPECT_TRUE(row_exceeds_cap(index, 1));
    EXPECT_EQ(line_text(*source, index, 1, false).size(), MAX_ROW_BYTES);
}

// Each piece of a job's bytes is let go of once all its rows are done, whatever their order.
TEST(FinishedRows, APieceIsReleasedOnceAllItsRowsAreDone) {
    constexpr uint64_t PIECE = 1 << 20;
    constexpr size_t ROWS = 8000;
    std::string bytes;
    for (size_t i = 0; i < ROWS; ++i)
        bytes += std::string(1000, static_cast<char>('a' + i % 26)) + "\n";  // 8 pieces
    TempDir dir;
    auto source = open_source(dir.write("rows.csv", bytes));
    // Built from the bytes in memory, so indexing does not bring pages of the mapped file into
    // memory before the baseline is taken.
    const RowIndex index = reference_index(bytes);
    const auto touch_all = [&] {
        uint64_t sum = 0;
        // Reading one byte in every 4096 is enough to bring each page of the mapping into memory.
        for (size_t i = 0; i < bytes.size(); i += 4096)
            sum += source->map_data()[i];
        return sum;
    };
    const uint64_t before = resident_file_bytes();
    touch_all();
    // Without this the later checks would prove nothing: memory can only be seen to fall if the
    // file was resident first.
    ASSERT_GT(resident_file_bytes(), before + bytes.size() * 3 / 4);

    // Ranges of 300 rows, shuffled; the ones in the third piece are kept for last.
    const FinishedRows finished(*source, index, 0, ROWS, PIECE);
    std::vector<std::pair<uint64_t, uint64_t>> ranges, held;
    for (uint64_t first = 0; first < ROWS; first += 300) {
        const uint64_t end = std::min<uint64_t>(first + 300, ROWS);
        // True when the range overlaps bytes 2 MiB to 3 MiB. With 1001 bytes a row, that holds for
        // the five ranges covering rows 1800 to 3299; the first of them also reaches into the
        // second piece and the last into the fourth.
        const bool in_third =
            index.row_span(end - 1).second > 2 * PIECE && index.row_start(first) < 3 * PIECE;
        (in_third ? held : ranges).emplace_back(first, end);
    }
    // Finishing out of order shows that a piece is let go of by what is done in it, not by how far
    // the work has come. The fixed seed repeats the same order on each run.
    std::shuffle(ranges.begin(), ranges.end(), std::mt19937(7));
    for (const auto& [first, end] : ranges)
        finished.finish(first, end);
    const uint64_t kept = resident_file_bytes() - before;
    // The third piece waits for its rows, and so may the two it shares a held range with.
    EXPECT_GT(kept, PIECE * 3 / 4);
    EXPECT_LT(kept, 3 * PIECE);
    for (const auto& [first, end] : held)
        finished.finish(first, end);
    // Once the held ranges are finished no piece has rows left, so nearly all of the file must be
    // out of memory again.
    EXPECT_LT(resident_file_bytes(), before + PIECE / 2);
}

}  // namespace
}  // namespace ostrany
