/*
 * Checks the job that scans a log and returns the numbers of the rows whose level and time fit the
 * criteria. A test first calls open, which writes the file and builds its index; run then spawns
 * the job on both, and collect drains its messages into an Outcome. Two tests leave the spawned
 * job aside and push units through a WorkPass by hand, so that a stop falls exactly between two
 * units. Another compares the job with a slow reference that parses every line.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <set>

#include "engine/logs.h"
#include "engine/rows.h"
#include "engine/tests/test_util.h"

namespace ostrany {
namespace {

using namespace std::chrono;
using test::open_source;
using test::TempDir;

// A time on 1 March 2024, the day most test lines carry. It has no zone, so stamps with an offset
// must be converted before they are compared with it.
DateTime at(int h, int mi, int s) {
    return DateTime{local_days{2024y / March / 1}, hours{h} + minutes{mi} + seconds{s}};
}

// An empty level list accepts any line, even one without a level, and a missing bound leaves that
// side of the time range open.
struct Criteria {
    // Numeric level codes: 3 selects the WARN lines and 4 the ERROR lines in the cases below.
    std::vector<uint8_t> levels;
    std::optional<DateTime> from;
    std::optional<DateTime> to;
};

// rows is set only when the job ended with Done, so an empty list (nothing matched) differs from
// no list (the job did not complete).
struct Outcome {
    std::vector<RowListEvent::Progress> progress;
    std::optional<std::vector<uint64_t>> rows;  // Done
    bool cancelled = false;
};

// Runs the job to its end and checks that exactly one final message comes last.
Outcome collect(Receiver<RowListEvent>& receiver) {
    auto job = test::drain_job(receiver);
    EXPECT_EQ(job.finals, 1u);
    EXPECT_TRUE(job.final_came_last) << "a final message must come last";
    Outcome outcome{std::move(job.progress), std::nullopt, false};
    // Any final message other than Done counts as cancelled, a failure included. Without a final
    // message both fields keep their defaults, and the checks above have already failed.
    if (job.final) {
        if (auto* done = std::get_if<RowListEvent::Done>(&job.final->value))
            outcome.rows = std::move(done->rows);
        else
            outcome.cancelled = true;
    }
    return outcome;
}

class LogFilterTest : public ::testing::Test {
  protected:
    // May be called again within a test: it rewrites the same file and replaces source and index
    // together, since the index describes only the source it was built from.
    void open(const std::string& content) {
        source_ = open_source(dir_.write("app.log", content));
        index_ = std::make_shared<const RowIndex>(build_index_quiet(*source_, ','));
    }

    // The default flag is a fresh one that no test holds, so such a run goes on to its end.
    Outcome run(LogFormat format, const Criteria& criteria, uint64_t first_row = 0,
                bool latin1 = false, CancelFlag cancel = {}) {
        auto receiver = spawn_log_filter(source_, index_, format, criteria.levels, criteria.from,
                                         criteria.to, first_row, latin1, cancel);
        return collect(receiver);
    }

    // For runs that must complete. A run without Done fails the test but still yields an empty
    // list, so the caller's comparison goes ahead.
    std::vector<uint64_t> rows(LogFormat format, const Criteria& criteria, uint64_t first_row = 0,
                               bool latin1 = false) {
        const Outcome outcome = run(format, criteria, first_row, latin1);
        EXPECT_TRUE(outcome.rows.has_value());
        return outcome.rows.value_or(std::vector<uint64_t>{});
    }

    // The plain-text run that keeps the WARN lines, for the tests that drive its units by hand.
    LogFilterRun warn_run() const {
        // Needs source_ and index_ to be set, so open must come first.
        return LogFilterRun{.source = *source_,
                            .index = *index_,
                            .format = LogFormat::Plain,
                            .levels = {3},
                            .from = std::nullopt,
                            .to = std::nullopt,
                            .latin1 = false};
    }

    // Declared first and so destroyed last, after the source on a file inside it has been let go.
    TempDir dir_;
    std::shared_ptr<const FileSource> source_;
    std::shared_ptr<const RowIndex> index_;
};

TEST_F(LogFilterTest, LevelsAndTimeRange) {
    // Rows count from 0 in file order. Row 3 has neither level nor time, row 5 a level only, and
    // row 6 a time only, with a CRLF ending.
    open(
        "2024-03-01 10:00:00 INFO start\n"
        "2024-03-01 10:05:00 WARN disk\n"
        "2024-03-01 10:10:00 ERROR fail\n"
        "no level no time\n"
        "2024-03-01 10:15:00 DEBUG x\n"
        "WARN without time\n"
        "2024-03-01 10:20:00 plain\r\n");
    struct Case {
        Criteria criteria;
        uint64_t first_row;
        std::vector<uint64_t> rows;
    };
    // The first case keeps row 5 although it has no time, because no bound is set. The second
    // lists the codes in another order and starts at row 2, which drops row 1. Results are row
    // numbers of the file, not offsets from the first row.
    const std::vector<Case> cases = {
        {{{3, 4}, {}, {}}, 0, {1, 2, 5}},
        {{{4, 3}, {}, {}}, 2, {2, 5}},
        {{{}, at(10, 5, 0), {}}, 0, {1, 2, 4, 6}},       // no timestamp: out
        {{{}, at(10, 5, 0), at(10, 10, 0)}, 0, {1, 2}},  // both bounds inclusive
        {{{}, at(10, 10, 0), at(10, 5, 0)}, 0, {}},      // not swapped
        {{{}, {}, at(10, 5, 0)}, 0, {0, 1}},
        {{{2, 3}, at(10, 1, 0), {}}, 0, {1}},
        {{{}, {}, {}}, 0, {0, 1, 2, 3, 4, 5, 6}},
        {{{}, {}, {}}, 5, {5, 6}},
        {{{9}, {}, {}}, 0, {}},  // a code no level has
    };
    for (const auto& c : cases) {
        EXPECT_EQ(rows(LogFormat::Plain, c.criteria, c.first_row), c.rows)
            << c.criteria.levels.size() << " levels, first row " << c.first_row;
    }
}

TEST_F(LogFilterTest, JsonAndKeyValueLines) {
    open(
        "{\"ts\":\"2024-03-01T10:00:00Z\",\"level\":\"WARN\",\"msg\":\"a\"}\n"
        "{\"ts\":\"2024-03-01T12:00:00+02:00\",\"level\":\"ERROR\"}\n"
        "{\"level\":30,\"msg\":\"ERROR\"}\n"
        "not json ERROR 2024\n"
        "[1,2]\n");
    // Row 3 is not JSON, yet the ERROR in its text counts. Row 2 is valid JSON, and the ERROR in
    // its msg does not.
    EXPECT_EQ(rows(LogFormat::Json, {{4}, {}, {}}), (std::vector<uint64_t>{1, 3}));
    // Both bounds are 10:00, so only that instant fits: 12:00 at +02:00 is 10:00 UTC, which brings
    // in row 1.
    EXPECT_EQ(rows(LogFormat::Json, {{}, at(10, 0, 0), at(10, 0, 0)}),
              (std::vector<uint64_t>{0, 1}));
    open("ts=2024-03-01T10:00:00Z level=warn\nlevel=verbose WARN\nts=x 2024-03-01 10:00:00\n");
    // In row 1 the value "verbose" is not taken as a level, and the word WARN after it decides.
    EXPECT_EQ(rows(LogFormat::KeyValue, {{3}, {}, {}}), (std::vector<uint64_t>{0, 1}));
    // Row 2 stays out: its ts value cannot be read, and the good stamp later in the line is not
    // used instead.
    EXPECT_EQ(rows(LogFormat::KeyValue, {{}, at(10, 0, 0), {}}), (std::vector<uint64_t>{0}));
}

// A mix of well and badly formed lines of every format.
std::string mixed_log(size_t lines, uint32_t seed) {
    // Good stamps with and without offset or fraction, mixed with some that name no real time,
    // such as 30 February.
    const std::vector<std::string> stamps = {"2024-03-01T10:00:00Z",
                                             "2024-03-01 09:30:00.5",
                                             "2024-03-01T12:00:00+02:00",
                                             "2024/03/01 11:00:00",
                                             "2024-03-01",
                                             "yesterday",
                                             "2024-02-30 10:00:00",
                                             "2024-03-01T10:00:00.999999999-00:30"};
    const std::vector<std::string> levels = {"INFO",  "warn",   "Error",   "DEBUG",   "trace",
                                             "FATAL", "notice", "verbose", "WARNING", ""};
    std::mt19937 rng(seed);
    auto pick = [&](const std::vector<std::string>& v) { return v[rng() % v.size()]; };
    std::string out;
    for (size_t i = 0; i < lines; ++i) {
        switch (rng() % 10) {
            case 0:
            case 1:
                out += pick(stamps) + " " + pick(levels) + " [w-" + std::to_string(i) + "] msg";
                break;
            case 2:
                // The x glued to the first level makes a word like "INFOx", followed by a level
                // that stands alone.
                out += "  " + pick(stamps) + " x " + pick(levels) + "x " + pick(levels);
                break;
            case 3:
                out += "ts=\"" + pick(stamps) + "\" level=" + pick(levels) + " msg=" + pick(levels);
                break;
            case 4:
                out += "{\"ts\":\"" + pick(stamps) + "\",\"level\":\"" + pick(levels) +
                       "\",\"n\":" + std::to_string(i) + "}";
                break;
            case 5:
                // Two keys that may both hold a level, with a number in the first.
                out += "{\"time\":\"" + pick(stamps) + "\",\"lvl\":3,\"severity\":\"" +
                       pick(levels) + "\"}";
                break;
            case 6:
                out += "{\"level\":\"" + pick(levels) + "\",\"ts\":\"" + pick(stamps) + "\"";
                break;  // unclosed: not JSON
            case 7:
                // A lone E9 byte is "é" in Latin-1 but invalid UTF-8, so the two decodings tried
                // below really differ. The space after it also ends the hex escape.
                out += "caf\xE9 " + pick(levels) + " " + pick(stamps);  // Latin-1 byte
                break;
            case 8:
                out += "";
                break;
            default:
                out += pick(stamps) + "\t" + pick(levels) + "\r";
                break;
        }
        out += '\n';
    }
    return out;
}

TEST_F(LogFilterTest, SameRowsAsParsingEveryLine) {
    constexpr size_t LINES = 10'000;
    open(mixed_log(LINES, 11));
    const std::vector<Criteria> criteria = {
        {{3, 4}, {}, {}},
        {{}, at(9, 45, 0), {}},
        {{0, 2}, at(9, 30, 0), at(10, 0, 0)},
        {{}, {}, at(9, 59, 59)},
    };
    for (bool latin1 : {false, true}) {
        for (LogFormat format : {LogFormat::Plain, LogFormat::KeyValue, LogFormat::Json}) {
            std::vector<LogLine> parsed;
            // The reference: each row is decoded and parsed in full, once per format and encoding.
            for (uint64_t row = 0; row < index_->row_count(); ++row)
                parsed.push_back(parse_log_line(line_text(*source_, *index_, row, latin1), format));
            for (const auto& c : criteria) {
                std::vector<uint64_t> expected;
                // Starts at 3 to match the first row given to the job below.
                for (uint64_t row = 3; row < parsed.size(); ++row) {
                    const LogLine& line = parsed[row];
                    // Once levels are asked for, a line without one is out.
                    const bool level_ok =
                        c.levels.empty() ||
                        (line.level && std::count(c.levels.begin(), c.levels.end(),
                                                  static_cast<uint8_t>(*line.level)) > 0);
                    // Likewise, a single bound is enough to exclude lines without a timestamp.
                    const bool time_ok =
                        (!c.from && !c.to) ||
                        (line.timestamp && (!c.from || *c.from <= *line.timestamp) &&
                         (!c.to || *line.timestamp <= *c.to));
                    if (level_ok && time_ok)
                        expected.push_back(row);
                }
                // Guards against a comparison of two empty lists, which would pass without showing
                // anything.
                EXPECT_FALSE(expected.empty());
                EXPECT_EQ(rows(format, c, 3, latin1), expected)
                    << "format " << static_cast<int>(format) << " latin1 " << latin1;
            }
        }
    }
}

TEST_F(LogFilterTest, ProgressPerWorkRange) {
    std::string content;
    // Odd rows are WARN. Rows run from 0 to 100,000, so the odd ones are 1 to 99,999, which makes
    // 50,000.
    for (int i = 0; i < 100'001; ++i)
        content += i % 2 ? "WARN x\n" : "INFO y\n";
    open(content);
    const Outcome outcome = run(LogFormat::Plain, {{3}, {}, {}});
    ASSERT_TRUE(outcome.rows);
    ASSERT_EQ(outcome.rows->size(), 50'000u);
    for (uint64_t i = 0; i < 50'000; ++i)
        ASSERT_EQ((*outcome.rows)[i], 2 * i + 1);  // joined in row order
    std::multiset<uint64_t> done;
    for (const auto& p : outcome.progress) {
        EXPECT_EQ(p.total, 100'001u);
        done.insert(p.done);
    }
    // Units of 50 000, 50 000 and 1 rows add up in any order; the last sum is the total.
    ASSERT_EQ(done.size(), 3u);
    // If the one-row unit finishes first, the sums are 1, 50,001 and 100,001; the largest is the
    // same in any order.
    EXPECT_EQ(*done.rbegin(), 100'001u);
}

TEST_F(LogFilterTest, EmptyRangeSendsOnlyDone) {
    open("WARN a\nWARN b\n");
    // The file has two rows, so 2 is just past the end and the others lie well beyond it.
    for (uint64_t first_row : {2u, 3u, 1000u}) {
        const Outcome outcome = run(LogFormat::Plain, {{3}, {}, {}}, first_row);
        EXPECT_TRUE(outcome.progress.empty());
        ASSERT_TRUE(outcome.rows);
        EXPECT_TRUE(outcome.rows->empty());
    }
    open("");
    const Outcome empty_file = run(LogFormat::Plain, {});
    EXPECT_TRUE(empty_file.progress.empty());
    // Compares an optional with a list: it must hold a value, and that value must be empty.
    EXPECT_EQ(empty_file.rows, std::vector<uint64_t>{});
}

TEST_F(LogFilterTest, CancelledBeforeTheStart) {
    open("WARN a\nWARN b\n");
    CancelFlag cancel;
    cancel.cancel();
    // The job still sends its final message, which collect insists on, but no progress.
    const Outcome outcome = run(LogFormat::Plain, {{3}, {}, {}}, 0, false, cancel);
    EXPECT_TRUE(outcome.cancelled);
    EXPECT_TRUE(outcome.progress.empty());
}

TEST_F(LogFilterTest, CancelSkipsTheUnitsNotYetStarted) {
    open("WARN a\nINFO b\nWARN c\n");
    auto [sender, receiver] = make_channel<RowListEvent>();
    CancelFlag cancel;
    const LogFilterRun run = warn_run();
    WorkPass<RowListEvent> pass(cancel, sender, 3);
    std::vector<uint64_t> first, second;
    // run_unit gets the unit's row count for the progress sum and returns whether the body ran. Of
    // rows 0 and 1 only row 0 is WARN.
    EXPECT_TRUE(pass.run_unit(2, [&] { first = filter_log_rows_fold(run, {0, 2}); }));
    EXPECT_EQ(first, std::vector<uint64_t>{0});
    cancel.cancel();
    // Row 2 is a WARN line, so an empty list afterwards shows that the body was not run.
    EXPECT_FALSE(pass.run_unit(1, [&] { second = filter_log_rows_fold(run, {2, 3}); }));
    EXPECT_TRUE(second.empty());
    { auto gone = std::move(sender); }
    const auto messages = test::drain(receiver);
    // Only the unit that ran is reported: 2 of 3 rows, with no message for the skipped one.
    ASSERT_EQ(messages.size(), 1u);
    const auto& progress = std::get<RowListEvent::Progress>(messages[0].value);
    EXPECT_EQ(progress.done, 2u);
    EXPECT_EQ(progress.total, 3u);
}

// Nobody would read what the job finds: the units not yet started are skipped, as on a cancel.
TEST_F(LogFilterTest, DroppedReceiverStopsTheJobAtItsNextCheck) {
    open("WARN a\nINFO b\nWARN c\n");
    auto [sender, receiver] = make_channel<RowListEvent>();
    const LogFilterRun run = warn_run();
    // Nobody can set this flag, so a stop can only come from the channel.
    WorkPass<RowListEvent> pass(CancelFlag{}, sender, 3);
    std::vector<uint64_t> first, second;
    EXPECT_TRUE(pass.run_unit(2, [&] { first = filter_log_rows_fold(run, {0, 2}); }));
    EXPECT_EQ(first, std::vector<uint64_t>{0});
    EXPECT_FALSE(pass.cancelled());
    { auto gone = std::move(receiver); }
    EXPECT_TRUE(pass.cancelled());
    EXPECT_FALSE(pass.run_unit(1, [&] { second = filter_log_rows_fold(run, {2, 3}); }));
    EXPECT_TRUE(second.empty());
}

TEST_F(LogFilterTest, RowsOfATruncatedFileReadAsEmptyLines) {
    std::string content;
    for (int i = 0; i < 5000; ++i)
        content +=
            "2024-03-01 10:00:00 WARN line with some padding text " + std::to_string(i) + "\n";
    // Written here rather than through open, because the path is needed again to cut the file.
    const auto path = dir_.write("shrinking.log", content);
    source_ = open_source(path);
    index_ = std::make_shared<const RowIndex>(build_index_quiet(*source_, ','));
    // Must follow the indexing: the index still lists 5,000 rows, while the bytes of the later
    // ones are gone.
    std::filesystem::resize_file(path, content.size() / 2);
    const auto kept = rows(LogFormat::Plain, {{3}, {}, {}});
    ASSERT_FALSE(kept.empty());
    // The file has 288,890 bytes and the cut at 144,445 falls inside row 2,509. Early rows are
    // shorter because their numbers have fewer digits, so slightly more than half survive, and
    // 2,600 leaves some room.
    EXPECT_LT(kept.size(), 2600u);
    EXPECT_EQ(kept.front(), 0u);
    for (size_t i = 0; i < kept.size(); ++i)
        ASSERT_EQ(kept[i], i);  // a prefix of the rows, nothing after the cut
}

}  // namespace
}  // namespace ostrany
