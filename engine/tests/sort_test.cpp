#include "engine/sort.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <numeric>
#include <random>

#include "engine/tests/row_list_util.h"

namespace ostrany {
namespace {

using test::indexed_file;
using test::row_list_outcome;
using test::TempDir;
using Rows = std::vector<uint64_t>;

// The progress of a sort of `count` rows: its keys built, then its rows sorted, each stage
// counted up to `count` when the sort `finished`, and never past it.
void expect_sort_progress(const test::RowListOutcome& outcome, uint64_t count, bool finished) {
    uint64_t keys = 0;
    uint64_t sorted = 0;
    for (const RowListEvent::Progress& p : outcome.progress) {
        EXPECT_EQ(p.total, count);
        EXPECT_LE(p.done, count);
        if (p.sorting) {
            sorted = std::max(sorted, p.done);
        } else {
            EXPECT_EQ(sorted, 0u) << "keys reported after the sorting started";
            keys = std::max(keys, p.done);
        }
    }
    if (finished) {
        EXPECT_EQ(keys, count);
        EXPECT_EQ(sorted, count);
    }
}

Rows sorted_rows(const test::IndexedFile& file, size_t column, SortRows rows, bool ascending,
                 bool latin1 = false) {
    auto receiver = spawn_sort(file.source, file.index, ',', column, std::move(rows), ascending,
                               latin1, CancelFlag());
    auto outcome = row_list_outcome(receiver);
    EXPECT_EQ(outcome.finals, 1u);
    EXPECT_TRUE(outcome.final_came_last);
    EXPECT_TRUE(outcome.done.has_value());
    if (outcome.done)
        expect_sort_progress(outcome, outcome.done->size(), true);
    return outcome.done.value_or(Rows{});
}

Rows all_rows(const test::IndexedFile& file) {
    Rows rows(file.index->row_count());
    std::iota(rows.begin(), rows.end(), 0);
    return rows;
}

// Each case is one column of fields, one per row; the expected order names rows.
TEST(Sort, KeyOrder) {
    struct Case {
        const char* name;
        std::string csv;
        Rows ascending;
        Rows descending;
    };
    const Case cases[] = {
        {"numbers before texts", "10\n9\nabc\n\n2.5\n", {4, 1, 0, 3, 2}, {2, 3, 0, 1, 4}},
        {"equal keys keep their order", "b\na\nb\na\n", {1, 3, 0, 2}, {2, 0, 3, 1}},
        {"a number with spaces; a text of spaces",
         "abc\n 10 \n   \n9\n",
         {3, 1, 2, 0},
         {0, 2, 1, 3}},
        {"texts by bytes", "a\nB\n\xC3\x89\nz\n", {1, 0, 3, 2}, {2, 3, 0, 1}},
        {"a prefix first", "abcdefghij\nabcdefgh\nabcdefghi\nabc\n", {3, 1, 2, 0}, {0, 2, 1, 3}},
        {"long texts by their tails",
         "prefix__b\nprefix__a\nprefix__ab\nprefix__a\n",
         {1, 3, 2, 0},
         {0, 2, 3, 1}},
        {"a NUL byte sorts by value", std::string("ab\0\nab\n", 6), {1, 0}, {0, 1}},
        {"around the key's 11 bytes",
         "abcdefghijk\nabcdefghij\nabcdefghijkl\nabcdefghijj\nabcdefghijkk\nabcdefghijk\n",
         {1, 3, 0, 5, 4, 2},
         {2, 4, 5, 0, 3, 1}},
        {"NUL bytes where a short text's key is padded",
         std::string("abcdefghi\0\0\nabcdefghi\nabcdefghi\0\nabcdefghi\0\0\0\n", 46),
         {1, 2, 0, 3},
         {3, 0, 2, 1}},
        {"NaN after every number, before texts",
         "nan\ninf\nx\n-inf\nNaN\n0\n",
         {3, 5, 1, 0, 4, 2},
         {2, 4, 0, 1, 5, 3}},
        {"0 and -0 are equal", "-0\n0\n-0\n", {0, 1, 2}, {2, 1, 0}},
        {"number forms", "1e3\n+.5\n-2\n\"1,5\"\n", {2, 1, 0, 3}, {3, 0, 1, 2}},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto file = indexed_file(dir, std::string(c.name) + ".csv", c.csv);
        EXPECT_EQ(sorted_rows(file, 0, all_rows(file), true), c.ascending);
        EXPECT_EQ(sorted_rows(file, 0, all_rows(file), false), c.descending);
    }
}

TEST(Sort, MissingFieldsAndRowsSortAsEmptyText) {
    TempDir dir;
    auto file = indexed_file(dir, "sort.csv",
                             "x,5\n"    // 0
                             "y\n"      // 1: no column 1
                             "z,abc\n"  // 2
                             "w,\n");   // 3: an empty field
    // Row 9 lies past the row count (a list kept from an older, longer index).
    EXPECT_EQ(sorted_rows(file, 1, Rows{2, 9, 1, 0, 3}, true), (Rows{0, 9, 1, 3, 2}));
    EXPECT_EQ(sorted_rows(file, 1, Rows{2, 9, 1, 0, 3}, false), (Rows{2, 3, 1, 9, 0}));
}

TEST(Sort, OnlyTheListedRowsInTheirOrder) {
    TempDir dir;
    auto file = indexed_file(dir, "sort.csv", "h\n3\n1\n2\n1\n");
    EXPECT_EQ(sorted_rows(file, 0, Rows{4, 2, 3}, true), (Rows{4, 2, 3}));
    EXPECT_EQ(sorted_rows(file, 0, Rows{2, 4, 1}, true), (Rows{2, 4, 1}));
    EXPECT_EQ(sorted_rows(file, 0, Rows{}, true), Rows{});
}

TEST(Sort, ASharedListIsCopiedByTheJobAndLeftAsItWas) {
    TempDir dir;
    auto file = indexed_file(dir, "sort.csv", "c\na\nb\nd\n");
    const auto shared = std::make_shared<const Rows>(Rows{3, 0, 2});
    EXPECT_EQ(sorted_rows(file, 0, SortRows(shared), true), (Rows{2, 0, 3}));
    EXPECT_EQ(*shared, (Rows{3, 0, 2}));
    EXPECT_EQ(sorted_rows(file, 0, SortRows(SharedRows{}), true), Rows{});
}

TEST(Sort, ARangeIsListedByTheJob) {
    TempDir dir;
    auto file = indexed_file(dir, "sort.csv", "h\n3\n1\n2\n1\n");
    EXPECT_EQ(sorted_rows(file, 0, WorkRange{1, 5}, true), (Rows{2, 4, 3, 1}));
    EXPECT_EQ(sorted_rows(file, 0, WorkRange{1, 5}, false), (Rows{1, 3, 4, 2}));
    // A header-only file: the range is empty, or even reversed.
    EXPECT_EQ(sorted_rows(file, 0, WorkRange{5, 5}, true), Rows{});
    EXPECT_EQ(sorted_rows(file, 0, WorkRange{1, 0}, true), Rows{});
}

TEST(Sort, Latin1FieldsAreDecoded) {
    TempDir dir;
    // E9 decodes to C3 A9, which sorts after every ASCII letter.
    auto file = indexed_file(dir, "sort.csv", "\xE9\nz\n");
    EXPECT_EQ(sorted_rows(file, 0, all_rows(file), true, true), (Rows{1, 0}));
}

TEST(Sort, CancelledBeforeTheStart) {
    TempDir dir;
    auto file = indexed_file(dir, "sort.csv", "2\n1\n");
    CancelFlag cancel;
    cancel.cancel();
    auto receiver = spawn_sort(file.source, file.index, ',', 0, Rows{0, 1}, true, false, cancel);
    auto outcome = row_list_outcome(receiver);
    EXPECT_TRUE(outcome.cancelled);
    EXPECT_EQ(outcome.finals, 1u);
    EXPECT_FALSE(outcome.done);
}

TEST(Sort, RefusesAtOnceWhatWouldNotFitItsMemory) {
    TempDir dir;
    auto file = indexed_file(dir, "sort.csv", "h\n3\n1\n2\n");
    struct Case {
        SortRows rows;
        uint64_t count;
        const char* error;
    };
    const Case cases[] = {
        {Rows{3, 1, 2}, 3, "Mémoire insuffisante pour trier 3 lignes."},
        {std::make_shared<const Rows>(Rows{1, 2}), 2, "Mémoire insuffisante pour trier 2 lignes."},
        // Refused before a single row is listed.
        {WorkRange{1, 1'234'568}, 1'234'567, "Mémoire insuffisante pour trier 1 234 567 lignes."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        EXPECT_EQ(sort_out_of_memory_text(c.count), c.error);
        auto receiver = spawn_sort(file.source, file.index, ',', 0, c.rows, true, false,
                                   CancelFlag(), SortLimits{sort_memory_bytes(c.count) - 1});
        auto outcome = row_list_outcome(receiver);
        EXPECT_EQ(outcome.failed, c.error);
        EXPECT_EQ(outcome.finals, 1u);
        EXPECT_FALSE(outcome.done);
    }
    // At the bound, it sorts.
    auto receiver = spawn_sort(file.source, file.index, ',', 0, Rows{1, 2, 3}, false, false,
                               CancelFlag(), SortLimits{sort_memory_bytes(3)});
    EXPECT_EQ(row_list_outcome(receiver).done, (Rows{1, 3, 2}));
}

TEST(SortKeys, KeyForRow) {
    TempDir dir;
    auto file = indexed_file(dir, "sort.csv", " 10 ,x\n   ,y\nonly\n");
    auto key = [&](uint64_t row, size_t column) {
        return sort_key_for_row(*file.source, *file.index, ',', column, false, row);
    };
    auto [row, ten] = key(0, 0);
    EXPECT_EQ(row, 0u);
    EXPECT_EQ(std::get<SortKey::Number>(ten.value).value, 10);
    EXPECT_EQ(std::get<SortKey::Text>(key(1, 0).second.value).value, "   ");
    EXPECT_EQ(std::get<SortKey::Text>(key(2, 1).second.value).value, "");
    EXPECT_EQ(std::get<SortKey::Text>(key(7, 0).second.value).value, "");
}

TEST(SortKeys, InsertionSortIsStable) {
    auto number = [](double v) { return SortKey{SortKey::Number{v}}; };
    auto text = [](std::string v) { return SortKey{SortKey::Text{std::move(v)}}; };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    std::vector<std::pair<uint64_t, SortKey>> pairs = {
        {0, text("b")},    {1, number(nan)}, {2, number(2)}, {3, text("")},
        {4, number(-0.0)}, {5, number(nan)}, {6, number(0)}, {7, text("b")},
    };
    sort_row_keys_small(pairs);
    Rows order;
    for (const auto& [row, key] : pairs)
        order.push_back(row);
    EXPECT_EQ(order, (Rows{4, 6, 2, 1, 5, 3, 0, 7}));
}

Rows plain_order(const test::IndexedFile& file, size_t column, const Rows& rows,
                 bool latin1 = false) {
    std::vector<std::pair<uint64_t, SortKey>> pairs;
    for (uint64_t row : rows)
        pairs.push_back(sort_key_for_row(*file.source, *file.index, ',', column, latin1, row));
    std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) {
        return sort_key_less(a.second, b.second);
    });
    Rows order;
    for (const auto& [row, key] : pairs)
        order.push_back(row);
    return order;
}

// Random fields against the plain order of sort_key_for_row keys, over several blocks of keys
// and with lists that are not in file order.
TEST(Sort, AgreesWithThePlainOrder) {
    std::mt19937 rng(23);
    const char* pieces[] = {"",     " ",        "nan",       "-0",         "0",      "1e3",
                            "-7.5", "inf",      "abc",       "ab",         "B",      "\xC3\xA9",
                            "\xFF", "prefix__", "prefix__x", "prefix__xy", "\"q,q\""};
    std::string csv;
    for (int row = 0; row < 150'000; ++row) {
        csv += std::to_string(row);
        if (rng() % 50 == 0) {  // no column 1
            csv += "\n";
            continue;
        }
        csv += ",";
        if (rng() % 3 == 0) {
            csv += std::to_string(static_cast<int>(rng() % 2000) - 1000);
        } else {
            csv += pieces[rng() % std::size(pieces)];
            csv += pieces[rng() % std::size(pieces)];
        }
        csv += "\n";
    }
    TempDir dir;
    auto file = indexed_file(dir, "random.csv", csv);
    const uint64_t row_count = file.index->row_count();

    Rows in_order = all_rows(file);
    Rows shuffled = in_order;
    std::shuffle(shuffled.begin(), shuffled.end(), rng);
    Rows sparse;  // increasing, with small gaps read through and large ones skipped
    for (uint64_t row = 0; row < row_count; row += 1 + (rng() % 40 == 0 ? 500 : rng() % 12))
        sparse.push_back(row);
    for (const Rows& rows : {in_order, shuffled, sparse}) {
        Rows expected = plain_order(file, 1, rows);
        ASSERT_EQ(sorted_rows(file, 1, rows, true), expected);
        std::reverse(expected.begin(), expected.end());
        ASSERT_EQ(sorted_rows(file, 1, rows, false), expected);
    }
}

// Texts that share long prefixes are told apart 8 bytes at a time, and whole past 64 bytes;
// large runs of equal prefixes cross the chunks in which runs are looked for.
TEST(Sort, LongCommonPrefixes) {
    std::mt19937 rng(29);
    std::string csv;
    for (int row = 0; row < 200'000; ++row) {
        const unsigned kind = rng() % 4;
        if (kind == 0) {
            csv += std::string(60 + rng() % 30, 'p');
        } else if (kind == 1) {
            csv += std::string(12, 'q');
            for (unsigned i = rng() % 4; i > 0; --i)
                csv += "ab"[rng() % 2];
        } else if (kind == 2) {
            csv += std::string(70, 'p');
            for (unsigned i = rng() % 4; i > 0; --i)
                csv += "ab"[rng() % 2];
        } else {
            csv += std::to_string(rng() % 100);
        }
        csv += '\n';
    }
    TempDir dir;
    auto file = indexed_file(dir, "prefixes.csv", csv);
    const Rows rows = all_rows(file);
    Rows expected = plain_order(file, 0, rows);
    ASSERT_EQ(sorted_rows(file, 0, rows, true), expected);
    std::reverse(expected.begin(), expected.end());
    ASSERT_EQ(sorted_rows(file, 0, rows, false), expected);
}

// Runs of long texts with equal bytes so far are refined in parallel chunks of keys. Here runs
// cross the chunk boundaries at the first refinement depth and inside a large run of texts with
// a common 16-byte start. In each family but the first, one text goes on with the bytes of the
// family before it: once its run is refined, it reads as the continuation of its unrefined
// neighbour. Texts that are prefixes of others, texts compared whole past 64 bytes, numbers and
// NaN are mixed in; lists in file order and shuffled, both directions.
TEST(Sort, RefinedRunsAcrossEveryChunkBoundary) {
    std::mt19937 rng(31);
    const auto digits = [&] { return std::to_string(rng() % 100'000); };
    std::vector<std::string> fields;
    for (int i = 0; i < 10'000; ++i) {
        const char* numbers[] = {"nan", "NaN", "-0", "0", "inf", "-inf", "1e300", "-7.5"};
        fields.push_back(i % 2 ? numbers[rng() % std::size(numbers)]
                               : std::to_string(static_cast<int>(rng() % 20'000) - 10'000));
    }
    for (int i = 0; i < 8'000; ++i)
        fields.push_back(std::string(60 + rng() % 10, 'p') + (rng() % 4 ? digits() : ""));
    // Family sizes such that a chunk boundary falls inside a family's run at both depths.
    for (const auto& [start, family_size] :
         {std::pair{std::string(), 8'000}, std::pair{std::string(16, 'z'), 14'000}}) {
        const auto tag = [](int f) { return std::string(7, 'k') + static_cast<char>('a' + f); };
        for (int f = 0; f < 9; ++f) {
            for (int i = 0; i < family_size; ++i) {
                std::string text = start + tag(f);
                if (i == 0 && f > 0)
                    text += tag(f - 1) + digits();
                else if (f > 0 || rng() % 4 != 0)  // else a prefix of the family's other texts
                    text += std::string(1 + rng() % 12, 'q') + digits();
                fields.push_back(std::move(text));
            }
        }
    }
    std::shuffle(fields.begin(), fields.end(), rng);
    std::string csv;
    for (const auto& field : fields)
        csv += field + '\n';
    TempDir dir;
    auto file = indexed_file(dir, "runs.csv", csv);
    Rows in_order = all_rows(file);
    Rows shuffled = in_order;
    std::shuffle(shuffled.begin(), shuffled.end(), rng);
    for (const Rows& rows : {in_order, shuffled}) {
        Rows expected = plain_order(file, 0, rows);
        ASSERT_EQ(sorted_rows(file, 0, rows, true), expected);
        std::reverse(expected.begin(), expected.end());
        ASSERT_EQ(sorted_rows(file, 0, rows, false), expected);
    }
}

// Texts past their first 8 bytes are read again from the file, so what a field looks like in
// the file (quoted, Latin-1, one of several columns) must give the bytes its key was made of.
// Past 64 equal bytes a run is sorted whole: from copies when it is short and small, else
// reading its texts again at each comparison (a long run, or texts of megabytes).
TEST(Sort, RefinedTextsReadAgainFromTheFile) {
    std::mt19937 rng(37);
    const auto pick = [&](std::initializer_list<const char*> texts) {
        return std::string(texts.begin()[rng() % texts.size()]);
    };
    struct Case {
        const char* name;
        std::function<std::string(int)> field;  // of row i; commas are quoted
        int rows;
        bool latin1;
    };
    const std::string long_start(100, 'w');
    const std::string huge_start(3 << 20, 'h');
    const Case cases[] = {
        {"quoted, with separators and doubled quotes",
         [&](int) {
             return "\"" + pick({"abcdefgh,", "abcdefgh\"\"", "abcdefg"}) +
                    pick({"x", ",y", "\"\"z", ""}) + "\"";
         },
         3'000, false},
        {"Latin-1 bytes decoded past the first 8",
         [&](int) {
             return pick({"caf\xE9\xE9\xE9\xE9\xE9", "caf\xE9\xE9\xE9\xE9\xE9\xE9",
                          "caf\xE9\xE9\xE9\xE9"
                          "e"}) +
                    pick({"\xE9", "z", ""});
         },
         3'000, true},
        {"invalid UTF-8 past the first 8",
         [&](int) {
             return pick({"12345678\xFF", "12345678\xC3", "12345678\xC3\xA9"}) +
                    pick({"\xFF", "a", ""});
         },
         3'000, false},
        {"a long run equal for 100 bytes, duplicates among it",
         [&](int) { return long_start + std::to_string(rng() % 300); }, 9'000, false},
        {"a short run of texts of megabytes",
         [&](int i) {
             return i % 2 ? huge_start + pick({"b", "a", "ab", ""}) : std::to_string(i);
         },
         12, false},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string csv;
        for (int i = 0; i < c.rows; ++i)
            csv += std::to_string(i) + "," + c.field(i) + "\n";
        auto file = indexed_file(dir, "refined.csv", csv);
        Rows rows = all_rows(file);
        std::shuffle(rows.begin(), rows.end(), rng);
        Rows expected = plain_order(file, 1, rows, c.latin1);
        ASSERT_EQ(sorted_rows(file, 1, rows, true, c.latin1), expected);
        std::reverse(expected.begin(), expected.end());
        ASSERT_EQ(sorted_rows(file, 1, rows, false, c.latin1), expected);
    }
}

// Past a million keys a range is partitioned by all threads, piece by piece: numbers of few
// values, short texts and a few long ones to refine, in both directions.
TEST(Sort, MillionsOfKeysPartitionedInPieces) {
    std::mt19937 rng(41);
    std::string csv;
    for (int row = 0; row < 1'100'000; ++row) {
        const unsigned kind = rng() % 64;
        if (kind < 16)
            csv += std::to_string(rng() % 50);
        else if (kind == 16)
            csv += "same_start_" + std::to_string(rng() % 5000);
        else
            csv += "t" + std::to_string(rng() % 100'000);
        csv += '\n';
    }
    TempDir dir;
    auto file = indexed_file(dir, "million.csv", csv);
    Rows rows = all_rows(file);
    std::shuffle(rows.begin(), rows.end(), rng);
    Rows expected = plain_order(file, 0, rows);
    ASSERT_EQ(sorted_rows(file, 0, rows, true), expected);
    std::reverse(expected.begin(), expected.end());
    ASSERT_EQ(sorted_rows(file, 0, rows, false), expected);
}

// A cancel lands anywhere in key building, sorting or refining: one final message, last, and a
// Done that comes anyway is whole. A sort whose receiver is gone ends too.
TEST(Sort, StopsAtAnyMoment) {
    std::mt19937 rng(37);
    std::string csv;
    for (int row = 0; row < 150'000; ++row)
        csv += std::string(8 + rng() % 40, 'p') + std::to_string(rng() % 1000) + '\n';
    TempDir dir;
    auto file = indexed_file(dir, "stop.csv", csv);
    const Rows rows = all_rows(file);
    const Rows expected = plain_order(file, 0, rows);
    for (const int delay_us : {0, 300, 1'000, 3'000, 10'000, 30'000}) {
        SCOPED_TRACE(delay_us);
        CancelFlag cancel;
        auto receiver = spawn_sort(file.source, file.index, ',', 0, rows, true, false, cancel);
        std::this_thread::sleep_for(std::chrono::microseconds(delay_us));
        cancel.cancel();
        const auto outcome = row_list_outcome(receiver);
        EXPECT_EQ(outcome.finals, 1u);
        EXPECT_TRUE(outcome.final_came_last);
        expect_sort_progress(outcome, rows.size(), outcome.done.has_value());
        if (outcome.done) {
            EXPECT_EQ(*outcome.done, expected);
        }

        auto dropped = spawn_sort(file.source, file.index, ',', 0, rows, true, false, CancelFlag());
        std::this_thread::sleep_for(std::chrono::microseconds(delay_us));
        dropped = Receiver<RowListEvent>();
    }
    const std::weak_ptr<const FileSource> source = file.source;
    file = {};
    EXPECT_TRUE(test::released(source));
}

}  // namespace
}  // namespace ostrany
