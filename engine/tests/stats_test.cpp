/*
 * Checks the column statistics job from end to end and then its parts. The job tests write CSV
 * text to a temporary directory, index it, start the job and drain its channel until it closes, so
 * that Progress messages and the single final message can be judged together. The later tests call
 * the chunk fold, the merge and the value counter directly, where cancellation, NaN and the
 * distinct cap can be set up exactly. Expected results are either worked out by hand or counted
 * beside the file as it is built.
 */
#include "engine/stats.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <random>

#include "engine/number.h"
#include "engine/query.h"
#include "engine/tests/row_list_util.h"

namespace ostrany {
namespace {

using test::indexed_file;
using test::TempDir;
using Top = std::vector<std::pair<std::string, uint64_t>>;

// What one statistics job sent, sorted for the assertions. done stays empty both after a cancelled
// job and when no final message came, so cancelled and finals are needed to tell the two apart.
struct StatsOutcome {
    std::vector<StatsEvent::Progress> progress;
    std::optional<ColumnStats> done;
    bool cancelled = false;
    size_t finals = 0;
    bool final_came_last = true;
};

// Blocks until the job's channel closes. Any final message other than Done is taken as a
// cancellation. Only progress is moved out of the drained job at first, which leaves its final
// message intact for the check that follows.
StatsOutcome stats_outcome(Receiver<StatsEvent>& receiver) {
    auto job = test::drain_job(receiver);
    StatsOutcome outcome{std::move(job.progress), std::nullopt, false, job.finals,
                         job.final_came_last};
    if (job.final) {
        if (auto* done = std::get_if<StatsEvent::Done>(&job.final->value))
            outcome.done = std::move(done->stats);
        else
            outcome.cancelled = true;
    }
    return outcome;
}

// Runs a whole job on a file of its own and also checks that exactly one final message came, as
// the last. The checks are EXPECT because gtest's ASSERT macros return without a value and so
// can't be used in a function that returns one. A job without Done yields a default ColumnStats
// instead of reading an empty optional.
ColumnStats stats_of(std::string_view csv, size_t column, uint64_t first_row = 0,
                     bool latin1 = false) {
    TempDir dir;
    auto file = indexed_file(dir, "stats.csv", csv);
    auto receiver =
        spawn_column_stats(file.source, file.index, ',', column, first_row, latin1, CancelFlag());
    auto outcome = stats_outcome(receiver);
    EXPECT_EQ(outcome.finals, 1u);
    EXPECT_TRUE(outcome.final_came_last);
    EXPECT_TRUE(outcome.done.has_value());
    return outcome.done.value_or(ColumnStats{});
}

TEST(ColumnStats, EmptyRange) {
    TempDir dir;
    auto file = indexed_file(dir, "stats.csv", "a\n1\n");
    // The file has two rows, 0 and 1, so starting at row 2 leaves nothing to read. The job still
    // ends with Done, but sends no Progress.
    auto receiver = spawn_column_stats(file.source, file.index, ',', 0, 2, false, CancelFlag());
    auto outcome = stats_outcome(receiver);
    ASSERT_TRUE(outcome.done);
    EXPECT_TRUE(outcome.progress.empty());
    const ColumnStats& s = *outcome.done;
    EXPECT_EQ(s.count, 0u);
    EXPECT_FALSE(s.numeric);
    // Without any number min and max are 0, while the mean is NaN, so count and numeric have to be
    // read before these fields mean anything.
    EXPECT_EQ(s.min, 0);
    EXPECT_EQ(s.max, 0);
    EXPECT_TRUE(std::isnan(s.mean));
    EXPECT_TRUE(s.top_values.empty());
    EXPECT_EQ(s.distinct, 0u);
    EXPECT_FALSE(s.capped);
}

TEST(ColumnStats, Values) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* name;
        std::string csv;
        size_t column;
        bool numeric;
        double min, max, mean;
        uint64_t count, distinct;
    };
    // One value that is no number makes the column non-numeric, yet min, max and mean still cover
    // the numbers there are: in "1", "", "3" the mean is (1 + 3) / 2 = 2 although count is 3. NaN
    // spoils the mean but is passed over by min and max unless there is nothing else. Distinct
    // values are told apart by their text, so "12" and " 12 " are two.
    const Case cases[] = {
        {"every value empty", "a,\nb,\nc,\n", 1, false, 0, 0, nan, 3, 1},
        {"one empty cell among numbers", "1\n\n3\n", 0, false, 1, 3, 2, 3, 3},
        {"short rows are not counted", "x,1\ny\nz,3\n", 1, true, 1, 3, 2, 2, 2},
        {"white space around a number", "12\n 12 \n", 0, true, 12, 12, 12, 2, 2},
        {"decimal comma", "\"1,5\"\n2\n", 0, false, 2, 2, 2, 2, 2},
        {"number forms", "1e3\n+.5\n-inf\nNaN\n", 0, true, -INFINITY, 1000, nan, 4, 4},
        {"NaN among numbers", "3\nnan\n1\n", 0, true, 1, 3, nan, 3, 3},
        {"only NaN", "nan\nNAN\n", 0, true, nan, nan, nan, 2, 2},
        {"infinite mean", "inf\n5\n", 0, true, 5, INFINITY, INFINITY, 2, 2},
    };
    // NaN is unequal to itself, so a plain EXPECT_EQ would fail on rows that expect NaN.
    // Infinities compare correctly with ==.
    auto same = [](double a, double b) { return (std::isnan(a) && std::isnan(b)) || a == b; };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ColumnStats s = stats_of(c.csv, c.column);
        EXPECT_EQ(s.numeric, c.numeric);
        EXPECT_PRED2(same, s.min, c.min);
        EXPECT_PRED2(same, s.max, c.max);
        EXPECT_PRED2(same, s.mean, c.mean);
        EXPECT_EQ(s.count, c.count);
        EXPECT_EQ(s.distinct, c.distinct);
        EXPECT_FALSE(s.capped);
    }
    // Empty text is a value like the others: it is counted and can lead the top values.
    EXPECT_EQ(stats_of("a,\nb,\nc,\n", 1).top_values, (Top{{"", 3}}));
}

TEST(ColumnStats, TopValuesOrder) {
    std::string csv;
    // Higher counts come first and ties go by byte order: "a" before "b" at 5, and "B" (0x42)
    // before "ab" (0x61) at 2.
    for (const auto& [value, n] : Top{{"b", 5}, {"c", 7}, {"a", 5}, {"ab", 2}, {"B", 2}}) {
        for (uint64_t i = 0; i < n; ++i)
            csv += value + "\n";
    }
    EXPECT_EQ(stats_of(csv, 0).top_values,
              (Top{{"c", 7}, {"a", 5}, {"b", 5}, {"B", 2}, {"ab", 2}}));
    // Only the ten most frequent remain; distinct counts them all.
    csv.clear();
    // Each value occurs one time more than its own number, so no two counts tie. The ten most
    // frequent run from 14, with 15 rows, down to 5, with 6 rows.
    for (int value = 0; value < 15; ++value) {
        for (int i = 0; i <= value; ++i)
            csv += std::to_string(value) + "\n";
    }
    const ColumnStats s = stats_of(csv, 0);
    // Must be an ASSERT, since front() and back() on an empty vector are undefined.
    ASSERT_EQ(s.top_values.size(), TOP_VALUES);
    EXPECT_EQ(s.top_values.front(), (std::pair<std::string, uint64_t>{"14", 15}));
    EXPECT_EQ(s.top_values.back(), (std::pair<std::string, uint64_t>{"5", 6}));
    EXPECT_EQ(s.distinct, 15u);
}

TEST(ColumnStats, DistinctValuesAreCapped) {
    // 25 000 different values, each three times, over two work units.
    std::string csv = "v\n";
    for (int round = 0; round < 3; ++round) {
        for (int value = 0; value < 25'000; ++value)
            csv += "v" + std::to_string(value) + "\n";
    }
    // Starting at row 1 leaves the header "v" out of both the count and the distinct values.
    const ColumnStats s = stats_of(csv, 0, 1);
    EXPECT_TRUE(s.capped);
    // Once capped, distinct reports the cap itself and not the 25 000 values in the file, while
    // count still covers all 3 * 25 000 rows.
    EXPECT_EQ(s.distinct, MAX_DISTINCT_VALUES);
    EXPECT_EQ(s.count, 75'000u);
    EXPECT_FALSE(s.numeric);
}

// Below the cap, the parallel pass over many units gives what a plain count gives.
TEST(ColumnStats, AgreesWithAPlainCount) {
    // A fixed seed gives the same sequence on every run, so a failure can be repeated.
    std::mt19937 rng(17);
    std::string csv = "id,value\n";
    std::map<std::string, uint64_t> counts;
    double sum = 0, min = INFINITY, max = -INFINITY;
    for (int row = 0; row < 260'000; ++row) {
        // The cast comes before the subtraction because rng() is unsigned, and going below zero
        // there would wrap round. Values run from -2500 to 2499.
        const std::string value = std::to_string(static_cast<int>(rng() % 5000) - 2500);
        csv += "x," + value + "\n";
        ++counts[value];
        const double v = std::stod(value);
        sum += v;
        min = std::min(min, v);
        max = std::max(max, v);
    }
    TempDir dir;
    auto file = indexed_file(dir, "numbers.csv", csv);
    auto receiver = spawn_column_stats(file.source, file.index, ',', 1, 1, false, CancelFlag());
    auto outcome = stats_outcome(receiver);
    ASSERT_TRUE(outcome.done);
    const ColumnStats& s = *outcome.done;
    EXPECT_TRUE(s.numeric);
    EXPECT_EQ(s.count, 260'000u);
    EXPECT_EQ(s.min, min);
    EXPECT_EQ(s.max, max);
    // The sums are of whole numbers and stay below 260 000 * 2500 = 6.5e8, which a double holds
    // exactly; the tolerance only leaves room for how the mean is formed.
    EXPECT_NEAR(s.mean, sum / 260'000, 1e-9);
    EXPECT_EQ(s.distinct, counts.size());
    EXPECT_FALSE(s.capped);
    // The map holds far more than TOP_VALUES keys, so the resize cuts the list and never pads it.
    // Sorting has to come first, or the cut would keep the smallest keys instead of the most
    // frequent.
    Top expected(counts.begin(), counts.end());
    sort_top_values(expected);
    expected.resize(TOP_VALUES);
    EXPECT_EQ(s.top_values, expected);
    // One Progress per unit of 50 000 rows, adding up to the rows of the range.
    EXPECT_EQ(outcome.progress.size(), 6u);
    // Units run in parallel and their messages may arrive out of order, so the largest done is
    // checked and not the last one. 260 000 rows make five full units and one of 10 000.
    uint64_t largest = 0;
    for (const auto& p : outcome.progress) {
        EXPECT_EQ(p.total, 260'000u);
        largest = std::max(largest, p.done);
    }
    EXPECT_EQ(largest, 260'000u);
}

TEST(ColumnStats, Latin1ValuesAreDecoded) {
    // The Latin-1 byte E9 comes out as the UTF-8 pair C3 A9.
    const ColumnStats s = stats_of("caf\xE9\ncaf\xE9\n", 0, 0, true);
    EXPECT_EQ(s.top_values, (Top{{"caf\xC3\xA9", 2}}));
}

TEST(ColumnStats, CancelledBeforeTheStart) {
    TempDir dir;
    auto file = indexed_file(dir, "stats.csv", "1\n2\n");
    CancelFlag cancel;
    // Cancelling before the job starts leaves no race: it can't finish any work first. It still
    // owes its one final message.
    cancel.cancel();
    auto receiver = spawn_column_stats(file.source, file.index, ',', 0, 0, false, cancel);
    auto outcome = stats_outcome(receiver);
    EXPECT_TRUE(outcome.cancelled);
    EXPECT_EQ(outcome.finals, 1u);
    EXPECT_TRUE(outcome.progress.empty());
}

TEST(ColumnStats, DroppedReceiverLetsTheJobEndQuietly) {
    TempDir dir;
    std::string csv;
    for (int row = 0; row < 200'000; ++row)
        csv += std::to_string(row % 300) + "\n";
    auto file = indexed_file(dir, "many.csv", csv);
    // A weak pointer sees when the source is freed without keeping it alive itself.
    std::weak_ptr<const FileSource> watched = file.source;
    { auto receiver = spawn_column_stats(file.source, file.index, ',', 0, 0, false, CancelFlag()); }
    // Gives up the test's own reference. The receiver is already gone, so a job that held on to
    // the source would keep it from being released.
    file.source.reset();
    EXPECT_TRUE(test::released(watched));
}

// Statistics and a search of one file at once, one of them cancelled: each has its own channel,
// flag and counter.
TEST(ColumnStats, RunsBesideASearch) {
    std::string csv;
    for (int row = 0; row < 150'000; ++row)
        csv += std::to_string(row % 10) + "\n";
    TempDir dir;
    auto file = indexed_file(dir, "both.csv", csv);
    CancelFlag stats_flag, search_flag;
    // Set before the search starts, so its cancellation is certain, and statistics that reacted to
    // the wrong flag would show up as a missing Done.
    search_flag.cancel();
    auto stats = spawn_column_stats(file.source, file.index, ',', 0, 0, false, stats_flag);
    auto search =
        spawn_row_search(file.source, file.index, ',', 0, "7", false, 0, false, search_flag);
    auto stats_done = stats_outcome(stats);
    auto search_done = test::row_list_outcome(search);
    ASSERT_TRUE(stats_done.done);
    EXPECT_EQ(stats_done.done->count, 150'000u);
    EXPECT_EQ(stats_done.progress.size(), 3u);
    EXPECT_TRUE(search_done.cancelled);
    EXPECT_TRUE(search_done.progress.empty());
}

// ---- The pieces of the pass ----

TEST(StatsFold, ChunkFollowsTheCancelRule) {
    TempDir dir;
    auto file = indexed_file(dir, "stats.csv", "1\n2\n3\n");
    const StatsColumn column{*file.source, *file.index, ',', 0, false};
    auto [sender, receiver] = make_channel<StatsEvent>();
    StatsScratch scratch;
    CancelFlag cancel;
    WorkPass<StatsEvent> pass(cancel, sender, 3);
    const StatsAccumulator acc = fold_stats_chunk(column, pass, {0, 3}, scratch);
    EXPECT_EQ(acc.count, 3u);
    EXPECT_EQ(acc.sum, 6);
    EXPECT_TRUE(receiver.try_recv().has_value());
    cancel.cancel();
    // The same range as before, so the flag is the only difference: a cancelled pass returns an
    // empty accumulator and sends no Progress.
    const StatsAccumulator skipped = fold_stats_chunk(column, pass, {0, 3}, scratch);
    EXPECT_EQ(skipped.count, 0u);
    EXPECT_TRUE(skipped.value_counts.empty());
    // The first chunk's message was taken above. The sender is still in scope, so the channel is
    // Empty and not Disconnected.
    EXPECT_EQ(receiver.try_recv().error(), RecvError::Empty);
}

TEST(StatsFold, SequentialFoldMatchesOneChunk) {
    std::string csv;
    for (int row = 0; row < 120'000; ++row)
        csv += std::to_string(row % 7) + "\n";
    TempDir dir;
    auto file = indexed_file(dir, "stats.csv", csv);
    const StatsColumn column{*file.source, *file.index, ',', 0, false};
    auto [sender, receiver] = make_channel<StatsEvent>();
    WorkPass<StatsEvent> pass(CancelFlag(), sender, 120'000);
    StatsScratch scratch;
    const auto ranges = work_ranges(0, 120'000);
    // Folds the rows range by range into one accumulator, which must equal a single chunk over all
    // of them.
    const StatsAccumulator folded = fold_stats(column, pass, ranges, StatsAccumulator{}, scratch);
    const StatsAccumulator whole = fold_stats_chunk(column, pass, {0, 120'000}, scratch);
    EXPECT_EQ(folded.count, whole.count);
    // Exact comparison of doubles works here because all values are small whole numbers, whose sum
    // (359 997) doesn't depend on the order of adding.
    EXPECT_EQ(folded.sum, whole.sum);
    EXPECT_EQ(collect_value_counts(folded.value_counts), collect_value_counts(whole.value_counts));
}

TEST(StatsMerge, NumbersFollowTheNanRule) {
    // Builds an accumulator by hand, without a file. Each call below passes one value, which is
    // therefore min, max and sum at once.
    auto numbers = [](std::initializer_list<double> values) {
        StatsAccumulator acc;
        for (double v : values) {
            acc.min = acc.numeric_count == 0 ? v : acc.min;
            acc.max = acc.numeric_count == 0 ? v : acc.max;
            acc.sum += v;
            ++acc.numeric_count;
            ++acc.count;
        }
        return acc;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    StatsAccumulator m = merge_stats(numbers({nan}), numbers({5}));
    EXPECT_EQ(m.min, 5);
    EXPECT_EQ(m.max, 5);
    EXPECT_TRUE(std::isnan(m.sum));
    // The NaN is now on the right. Both orders are tried because comparisons with NaN are false,
    // so a bare std::min or std::max would give a result that depends on the order of its
    // arguments.
    m = merge_stats(numbers({4}), numbers({nan}));
    EXPECT_EQ(m.min, 4);
    EXPECT_EQ(m.max, 4);
    m = merge_stats(numbers({nan}), numbers({nan}));
    EXPECT_TRUE(std::isnan(m.min));
    // A side without numbers leaves the other's as they are.
    StatsAccumulator texts;
    // Two values, none of them a number: numeric_count stays 0 while count still adds up to 2 + 1
    // = 3.
    texts.count = 2;
    m = merge_stats(texts, numbers({-1}));
    EXPECT_EQ(m.min, -1);
    EXPECT_EQ(m.sum, -1);
    EXPECT_EQ(m.count, 3u);
    m = merge_stats(numbers({7}), texts);
    EXPECT_EQ(m.max, 7);
    EXPECT_EQ(m.numeric_count, 1u);
}

TEST(StatsMerge, ValueCountsStopAtTheCap) {
    ValueCounts full;
    for (size_t i = 0; i < MAX_DISTINCT_VALUES; ++i)
        ASSERT_TRUE(full.add("k" + std::to_string(i), 1, true));
    ValueCounts right;
    right.add("k5", 3, true);
    right.add("new", 1, true);
    bool capped = false;
    // "k5" is already in the full map and grows from 1 to 1 + 3 = 4. "new" would need another
    // entry, so it is dropped and capped is set.
    merge_value_counts(full, std::move(right), capped);
    EXPECT_TRUE(capped);
    EXPECT_EQ(full.size(), MAX_DISTINCT_VALUES);
    EXPECT_EQ(full.count_of("k5"), 4u);
    EXPECT_EQ(full.count_of("new"), 0u);

    // Into an empty map, every key comes across in the right map's order.
    ValueCounts empty, other;
    other.add("z", 2, true);
    other.add("a", 1, true);
    // Still true from the first merge, so it is cleared to let the second one speak for itself.
    capped = false;
    merge_value_counts(empty, std::move(other), capped);
    EXPECT_FALSE(capped);
    EXPECT_EQ(collect_value_counts(empty), (Top{{"z", 2}, {"a", 1}}));
}

TEST(ValueCounts, ManyKeysOfAnyBytes) {
    ValueCounts counts;
    std::map<std::string, uint64_t> reference;
    std::mt19937 rng(2);
    for (int i = 0; i < 50'000; ++i) {
        // Lengths 0 to 5 over four byte values allow 1 + 4 + 16 + 64 + 256 + 1024 = 1365 keys, so
        // 50 000 draws repeat them often and exercise both new and known keys.
        std::string key(rng() % 6, '\0');
        for (auto& c : key)
            c = static_cast<char>(rng() % 4);  // NUL bytes and an empty key included
        counts.add(key, 1, true);
        ++reference[key];
    }
    EXPECT_EQ(counts.size(), reference.size());
    for (const auto& [key, n] : reference)
        ASSERT_EQ(counts.count_of(key), n);
    // With false as the last argument an unknown key is refused and leaves no entry behind.
    EXPECT_FALSE(counts.add("absent", 1, false));
    EXPECT_EQ(counts.count_of("absent"), 0u);
}

}  // namespace
}  // namespace ostrany
