#include "engine/query.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "engine/rows.h"
#include "engine/tests/row_list_util.h"
#include "engine/text.h"

namespace ostrany {
namespace {

using test::indexed_file;
using test::row_list_outcome;
using test::TempDir;
using Rows = std::vector<uint64_t>;

RowListEvent::Done done_of(const test::RowListOutcome& outcome) {
    EXPECT_EQ(outcome.finals, 1u);
    EXPECT_TRUE(outcome.final_came_last);
    EXPECT_TRUE(outcome.done.has_value());
    return {outcome.done.value_or(Rows{})};
}

// ---- Row search ----

constexpr std::string_view PEOPLE =
    "name,city\n"                 // 0
    "xABCx,Paris\n"               // 1
    "abc,Lyon\n"                  // 2
    "short\n"                     // 3: no column 1
    ",Nice\n"                     // 4: empty field 0
    "\"a,b\",Lille\n"             // 5: quoted separator
    "\xC3\xA9t\xC3\xA9,Reims\n"   // 6: été
    "\xC3\x89T\xC3\x89,Dijon\n";  // 7: ÉTÉ

TEST(RowSearch, Matches) {
    TempDir dir;
    auto file = indexed_file(dir, "people.csv", PEOPLE);
    struct Case {
        size_t column;
        std::string needle;
        bool case_sensitive;
        uint64_t first_row;
        Rows expected;
    };
    const Case cases[] = {
        {0, "abc", false, 1, {1, 2}},
        {0, "abc", true, 1, {2}},
        {0, "ABC", true, 1, {1}},
        {0, "a,b", false, 1, {5}},       // the field is unquoted first
        {0, "\xC3\xA9", false, 1, {6}},  // é folds to nothing: É does not match
        {0, "\xC3\x89", false, 1, {7}},
        {0, "t", false, 1, {3, 6, 7}},
        {1, "i", false, 1, {1, 4, 5, 6, 7}},  // row 3 has no column 1
        {1, "CITY", false, 0, {0}},           // the header is a row like any other
        {1, "city", false, 1, {}},
        {2, "a", false, 0, {}},                    // no row has a third field
        {0, "", false, 1, {1, 2, 3, 4, 5, 6, 7}},  // every row, those lacking the column too
        {1, "", false, 8, {}},
        {1, "", false, 100, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.needle + " in column " + std::to_string(c.column));
        auto receiver = spawn_row_search(file.source, file.index, ',', c.column, c.needle,
                                         c.case_sensitive, c.first_row, false, CancelFlag());
        auto outcome = row_list_outcome(receiver);
        EXPECT_EQ(done_of(outcome).rows, c.expected);
        if (c.needle.empty()) {
            EXPECT_TRUE(outcome.progress.empty());
        }
    }
}

TEST(RowSearch, Latin1FieldsAreDecodedFirst) {
    TempDir dir;
    auto file = indexed_file(dir, "latin1.csv", "caf\xE9,1\nthe,2\n");
    auto receiver =
        spawn_row_search(file.source, file.index, ',', 0, "\xC3\xA9", false, 0, true, CancelFlag());
    EXPECT_EQ(done_of(row_list_outcome(receiver)).rows, Rows{0});
    // The raw bytes hold a lone E9, not the needle's two UTF-8 bytes.
    auto raw = spawn_file_search(file.source, file.index, "\xC3\xA9", false, CancelFlag());
    EXPECT_EQ(done_of(row_list_outcome(raw)).rows, Rows{});
}

// Random quoted rows, searched by the job and by field_at row after row.
TEST(RowSearch, AgreesWithFieldAtOnRandomRows) {
    std::mt19937 rng(11);
    const std::string alphabet = "aAbB,\"\n xy";
    std::string csv;
    for (int row = 0; row < 130'000; ++row) {
        const int len = static_cast<int>(rng() % 9);
        for (int i = 0; i < len; ++i)
            csv += alphabet[rng() % alphabet.size()];
        csv += '\n';
    }
    TempDir dir;
    auto file = indexed_file(dir, "random.csv", csv);
    for (const bool case_sensitive : {false, true}) {
        const std::string needle = "Ab";
        Rows expected;
        for (uint64_t row = 1; row < file.index->row_count(); ++row) {
            auto field = field_at(*file.source, *file.index, row, ',', 1, false);
            if (!field)
                continue;
            if (!case_sensitive)
                ascii_lowercase_in_place(*field);
            if (field->find(case_sensitive ? needle : "ab") != std::string::npos)
                expected.push_back(row);
        }
        auto receiver = spawn_row_search(file.source, file.index, ',', 1, needle, case_sensitive, 1,
                                         false, CancelFlag());
        auto outcome = row_list_outcome(receiver);
        EXPECT_EQ(done_of(outcome).rows, expected);
        EXPECT_FALSE(expected.empty());
        // Units of 50 000 rows; their sizes add up to the rows searched.
        const uint64_t total = file.index->row_count() - 1;
        EXPECT_EQ(outcome.progress.size(), (total + WORK_RANGE_ROWS - 1) / WORK_RANGE_ROWS);
        EXPECT_EQ(test::largest_done(outcome), total);
        for (const auto& p : outcome.progress)
            EXPECT_EQ(p.total, total);
    }
}

TEST(RowSearch, CancelledBeforeTheStartReadsNothing) {
    TempDir dir;
    auto file = indexed_file(dir, "people.csv", PEOPLE);
    CancelFlag cancel;
    cancel.cancel();
    auto receiver = spawn_row_search(file.source, file.index, ',', 0, "a", false, 0, false, cancel);
    auto outcome = row_list_outcome(receiver);
    EXPECT_TRUE(outcome.cancelled);
    EXPECT_EQ(outcome.finals, 1u);
    EXPECT_TRUE(outcome.progress.empty());
    EXPECT_FALSE(outcome.done);
}

TEST(RowSearch, EmptyRangeEndsAtOnce) {
    TempDir dir;
    auto file = indexed_file(dir, "people.csv", PEOPLE);
    auto receiver =
        spawn_row_search(file.source, file.index, ',', 0, "a", false, 8, false, CancelFlag());
    auto outcome = row_list_outcome(receiver);
    EXPECT_EQ(done_of(outcome).rows, Rows{});
    EXPECT_TRUE(outcome.progress.empty());
    // With the flag set, the cancelled outcome instead.
    CancelFlag cancel;
    cancel.cancel();
    auto cancelled =
        spawn_row_search(file.source, file.index, ',', 0, "a", false, 8, false, cancel);
    EXPECT_TRUE(row_list_outcome(cancelled).cancelled);
}

TEST(RowSearch, DroppedReceiverLetsTheJobEndQuietly) {
    TempDir dir;
    std::string csv;
    for (int row = 0; row < 200'000; ++row)
        csv += "abc,def\n";
    auto file = indexed_file(dir, "many.csv", csv);
    std::weak_ptr<const FileSource> watched = file.source;
    {
        auto receiver =
            spawn_row_search(file.source, file.index, ',', 1, "e", false, 0, false, CancelFlag());
    }
    file.source.reset();
    EXPECT_TRUE(test::released(watched));
}

TEST(RowSearch, RowsThatCannotBeReadDoNotMatch) {
    TempDir dir;
    std::string csv;
    for (int row = 0; row < 1000; ++row)
        csv += "needle,x\n";
    auto file = indexed_file(dir, "shrinking.csv", csv);
    std::filesystem::resize_file(file.source->path(), 9 * 400);
    auto receiver =
        spawn_row_search(file.source, file.index, ',', 0, "needle", false, 0, false, CancelFlag());
    const Rows rows = done_of(row_list_outcome(receiver)).rows;
    ASSERT_EQ(rows.size(), 400u);
    EXPECT_EQ(rows.back(), 399u);
}

// ---- Substring searcher ----

TEST(SubstringSearcher, FindsEveryPlacement) {
    // Needles of 1 to 40 bytes at every offset of a buffer, against std::string_view::find.
    std::mt19937 rng(5);
    for (size_t n = 1; n <= 40; ++n) {
        std::string needle;
        for (size_t i = 0; i < n; ++i)
            needle += static_cast<char>('a' + rng() % 3);
        const SubstringSearcher searcher(needle);
        for (size_t len = 0; len < 90; len += 7) {
            std::string hay;
            for (size_t i = 0; i < len; ++i)
                hay += static_cast<char>('a' + rng() % 3);
            hay.append(SubstringSearcher::PADDING, needle[0]);  // never reported
            const auto* bytes = reinterpret_cast<const uint8_t*>(hay.data());
            const std::string_view view(hay.data(), len);
            for (size_t from = 0; from <= len; ++from)
                ASSERT_EQ(searcher.find(bytes, len, from), view.find(needle, from));
        }
    }
}

// ---- Raw-file search ----

TEST(FileSearch, Matches) {
    TempDir dir;
    auto file = indexed_file(dir, "raw.csv",
                             "id,Text\n"       // 0
                             "1,xABCx\n"       // 1
                             "2,aaa\n"         // 2
                             "3,\"q,r\"\n"     // 3
                             "4,abcabc\n"      // 4
                             "5,end\n"         // 5
                             "6,\xC3\xA9\n"    // 6
                             "7,\xC3\x89\n");  // 7
    struct Case {
        std::string needle;
        bool case_sensitive;
        Rows expected;
    };
    const Case cases[] = {
        {"abc", false, {1, 4}},  // several occurrences in row 4 list it once
        {"abc", true, {4}},
        {"ABC", true, {1}},
        {"text", false, {0}},     // the header line is searched too
        {"aa", false, {2}},       // aaa holds one occurrence (no overlap)
        {"\"q,r\"", false, {3}},  // raw bytes: quotes and separators included
        {",x", false, {1}},
        {"d\n6", false, {5}},  // across a line end: the row where it starts
        {"\xC3\xA9", false, {6}},
        {"zzz", false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.needle);
        auto receiver =
            spawn_file_search(file.source, file.index, c.needle, c.case_sensitive, CancelFlag());
        auto outcome = row_list_outcome(receiver);
        EXPECT_EQ(done_of(outcome).rows, c.expected);
        ASSERT_EQ(outcome.progress.size(), 1u);
        EXPECT_EQ(outcome.progress[0].done, file.source->mapped_len());
        EXPECT_EQ(outcome.progress[0].total, file.source->mapped_len());
    }
}

TEST(FileSearch, EmptyNeedleAndEmptyFile) {
    TempDir dir;
    auto file = indexed_file(dir, "raw.csv", "abc\n");
    auto receiver = spawn_file_search(file.source, file.index, "", false, CancelFlag());
    auto outcome = row_list_outcome(receiver);
    EXPECT_EQ(done_of(outcome).rows, Rows{});
    EXPECT_TRUE(outcome.progress.empty());

    auto empty = indexed_file(dir, "empty.csv", "");
    auto on_empty = spawn_file_search(empty.source, empty.index, "abc", false, CancelFlag());
    outcome = row_list_outcome(on_empty);
    EXPECT_EQ(done_of(outcome).rows, Rows{});
    EXPECT_TRUE(outcome.progress.empty());
}

TEST(FileSearch, Windows) {
    const uint64_t W = SEARCH_WINDOW_BYTES;
    EXPECT_TRUE(search_windows(0, 3).empty());
    EXPECT_EQ(search_windows(10, 3), (std::vector<SearchWindow>{{0, 10, 10}}));
    EXPECT_EQ(search_windows(W, 1), (std::vector<SearchWindow>{{0, W, W}}));
    EXPECT_EQ(search_windows(2 * W + 5, 4),
              (std::vector<SearchWindow>{
                  {0, W, W + 3}, {W, 2 * W, 2 * W + 3}, {2 * W, 2 * W + 5, 2 * W + 5}}));
    EXPECT_EQ(search_windows(W + 1, 4),
              (std::vector<SearchWindow>{{0, W, W + 1}, {W, W + 1, W + 1}}));
}

// An occurrence that straddles the first window boundary is found once, for the row in which
// it starts; the progress adds up to the mapped length.
TEST(FileSearch, OccurrenceAcrossTheWindowBoundary) {
    const uint64_t W = SEARCH_WINDOW_BYTES;
    std::string bytes(W + 100, 'x');
    for (uint64_t at = 99; at < bytes.size(); at += 100)
        bytes[at] = '\n';
    // Rows are 100 bytes long, so the boundary falls inside a row: put "NEEDLE" across it.
    const uint64_t at = W - 3;
    bytes.replace(at, 6, "NEEDLE");
    TempDir dir;
    auto file = indexed_file(dir, "big.csv", bytes);
    auto receiver = spawn_file_search(file.source, file.index, "needle", false, CancelFlag());
    auto outcome = row_list_outcome(receiver);
    EXPECT_EQ(done_of(outcome).rows, Rows{at / 100});
    EXPECT_EQ(outcome.progress.size(), 2u);
    EXPECT_EQ(test::largest_done(outcome), bytes.size());
}

// The rows of the occurrences of `needle` found left to right without overlap in the folded
// bytes: the raw-file search of a file shorter than one window.
Rows plain_scan(std::string bytes, std::string needle, const RowIndex& index) {
    ascii_lowercase_in_place(bytes);
    ascii_lowercase_in_place(needle);
    Rows rows;
    for (size_t at = bytes.find(needle); at != std::string::npos;
         at = bytes.find(needle, at + needle.size())) {
        const uint64_t row = row_of_offset(index, at);
        if (rows.empty() || rows.back() != row)
            rows.push_back(row);
    }
    return rows;
}

// Random bytes with planted needles, against the plain scan: every slice boundary inside the
// window is crossed many times.
TEST(FileSearch, AgreesWithAPlainScan) {
    std::mt19937 rng(3);
    const std::string alphabet = "aAbB\n,\"";
    std::string bytes(3 * 1024 * 1024 + 77, ' ');
    for (auto& c : bytes)
        c = alphabet[rng() % alphabet.size()];
    // Around every 64 KiB boundary, needles at each offset near it.
    for (uint64_t boundary = 1 << 16; boundary < bytes.size(); boundary += 1 << 16) {
        for (uint64_t at = boundary - 12; at < boundary + 4; at += 5)
            bytes.replace(at, 4, "AbaB");
    }
    TempDir dir;
    auto file = indexed_file(dir, "random.csv", bytes);
    for (const std::string needle : {"abab", "ab", "a\nb", "a\na", "\"", "aBaBa"}) {
        SCOPED_TRACE(needle);
        const Rows expected = plain_scan(bytes, needle, *file.index);
        ASSERT_FALSE(expected.empty());
        auto receiver = spawn_file_search(file.source, file.index, needle, false, CancelFlag());
        EXPECT_EQ(done_of(row_list_outcome(receiver)).rows, expected);
    }
}

// A needle holding a line feed can overlap itself across two rows: the occurrence that starts
// first hides the overlapping one, even across the slices a window is read in.
TEST(FileSearch, OverlapAcrossRowsFollowsTheChain) {
    std::string bytes(3 * 1024 * 1024, 'x');
    for (uint64_t at = 99; at < bytes.size(); at += 100)
        bytes[at] = '\n';
    // "a\na\na" with its first line feed on every 64 KiB boundary: "a\na" occurs at the first
    // and at the second 'a' (the next row), and only the first counts.
    for (uint64_t boundary = 1 << 16; boundary + 4 < bytes.size(); boundary += 1 << 16)
        bytes.replace(boundary - 1, 5, "a\na\na");
    TempDir dir;
    auto file = indexed_file(dir, "chain.csv", bytes);
    const Rows expected = plain_scan(bytes, "a\na", *file.index);
    ASSERT_EQ(expected.size(), bytes.size() / (1 << 16) - 1);
    auto receiver = spawn_file_search(file.source, file.index, "a\na", true, CancelFlag());
    EXPECT_EQ(done_of(row_list_outcome(receiver)).rows, expected);
}

// Needles longer than the slices a window is read in, and longer than the file.
TEST(FileSearch, LongNeedles) {
    std::mt19937 rng(9);
    // No line feed in [300 000, 1 200 000): a needle from there is searched slice by slice in
    // parallel, one with a line feed in one chain.
    std::string bytes(1536 * 1024, ' ');
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = (i >= 300'000 && i < 1'200'000) ? "ab"[rng() % 2] : "ab\n"[rng() % 3];
    TempDir dir;
    auto file = indexed_file(dir, "long.csv", bytes);
    for (const size_t at : {size_t{100'000}, size_t{400'000}}) {
        const std::string needle = bytes.substr(at, 300'000);
        const Rows expected = plain_scan(bytes, needle, *file.index);
        ASSERT_FALSE(expected.empty());
        auto receiver = spawn_file_search(file.source, file.index, needle, true, CancelFlag());
        EXPECT_EQ(done_of(row_list_outcome(receiver)).rows, expected);
    }
    auto receiver = spawn_file_search(file.source, file.index, bytes + "a", true, CancelFlag());
    EXPECT_EQ(done_of(row_list_outcome(receiver)).rows, Rows{});
}

TEST(FileSearch, AppendedBytesAreNotSearched) {
    TempDir dir;
    auto file = indexed_file(dir, "growing.log", "first line\n");
    {
        std::ofstream out(file.source->path(), std::ios::app | std::ios::binary);
        out << "needle\n";
    }
    auto grown = std::make_shared<const RowIndex>(build_index_quiet(*file.source, ','));
    ASSERT_EQ(grown->row_count(), 2u);
    auto receiver = spawn_file_search(file.source, grown, "needle", false, CancelFlag());
    EXPECT_EQ(done_of(row_list_outcome(receiver)).rows, Rows{});
    // The row search reads the rows the newer index holds.
    auto rows =
        spawn_row_search(file.source, grown, ',', 0, "needle", false, 0, false, CancelFlag());
    EXPECT_EQ(done_of(row_list_outcome(rows)).rows, Rows{1});
}

// A file cut shorter than its mapping: the windows past the new end hold no occurrence, the job
// still ends with Done, and the progress still reaches the mapped length.
TEST(FileSearch, UnreadableWindowsHoldNoOccurrence) {
    const uint64_t W = SEARCH_WINDOW_BYTES;
    std::string bytes(2 * W + 10, 'x');
    for (uint64_t at = 99; at < bytes.size(); at += 100)
        bytes[at] = '\n';
    bytes.replace(1000, 6, "needle");
    bytes.replace(W + 1000, 6, "needle");
    TempDir dir;
    auto file = indexed_file(dir, "cut.csv", bytes);
    std::filesystem::resize_file(file.source->path(), W / 2);
    auto receiver = spawn_file_search(file.source, file.index, "needle", true, CancelFlag());
    auto outcome = row_list_outcome(receiver);
    EXPECT_EQ(done_of(outcome).rows, Rows{10});
    EXPECT_EQ(test::largest_done(outcome), bytes.size());
}

TEST(FileSearch, CancelledBeforeTheStart) {
    TempDir dir;
    auto file = indexed_file(dir, "raw.csv", "abc\n");
    CancelFlag cancel;
    cancel.cancel();
    auto receiver = spawn_file_search(file.source, file.index, "abc", false, cancel);
    auto outcome = row_list_outcome(receiver);
    EXPECT_TRUE(outcome.cancelled);
    EXPECT_EQ(outcome.finals, 1u);
    EXPECT_TRUE(outcome.progress.empty());
}

}  // namespace
}  // namespace ostrany
