/*
 * Checks how a document's background row jobs are started and cancelled. Search, filter and log
 * filter share the single view_job slot, so starting one replaces the one before. The tests open a
 * real file, wait for its index, start a job and then read its channel themselves; no frame runs
 * after the start, so nothing else takes the job's events.
 */
#include "app/state/view_jobs.h"

#include <gtest/gtest.h>

#include "app/tests/viewer_harness.h"

namespace ostrany {
namespace {

// Blocks on the job's channel and drops other events until Done arrives, then moves its rows out.
// A view_job must be set, since it is dereferenced unchecked. An empty recv means that the job
// ended without Done; throwing then fails the test instead of looping forever.
std::vector<uint64_t> final_rows(Document& document) {
    auto& receiver = document.view_job->handle.receiver;
    while (true) {
        auto message = receiver.recv();
        if (!message)
            throw std::runtime_error("the job ended without its result");
        if (auto* done = std::get_if<RowListEvent::Done>(&message->value))
            return std::move(done->rows);
    }
}

class ViewJobs : public ::testing::Test {
  protected:
    // Returns with the index ready, which the start functions need. The reference points into the
    // app's document, so take it anew after another open.
    Document& open(std::string_view bytes) {
        open_file(viewer.app, viewer.write("data.csv", bytes));
        viewer.frames_until_indexed();
        return *viewer.app.document;
    }

    test::ViewerHarness viewer;
};

TEST_F(ViewJobs, WithoutDocumentNothingHappens) {
    start_search(viewer.app);
    start_filter(viewer.app);
    start_log_filter(viewer.app);
    clear_filters(viewer.app);
    cancel_view_job(viewer.app);
    EXPECT_FALSE(viewer.app.document.has_value());
}

TEST_F(ViewJobs, StartsNeedAReadyIndex) {
    Document& document = open("a\n1\n");
    auto [sender, receiver] = make_channel<IndexEvent>();
    document.index.value = IndexState::Indexing{std::move(receiver), {}};
    document.search.query = "1";
    // A query and an old match are in place, so the unfinished index is the only reason to refuse.
    // A refused start must leave the old match alone.
    document.search.matches = {1};
    for (auto start : {start_search, start_filter, start_log_filter}) {
        start(viewer.app);
        EXPECT_FALSE(document.view_job.has_value());
    }
    EXPECT_EQ(document.search.matches, std::vector<uint64_t>{1});
}

TEST_F(ViewJobs, FirstRowSkipsOnlyATableHeader) {
    // The file has rows 0, 1 and 2. A table with a header leaves out row 0, giving {1, 2}; the
    // logs view has no header row, so has_header changes nothing there. No condition is set, so
    // the remaining rows all match.
    const struct {
        bool has_header;
        ViewMode mode;
        std::vector<uint64_t> rows;
    } cases[] = {
        {true, ViewMode::Table, {1, 2}},
        {false, ViewMode::Table, {0, 1, 2}},
        {true, ViewMode::Logs, {0, 1, 2}},
    };
    for (const auto& c : cases) {
        Document& document = open("a\n1\n2\n");
        document.has_header = c.has_header;
        document.view_mode = c.mode;
        start_filter(viewer.app);
        EXPECT_EQ(final_rows(document), c.rows);
        start_log_filter(viewer.app);
        EXPECT_EQ(final_rows(document), c.rows);
    }
}

TEST_F(ViewJobs, StartsLeaveTheStatusesToTheJobsEvents) {
    Document& document = open("a\n1\n2\n");
    // A marker that neither start may overwrite, as a status changes only when a job's events are
    // handled.
    const JobProgress running{JobProgress::Running{1, 2}};
    document.search.status = running;
    document.filter.status = running;
    document.search.query = "1";
    start_search(viewer.app);
    ASSERT_TRUE(document.view_job.has_value());
    EXPECT_EQ(document.view_job->kind, ViewJobKind::Search);
    start_filter(viewer.app);
    EXPECT_EQ(document.view_job->kind, ViewJobKind::Filter);
    EXPECT_EQ(document.search.status, running);
    EXPECT_EQ(document.filter.status, running);
}

TEST_F(ViewJobs, SearchIsCaseFoldedOverTheRawFile) {
    Document& document = open("name\nAbc\nx\nzABCz\n");
    document.search.query = "abc";
    start_search(viewer.app);
    // Matches are file rows counted from 0 with the header as row 0, so Abc is row 1 and zABCz is
    // row 3.
    EXPECT_EQ(final_rows(document), (std::vector<uint64_t>{1, 3}));
}

TEST_F(ViewJobs, CancelSetsTheFlagAndKeepsTheJob) {
    Document& document = open("a\n1\n");
    auto [sender, receiver] = make_channel<RowListEvent>();
    CancelFlag flag;
    // The job gets a copy of the flag. Copies share their state, so the cancellation shows in the
    // test's own flag.
    document.view_job = ViewJob{{std::move(receiver), flag}, ViewJobKind::Sort};
    cancel_view_job(viewer.app);
    EXPECT_TRUE(flag.is_cancelled());
    EXPECT_TRUE(document.view_job.has_value());
}

}  // namespace
}  // namespace ostrany
