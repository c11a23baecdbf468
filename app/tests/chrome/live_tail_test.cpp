#include "app/chrome/live_tail.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <random>

#include "app/state/view_jobs.h"
#include "app/tests/viewer_harness.h"
#include "engine/indexer.h"
#include "engine/query.h"
#include "engine/tests/row_list_util.h"

namespace ostrany {
namespace {

using Rows = std::vector<uint64_t>;

void append(const std::filesystem::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::app);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::shared_ptr<const RowIndex> index_of(const FileSource& file) {
    return std::make_shared<const RowIndex>(build_index_quiet(file, ','));
}

const IndexState::Ready& ready(const Document& document) {
    return std::get<IndexState::Ready>(document.index.value);
}

// An open, indexed log whose live tail is a channel of the test's: events arrive when the test
// sends them.
struct Tailed {
    explicit Tailed(test::ViewerHarness& viewer, const std::string& bytes = "one\ntwo\n",
                    const char* name = "app.log")
        : path(viewer.write(name, bytes)), app(viewer.app) {
        open_file(app, path);
        viewer.frames_until_indexed();
        auto [sender, receiver] = make_channel<WatchEvent>();
        events.emplace(std::move(sender));
        app.document->tail_job = JobHandle<WatchEvent>{std::move(receiver), CancelFlag{}};
    }
    // Appends to the file and sends the index the watch would have built.
    void grow(std::string_view bytes) {
        append(path, bytes);
        events->send(WatchEvent{WatchEvent::Grown{index_of(*app.document->file)}});
    }
    // The same as the watch sends it after an append: extending the last index; or built afresh.
    void extend(std::string_view bytes, bool afresh = false) {
        const Document& document = *app.document;
        if (!last)
            last = document.index.ready_index();
        append(path, bytes);
        auto next = std::make_shared<const RowIndex>(
            afresh ? build_index_quiet(*document.file, document.separator)
                   : grow_index(*document.file, document.separator, *last));
        events->send(WatchEvent{WatchEvent::Grown{next, afresh ? nullptr : last}});
        last = std::move(next);
    }

    std::filesystem::path path;
    ViewerApp& app;
    std::optional<Sender<WatchEvent>> events;  // reset: the watch ended
    std::shared_ptr<const RowIndex> last;      // the last index sent by extend
};

// Frames until `done` holds (bounded: a watch that never reports fails the test).
template <class Done>
void frames_until(test::ViewerHarness& viewer, Done&& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            throw std::runtime_error("the condition never came true");
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        viewer.ui.frame();
    }
}

TEST(LiveTail, ToggleStartsAndStopsTheWatchAndKeepsFollow) {
    test::ViewerHarness viewer;
    toggle_live_tail(viewer.app);  // no document: nothing
    open_file(viewer.app, viewer.write("app.log", "one\n"));
    viewer.frames_until_indexed();
    Document& document = *viewer.app.document;
    document.follow_tail = false;
    toggle_live_tail(viewer.app);
    ASSERT_TRUE(document.tail_job.has_value());
    const CancelFlag cancel = document.tail_job->cancel;
    EXPECT_FALSE(cancel.is_cancelled());
    toggle_live_tail(viewer.app);
    EXPECT_FALSE(document.tail_job.has_value());
    EXPECT_TRUE(cancel.is_cancelled());
    EXPECT_FALSE(document.follow_tail);
}

TEST(LiveTail, ToolbarToggleAndFollowBox) {
    test::ViewerHarness viewer;
    ImGui::GetIO().DisplaySize = ImVec2(1400, 640);  // room for the whole row
    open_file(viewer.app, viewer.write("app.log", "one\n"));
    viewer.frames_until_indexed();
    viewer.ui.frames(2);
    EXPECT_EQ(viewer.ui.find("Suivre les nouvelles lignes"), nullptr);
    viewer.ui.click("⏺ Live tail");
    ASSERT_TRUE(viewer.app.document->tail_job.has_value());
    viewer.ui.frame();
    viewer.ui.click("Suivre les nouvelles lignes");
    EXPECT_FALSE(viewer.app.document->follow_tail);
    viewer.ui.click("⏺ Live tail");
    EXPECT_FALSE(viewer.app.document->tail_job.has_value());
    viewer.ui.frame();
    EXPECT_EQ(viewer.ui.find("Suivre les nouvelles lignes"), nullptr);
}

// A quiet file costs no frames: the watch's messages wake the window when the file changes.
TEST(LiveTail, UnchangedFileSendsNothingAndAsksForNoFrame) {
    test::ViewerHarness viewer;
    open_file(viewer.app, viewer.write("app.log", "one\ntwo\n"));
    viewer.frames_until_indexed();
    const auto index = ready(*viewer.app.document).index;
    toggle_live_tail(viewer.app);
    viewer.ui.frames(3);  // the view laid out
    viewer.ui.platform.repaint_requests = 0;
    const auto until = std::chrono::steady_clock::now() + WATCH_INTERVAL * 3;
    while (std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        viewer.ui.frame();
    }
    EXPECT_EQ(ready(*viewer.app.document).index, index);
    EXPECT_TRUE(viewer.app.document->tail_job.has_value());
    EXPECT_FALSE(viewer.app.scroll_request.has_value());
    EXPECT_EQ(viewer.ui.platform.repaint_requests, 0);
}

TEST(LiveTail, GrownReplacesLengthAndIndexOnly) {
    for (const bool follow : {true, false}) {
        test::ViewerHarness viewer;
        Tailed tailed(viewer);
        Document& document = *viewer.app.document;
        document.follow_tail = follow;
        document.separator = ';';  // as chosen in the reinterpret window
        document.view_rows = test::shared_rows({1});
        document.sort = SortOrder{0, false};
        const auto file = document.file;
        const RowIndex preview = document.preview;

        tailed.grow("three\nfour\n");
        EXPECT_TRUE(poll_live_tail(viewer.app));
        EXPECT_EQ(ready(document).index->row_count(), 4u);
        EXPECT_EQ(ready(document).elapsed_ms, 0.0);
        EXPECT_EQ(document.file_len, 19u);
        EXPECT_EQ(document.file, file);
        EXPECT_EQ(document.separator, ';');
        EXPECT_EQ(test::view_rows_of(document), Rows{1});  // a column filter is not run again
        EXPECT_EQ(document.sort, (SortOrder{0, false}));
        EXPECT_EQ(document.preview.row_count(), preview.row_count());
        EXPECT_FALSE(document.view_job.has_value());
        EXPECT_EQ(viewer.app.scroll_request.has_value(), follow) << follow;

        // A frame without events: nothing more happens.
        viewer.app.scroll_request.reset();
        EXPECT_TRUE(poll_live_tail(viewer.app));
        EXPECT_FALSE(viewer.app.scroll_request.has_value());
    }
}

TEST(LiveTail, FollowShowsTheNewLastLine) {
    test::ViewerHarness viewer;
    std::string lines;
    for (int i = 1; i <= 200; ++i)
        lines += "line " + std::to_string(i) + "\n";
    Tailed tailed(viewer, lines);
    viewer.ui.frames(3);
    EXPECT_EQ(viewer.ui.find("line 201"), nullptr);
    tailed.grow("line 201\n");
    viewer.ui.frame();
    EXPECT_NE(viewer.ui.find("line 201"), nullptr);
    EXPECT_FALSE(viewer.app.scroll_request.has_value());
}

TEST(LiveTail, ReplacedReadsTheNewFileAfresh) {
    test::ViewerHarness viewer;
    Tailed tailed(viewer, "a,b\n1,2\n3,4\n", "data.csv");
    Document& document = *viewer.app.document;
    ASSERT_EQ(document.separator, ',');
    document.has_header = false;  // as chosen in the reinterpret window
    document.view_rows = test::shared_rows({2});
    document.sort = SortOrder{1, true};
    document.selected_row = 1;
    document.search.query = "x";
    const auto old_file = document.file;

    const auto json = viewer.write("next.log", R"({"level":"info","msg":"a"})"
                                               "\n"
                                               R"({"level":"warn","msg":"b"})"
                                               "\n");
    auto source = FileSource::open(json);
    ASSERT_TRUE(source.has_value());
    const auto index = index_of(**source);
    tailed.events->send(WatchEvent{WatchEvent::Replaced{index, *source}});
    EXPECT_TRUE(poll_live_tail(viewer.app));
    EXPECT_EQ(document.file, *source);
    EXPECT_NE(document.file, old_file);
    EXPECT_EQ(document.file_len, (*source)->current_len());
    EXPECT_EQ(document.log_format, LogFormat::Json);
    EXPECT_EQ(document.separator, ',');
    EXPECT_EQ(document.has_header, sniff(**source).dialect.has_header);
    EXPECT_EQ(document.preview.row_count(), 2u);
    EXPECT_EQ(ready(document).index, index);
    EXPECT_EQ(ready(document).elapsed_ms, 0.0);
    EXPECT_EQ(document.view_rows, nullptr);
    EXPECT_FALSE(document.sort.has_value());
    // What the user set stays.
    EXPECT_EQ(document.path, tailed.path);
    EXPECT_EQ(document.selected_row, 1u);
    EXPECT_EQ(document.search.query, "x");
}

// The watch indexed the new file with the old separator; rows depend on it, so a file read with
// another one is indexed again and watched with its own.
TEST(LiveTail, ReplacedWithAnotherSeparatorIsIndexedAgain) {
    test::ViewerHarness viewer;
    Tailed tailed(viewer, "a,b\n1,2\n", "data.csv");
    Document& document = *viewer.app.document;
    const CancelFlag old_watch = document.tail_job->cancel;
    const auto next = viewer.write("next.csv", "x;y;z\n1;\"2\n2\";3\n4;5;6\n");
    auto source = FileSource::open(next);
    ASSERT_TRUE(source.has_value());
    tailed.events->send(WatchEvent{WatchEvent::Replaced{index_of(**source), *source}});
    tailed.events->send(WatchEvent{WatchEvent::Grown{index_of(**source)}});  // stale
    EXPECT_TRUE(poll_live_tail(viewer.app));
    EXPECT_EQ(document.separator, ';');
    EXPECT_TRUE(old_watch.is_cancelled());
    ASSERT_TRUE(document.tail_job.has_value());
    EXPECT_FALSE(document.tail_job->cancel.is_cancelled());
    EXPECT_TRUE(std::holds_alternative<IndexState::Indexing>(document.index.value));
    viewer.frames_until_indexed();
    EXPECT_EQ(ready(document).index->row_count(), 3u);  // the quoted line feed is in a field
    toggle_live_tail(viewer.app);
}

TEST(LiveTail, AnotherSeparatorChosenKeepsItOnWithTheNewSeparator) {
    test::ViewerHarness viewer;
    const auto path = viewer.write("data.csv", "a,b\n1;\"2\n2\";3\n");
    open_file(viewer.app, path);
    viewer.frames_until_indexed();
    Document& document = *viewer.app.document;
    toggle_live_tail(viewer.app);
    const CancelFlag old_watch = document.tail_job->cancel;
    reindex_document(document, ';');
    EXPECT_TRUE(old_watch.is_cancelled());
    ASSERT_TRUE(document.tail_job.has_value());
    viewer.frames_until_indexed();
    EXPECT_EQ(ready(document).index->row_count(), 2u);
    // An append is indexed with the new separator.
    append(path, "4;\"5\n5\"\n");
    frames_until(viewer, [&] { return ready(document).index->data_end() > 19; });
    EXPECT_EQ(ready(document).index->row_count(), 3u);
    toggle_live_tail(viewer.app);
}

TEST(LiveTail, EventsOfOneFrameApplyInOrderWithOneScroll) {
    test::ViewerHarness viewer;
    Tailed tailed(viewer);
    tailed.grow("three\n");
    tailed.grow("four\nfive\n");
    EXPECT_TRUE(poll_live_tail(viewer.app));
    EXPECT_EQ(ready(*viewer.app.document).index->row_count(), 5u);
    EXPECT_EQ(viewer.app.scroll_request, (ScrollRequest{ScrollRequest::Bottom{}}));
}

TEST(LiveTail, WatchGoneSwitchesItOffKeepingWhatWasApplied) {
    test::ViewerHarness viewer;
    Tailed tailed(viewer);
    tailed.grow("three\n");
    tailed.events.reset();
    EXPECT_FALSE(poll_live_tail(viewer.app));
    EXPECT_FALSE(viewer.app.document->tail_job.has_value());
    EXPECT_EQ(ready(*viewer.app.document).index->row_count(), 3u);
    EXPECT_FALSE(viewer.app.scroll_request.has_value());
}

// A watch refused memory ends with its text: live tail goes off at once, even while its channel
// is still open, and the status bar shows why.
TEST(LiveTail, AFailedWatchSwitchesItOffWithItsError) {
    const std::string error = "Mémoire insuffisante pour suivre le fichier.";
    test::ViewerHarness viewer;
    Tailed tailed(viewer);
    tailed.grow("three\n");
    tailed.events->send(WatchEvent{WatchEvent::Failed{error}});
    EXPECT_FALSE(poll_live_tail(viewer.app));
    Document& document = *viewer.app.document;
    EXPECT_FALSE(document.tail_job.has_value());
    EXPECT_EQ(document.job_error, error);
    viewer.ui.frame();
    EXPECT_NE(viewer.ui.find(error), nullptr);
}

TEST(LiveTail, GrownRunsTheLogFilterAgainOncePerFrame) {
    test::ViewerHarness viewer;
    Tailed tailed(viewer, "INFO a\nERROR b\n");
    Document& document = *viewer.app.document;
    document.view_mode = ViewMode::Table;  // the log filter counts in either view
    document.log_filter.levels = {static_cast<uint8_t>(LogLevel::Error)};
    document.view_rows = test::shared_rows({1});
    tailed.grow("ERROR c\n");
    tailed.grow("INFO d\nERROR e\n");
    EXPECT_TRUE(poll_live_tail(viewer.app));
    ASSERT_TRUE(document.view_job.has_value());
    EXPECT_EQ(document.view_job->kind, ViewJobKind::Filter);
    frames_until(viewer, [&] { return !document.view_job; });
    EXPECT_EQ(test::view_rows_of(document), (Rows{1, 2, 4}));
}

// Whether a drawn item's text holds `text`.
bool shown(const test::ViewerHarness& viewer, std::string_view text) {
    return std::ranges::any_of(viewer.ui.items(), [&](const LoggedItem& item) {
        return item.label.find(text) != std::string::npos;
    });
}

// With a filter on, the last line is known only once the filter has run again: the view then
// shows it, not the end of the previous list.
TEST(LiveTail, FollowShowsTheLastFilteredLineOnceTheFilterRanAgain) {
    test::ViewerHarness viewer;
    std::string lines;
    for (int i = 0; i < 100; ++i)
        lines += (i % 2 ? "ERROR old " : "INFO old ") + std::to_string(i) + "\n";
    Tailed tailed(viewer, lines);
    Document& document = *viewer.app.document;
    document.log_filter.levels = {static_cast<uint8_t>(LogLevel::Error)};
    start_log_filter(viewer.app);
    frames_until(viewer, [&] { return !document.view_job; });
    ASSERT_EQ(document.view_rows->size(), 50u);

    std::string more;
    for (int i = 0; i < 60; ++i)
        more += "ERROR new " + std::to_string(i) + "\n";
    tailed.grow(more);
    frames_until(viewer, [&] { return !document.view_job && document.view_rows->size() == 110; });
    viewer.ui.frames(2);
    EXPECT_TRUE(shown(viewer, "new 59"));

    // Unticked, the view stays where it was.
    document.follow_tail = false;
    viewer.app.scroll_request = ScrollRequest{ScrollRequest::Top{}};
    viewer.ui.frames(2);
    tailed.grow("ERROR newest\n");
    frames_until(viewer, [&] { return !document.view_job && document.view_rows->size() == 111; });
    viewer.ui.frames(2);
    EXPECT_FALSE(shown(viewer, "newest"));
    EXPECT_TRUE(shown(viewer, "old 1"));
}

// The rows a whole run of the document's filter gives on a fresh index of the file.
Rows whole_run(const Document& document, bool log) {
    auto index =
        std::make_shared<const RowIndex>(build_index_quiet(*document.file, document.separator));
    const uint64_t first_row = document.has_header && document.view_mode == ViewMode::Table ? 1 : 0;
    const LogFilter& filter = document.log_filter;
    auto receiver = log ? spawn_log_filter(document.file, index, document.log_format, filter.levels,
                                           parse_timestamp(filter.from), parse_timestamp(filter.to),
                                           first_row, document.latin1, CancelFlag{})
                        : spawn_row_search(document.file, index, document.separator,
                                           document.filter.column, document.filter.text, false,
                                           first_row, document.latin1, CancelFlag{});
    return test::row_list_outcome(receiver).done.value();
}

// Log lines with a time and a level, some holding commas, quotes and quoted line feeds.
std::string random_lines(std::mt19937_64& rng, int count) {
    static const char* const LEVELS[] = {"INFO", "WARN", "ERROR", "DEBUG"};
    static const char* const WORDS[] = {"x", "ax,b", "\"q\nx\"", "\"\"", "yx", " ", ",\"a,\nb\""};
    std::string text;
    for (int i = 0; i < count; ++i) {
        text += "2024-05-01 10:00:" + std::to_string(10 + rng() % 50) + " " + LEVELS[rng() % 4] +
                " m" + std::to_string(i) + ",";
        for (uint64_t w = rng() % 4; w > 0; --w)
            text += WORDS[rng() % std::size(WORDS)];
        text += "\n";
    }
    return text;
}

// A filter under live tail reads only the rows appended, yet lists what a whole run lists,
// wherever the appends cut the file: inside a row, inside a quoted field, before a line end;
// an index built afresh meanwhile is filtered whole.
TEST(LiveTail, FilterOverAppendedRowsEqualsAWholeRun) {
    struct Case {
        const char* name;
        bool log;
    };
    for (const Case c : {Case{"levels and a time range", true}, Case{"column filter", false}}) {
        SCOPED_TRACE(c.name);
        test::ViewerHarness viewer;
        std::mt19937_64 rng(29);
        Tailed tailed(viewer, "time,level\n" + random_lines(rng, 300));
        Document& document = *viewer.app.document;
        if (c.log) {
            document.view_mode = ViewMode::Logs;
            document.log_filter = LogFilter{
                {static_cast<uint8_t>(LogLevel::Warn), static_cast<uint8_t>(LogLevel::Error)},
                "2024-05-01 10:00:20",
                "2024-05-01 10:00:45"};
            start_log_filter(viewer.app);
        } else {
            document.view_mode = ViewMode::Table;
            document.filter = FilterState{{}, "x", 1};
            start_filter(viewer.app);
        }
        frames_until(viewer, [&] { return !document.view_job; });
        ASSERT_EQ(test::view_rows_of(document), whole_run(document, c.log));

        const std::string more = random_lines(rng, 400);
        int round = 0;
        for (size_t at = 0; at < more.size(); ++round) {
            const size_t n = std::min<size_t>(1 + rng() % 500, more.size() - at);
            tailed.extend(std::string_view(more).substr(at, n), round % 9 == 8);
            at += n;
            viewer.ui.frame();
            ASSERT_TRUE(document.view_job.has_value()) << round;
            frames_until(viewer, [&] { return !document.view_job; });
            ASSERT_EQ(test::view_rows_of(document), whole_run(document, c.log)) << round;
        }
    }
}

// An append is filtered alone only while the view's rows are those the same filter listed on an
// index the new one extends; the rows kept are then the view's own, whatever they hold.
TEST(LiveTail, OnlyRowsListedByTheSameFilterOnAnExtendedIndexAreExtended) {
    struct Case {
        const char* name;
        void (*change)(Document&);
        bool afresh;
        Rows rows;
    };
    const Case cases[] = {
        {"nothing changed: the rows kept are the view's", [](Document&) {}, false, {0, 1, 2}},
        {"index built afresh", [](Document&) {}, true, {1, 2}},
        {"another date typed", [](Document& d) { d.log_filter.to = " "; }, false, {1, 2}},
        {"rows listed otherwise",
         [](Document& d) { d.view_rows = test::shared_rows(*d.view_rows); },
         false,
         {1, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::ViewerHarness viewer;
        Tailed tailed(viewer, "INFO a\nERROR b\n");
        Document& document = *viewer.app.document;
        document.log_filter.levels = {static_cast<uint8_t>(LogLevel::Error)};
        start_log_filter(viewer.app);
        frames_until(viewer, [&] { return !document.view_job; });
        ASSERT_EQ(test::view_rows_of(document), Rows{1});
        // Rows no whole run gives: kept only when the run reads from the append on.
        document.view_rows = test::shared_rows({0});
        document.listed->rows = document.view_rows;
        c.change(document);
        tailed.extend("ERROR c\n", c.afresh);
        viewer.ui.frame();
        frames_until(viewer, [&] { return !document.view_job; });
        EXPECT_EQ(test::view_rows_of(document), c.rows);
    }
}

// A filter still running on an index the new one extends is let finish, as a run longer than
// the time between two checks would otherwise never end; the rows appended are read after it.
TEST(LiveTail, AFilterRunningIsLetFinishAndTheAppendReadAfter) {
    test::ViewerHarness viewer;
    Tailed tailed(viewer, "INFO a\nERROR b\n");
    Document& document = *viewer.app.document;
    document.log_filter.levels = {static_cast<uint8_t>(LogLevel::Error)};
    start_log_filter(viewer.app);
    tailed.extend("ERROR c\n");
    EXPECT_TRUE(poll_live_tail(viewer.app));
    ASSERT_TRUE(document.view_job.has_value());
    EXPECT_EQ(document.view_job->listing->index_rows, 2u);  // the run on the first index
    frames_until(viewer, [&] { return test::view_rows_of(document) == Rows{1, 2}; });
    EXPECT_FALSE(document.refilter_when_done.has_value());
}

// A log read with "," replaced by a file read with another separator is indexed again; the
// level filter then runs on the new index, so the view shows only its lines.
TEST(LiveTail, ALevelFilterRunsAgainOnceARotatedFileIsIndexedAgain) {
    test::ViewerHarness viewer;
    const auto path = viewer.write("app.log",
                                   "2024-05-01 10:00:00 INFO a, b\n"
                                   "2024-05-01 10:00:01 WARN c, d\n"
                                   "2024-05-01 10:00:02 INFO e, f\n");
    open_file(viewer.app, path);
    viewer.frames_until_indexed();
    Document& document = *viewer.app.document;
    ASSERT_EQ(document.separator, ',');
    document.log_filter.levels = {static_cast<uint8_t>(LogLevel::Warn)};
    start_log_filter(viewer.app);
    frames_until(viewer, [&] { return !document.view_job; });
    ASSERT_EQ(test::view_rows_of(document), Rows{1});
    toggle_live_tail(viewer.app);

    std::filesystem::rename(path, path.string() + ".1");
    std::filesystem::rename(viewer.write("next.log",
                                         "2024-05-01 11:00:00\tWARN\tdisk\n"
                                         "2024-05-01 11:00:01\tINFO\tok\n"
                                         "2024-05-01 11:00:02\tWARN\tslow\n"),
                            path);
    frames_until(viewer, [&] { return document.separator != ','; });
    frames_until(viewer, [&] {
        return std::holds_alternative<IndexState::Ready>(document.index.value) &&
               !document.view_job && document.view_rows;
    });
    EXPECT_EQ(test::view_rows_of(document), (Rows{0, 2}));
    viewer.ui.frame();
    EXPECT_NE(viewer.ui.find("2 lignes filtrées"), nullptr);
    toggle_live_tail(viewer.app);
}

// A column filter's rows were of the file replaced: it runs again on the new one.
TEST(LiveTail, ReplacedRunsTheColumnFilterAgain) {
    test::ViewerHarness viewer;
    Tailed tailed(viewer, "name,level\na,x\nb,y\n", "data.csv");
    Document& document = *viewer.app.document;
    document.filter = FilterState{{}, "x", 1};
    start_filter(viewer.app);
    frames_until(viewer, [&] { return !document.view_job; });
    ASSERT_EQ(test::view_rows_of(document), Rows{1});

    auto source = FileSource::open(viewer.write("next.csv", "name,level\nc,x\nd,z\ne,x\n"));
    ASSERT_TRUE(source.has_value());
    tailed.events->send(WatchEvent{WatchEvent::Replaced{index_of(**source), *source}});
    EXPECT_TRUE(poll_live_tail(viewer.app));
    ASSERT_TRUE(document.view_job.has_value());
    frames_until(viewer, [&] { return !document.view_job; });
    EXPECT_EQ(test::view_rows_of(document), (Rows{1, 3}));
}

TEST(LiveTail, LogFilterActiveWhenALevelOrADateIsSet) {
    struct Case {
        std::vector<uint8_t> levels;
        const char* from;
        const char* to;
        bool active;
    };
    const Case cases[] = {
        {{}, "", "", false}, {{}, " \t", "\u3000", false},  // white space only
        {{4}, "", "", true}, {{}, "2024-01-01", "", true}, {{}, "", "not a date", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(log_filter_active(LogFilter{c.levels, c.from, c.to}), c.active)
            << c.from << "|" << c.to;
    }
}

TEST(LiveTail, LeavingTheTabSwitchesItOff) {
    test::ViewerHarness viewer;
    open_file(viewer.app, viewer.write("app.log", "one\n"));
    viewer.frames_until_indexed();
    toggle_live_tail(viewer.app);
    const CancelFlag cancel = viewer.app.document->tail_job->cancel;
    park_active_document(viewer.app);
    EXPECT_TRUE(cancel.is_cancelled());
    ASSERT_EQ(viewer.app.tabs.size(), 1u);
    EXPECT_FALSE(viewer.app.tabs[0].tail_job.has_value());
}

TEST(LiveTail, RealWatchFollowsAppendsThenTheReplacingFile) {
    test::ViewerHarness viewer;
    const auto path = viewer.write("app.log", "one\n");
    open_file(viewer.app, path);
    viewer.frames_until_indexed();
    Document& document = *viewer.app.document;
    toggle_live_tail(viewer.app);

    append(path, "two\n");
    frames_until(viewer, [&] { return ready(document).index->row_count() == 2; });
    EXPECT_EQ(document.file_len, 8u);

    // Rotation: another file renamed onto the path.
    const auto old_file = document.file;
    std::filesystem::rename(viewer.write("next.log", "new 1\n"), path);
    frames_until(viewer, [&] { return document.file != old_file; });
    EXPECT_EQ(ready(document).index->row_count(), 1u);

    // Switched off and on, the watch follows the new file.
    toggle_live_tail(viewer.app);
    toggle_live_tail(viewer.app);
    append(path, "new 2\nnew 3\n");
    frames_until(viewer, [&] { return ready(document).index->row_count() == 3; });
    EXPECT_EQ(document.file_len, 18u);
}

}  // namespace
}  // namespace ostrany
