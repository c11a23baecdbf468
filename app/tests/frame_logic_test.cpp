/*
 * Exercises update_logic, the step that reads the document's job channels and compares the opened
 * file with the one on disk, and the opening of dropped files during a whole frame. Most tests
 * open a small file through the harness, put the receiving end of a channel of their own into the
 * document, send events by hand and then run one update. They check the document's state
 * afterwards and the number of repaint requests: pending work has to ask for another frame, while
 * finished work must not.
 */
#include "app/frame_logic.h"

#include <gtest/gtest.h>

#include <fstream>

#include "app/tests/viewer_harness.h"

namespace ostrany {
namespace {

// Adds to the same file without touching its existing bytes, so the document sees growth and not a
// replacement. The stream closes on return, which puts the bytes on disk before the next update
// looks at the file.
void append(const std::filesystem::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::app);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A document whose indexing is over, so that only what a test adds is pending.
struct Opened {
    explicit Opened(test::ViewerHarness& viewer, const std::string& bytes = "a,b\n1,2\n")
        : path(viewer.write("data.csv", bytes)) {
        open_file(viewer.app, path);
        viewer.frames_until_indexed();
        // Polling the index asks for frames of its own, so the counter restarts only once indexing
        // is over. Tests can then expect exact counts from zero.
        viewer.ui.platform.repaint_requests = 0;
    }
    std::filesystem::path path;
};

TEST(FrameLogic, IndexingIsPolledWithRepaintsUntilDone) {
    test::ViewerHarness viewer;
    auto [sender, receiver] = make_channel<IndexEvent>();
    open_file(viewer.app, viewer.write("data.csv", "a\n"));
    // Swaps the state left by opening for a channel the test controls, so that which events
    // arrive, and when, is known.
    viewer.app.document->index.value =
        IndexState::Indexing{std::move(receiver), std::chrono::steady_clock::now()};

    sender.send({IndexEvent::Progress{10, 40}});
    sender.send({IndexEvent::Progress{30, 40}});
    // One call reads everything queued: 10 of 40 is overwritten by 30 of 40, and the two messages
    // cost a single repaint request.
    update_logic(viewer.app);
    EXPECT_EQ(viewer.app.document->index_progress, std::make_pair(uint64_t{30}, uint64_t{40}));
    EXPECT_EQ(viewer.ui.platform.repaint_requests, 1);

    // Two rows starting at bytes 0 and 2 of a 4 byte text. They do not describe the 2 byte file on
    // disk, which is fine because only the pointer's identity is compared below.
    const uint64_t starts[] = {0, 2};
    auto index = std::make_shared<RowIndex>(RowIndex::from_starts(starts, 4));
    sender.send({IndexEvent::Done{index}});
    sender.send({IndexEvent::Progress{40, 40}});  // never read: the channel is left
    update_logic(viewer.app);
    const auto* ready = std::get_if<IndexState::Ready>(&viewer.app.document->index.value);
    ASSERT_NE(ready, nullptr);
    EXPECT_EQ(ready->index.get(), index.get());
    EXPECT_GE(ready->elapsed_ms, 0.0);
    // The progress stays at 30 of 40 since reading stopped at Done, and the request count stays at
    // 1 because a ready index needs no further frame.
    EXPECT_EQ(viewer.app.document->index_progress, std::make_pair(uint64_t{30}, uint64_t{40}));
    EXPECT_EQ(viewer.ui.platform.repaint_requests, 1);
}

TEST(FrameLogic, IndexerGoneWithoutResultStaysIndexingWithoutRepaints) {
    test::ViewerHarness viewer;
    open_file(viewer.app, viewer.write("data.csv", "a\n"));
    {
        // The sender is destroyed at the end of this scope with its event still queued. The
        // receiver therefore first yields 5 of 9 and only then finds the channel closed.
        auto [sender, receiver] = make_channel<IndexEvent>();
        sender.send({IndexEvent::Progress{5, 9}});
        viewer.app.document->index.value =
            IndexState::Indexing{std::move(receiver), std::chrono::steady_clock::now()};
    }
    update_logic(viewer.app);
    // The second call has nothing left to read. The last progress must survive it, and a closed
    // channel must not keep frames coming for ever.
    update_logic(viewer.app);
    EXPECT_TRUE(std::holds_alternative<IndexState::Indexing>(viewer.app.document->index.value));
    EXPECT_EQ(viewer.app.document->index_progress, std::make_pair(uint64_t{5}, uint64_t{9}));
    EXPECT_EQ(viewer.ui.platform.repaint_requests, 0);
}

// One kind of job, the events queued for it and the document expected after a single update. Where
// an expected value equals the starting one, the row shows what that job must leave alone.
struct ViewJobCase {
    const char* name;
    ViewJobKind kind;
    std::vector<RowListEvent> events;
    // When true, the sender is destroyed before the update, so the job ends without a final event.
    bool close_channel;
    // Expected afterwards:
    bool job_left;
    JobProgress search_status;
    JobProgress filter_status;
    std::vector<uint64_t> matches;
    std::optional<std::vector<uint64_t>> view_rows;
    // Tells only whether some sort remains, not which one; the test of failed jobs below compares
    // the order itself.
    bool sort_kept;
    std::optional<ScrollRequest> scroll;
    // One while the job is still pending after the update, zero once it has ended, whatever way it
    // ended.
    int repaints;
};

JobProgress running(uint64_t done, uint64_t total) {
    return JobProgress{JobProgress::Running{done, total}};
}

// Each job starts from a document that already has statuses, matches, a view and a sort. A
// filter's rows replace the view and drop the sort, whereas a sort's rows replace the view and
// keep it. A search touches neither, and only fills the matches. The cancelled sort is the one row
// in which both statuses return to idle.
TEST(FrameLogic, ViewJobMessagesByKind) {
    const JobProgress idle;
    const JobProgress earlier = running(1, 9);  // statuses the document had before
    // No event below sends this value, so matches that were left alone can be told from matches
    // just delivered.
    const std::vector<uint64_t> old_matches{99};
    const std::vector<ViewJobCase> cases = {
        {"search found",
         ViewJobKind::Search,
         {{RowListEvent::Progress{2, 4}}, {RowListEvent::Done{{3, 8}}}},
         false,
         false,
         idle,
         earlier,
         {3, 8},
         std::vector<uint64_t>{1},
         true,
         ScrollRequest{ScrollRequest::ToRow{3}},
         0},
        {"search found nothing",
         ViewJobKind::Search,
         {{RowListEvent::Done{{}}}},
         false,
         false,
         idle,
         earlier,
         {},
         std::vector<uint64_t>{1},
         true,
         std::nullopt,
         0},
        {"search progress",
         ViewJobKind::Search,
         {{RowListEvent::Progress{2, 4}}},
         false,
         true,
         running(2, 4),
         earlier,
         old_matches,
         std::vector<uint64_t>{1},
         true,
         std::nullopt,
         1},
        {"filter",
         ViewJobKind::Filter,
         {{RowListEvent::Progress{5, 6}}, {RowListEvent::Done{{0, 4}}}},
         false,
         false,
         earlier,
         idle,
         old_matches,
         std::vector<uint64_t>{0, 4},
         false,
         std::nullopt,
         0},
        {"filter progress",
         ViewJobKind::Filter,
         {{RowListEvent::Progress{5, 6}}},
         false,
         true,
         earlier,
         running(5, 6),
         old_matches,
         std::vector<uint64_t>{1},
         true,
         std::nullopt,
         1},
        {"sort",
         ViewJobKind::Sort,
         {{RowListEvent::Progress{1, 2}}, {RowListEvent::Done{{2, 0, 1}}}},
         false,
         false,
         earlier,
         earlier,
         old_matches,
         std::vector<uint64_t>{2, 0, 1},
         true,
         std::nullopt,
         0},
        {"sort cancelled",  // back to no sort, the order before it
         ViewJobKind::Sort,
         {{RowListEvent::Cancelled{}}},
         false,
         false,
         idle,
         idle,
         old_matches,
         std::vector<uint64_t>{1},
         false,
         std::nullopt,
         0},
        {"filter gone silently",
         ViewJobKind::Filter,
         {{RowListEvent::Progress{3, 6}}},
         true,
         false,
         earlier,
         running(3, 6),
         old_matches,
         std::vector<uint64_t>{1},
         true,
         std::nullopt,
         0},
        {"search waiting",
         ViewJobKind::Search,
         {},
         false,
         true,
         earlier,
         earlier,
         old_matches,
         std::vector<uint64_t>{1},
         true,
         std::nullopt,
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::ViewerHarness viewer;
        Opened opened(viewer);
        Document& document = *viewer.app.document;
        document.search.status = earlier;
        document.search.matches = old_matches;
        // Deliberately not 0, so that the return to the first match can be seen when new matches
        // arrive.
        document.search.current = 1;
        document.filter.status = earlier;
        document.view_rows = test::shared_rows({1});
        document.sort = SortOrder{1, false};

        auto channel = make_channel<RowListEvent>();
        // The optional allows the sender to be destroyed early. Otherwise it lives to the end of
        // the iteration and keeps the channel open, as a job still at work would.
        std::optional<Sender<RowListEvent>> sender(std::move(channel.first));
        // The sort to go back to is left out here, which is why the cancelled sort ends with no
        // sort at all.
        document.view_job = ViewJob{{std::move(channel.second), CancelFlag{}}, c.kind};
        // Everything is queued before the only update, so that one call has to read past the
        // progress to the event that ends the job.
        for (const auto& event : c.events)
            sender->send(event);
        if (c.close_channel)
            sender.reset();

        update_logic(viewer.app);
        EXPECT_EQ(document.view_job.has_value(), c.job_left);
        EXPECT_EQ(document.search.status, c.search_status);
        EXPECT_EQ(document.filter.status, c.filter_status);
        EXPECT_EQ(document.search.matches, c.matches);
        // The position is compared only when the matches changed; with the old list kept, this
        // test says nothing about it.
        if (c.matches != old_matches) {
            EXPECT_EQ(document.search.current, 0u);
        }
        EXPECT_EQ(test::view_rows_of(document), c.view_rows);
        EXPECT_EQ(document.sort.has_value(), c.sort_kept);
        EXPECT_EQ(viewer.app.scroll_request, c.scroll);
        // The first match's row, scrolled to, is also selected.
        const auto* to_row =
            c.scroll ? std::get_if<ScrollRequest::ToRow>(&c.scroll->value) : nullptr;
        // Nothing was selected at the start, so a row without a scroll expects no selection. In
        // the first row the matches are 3 and 8, so row 3 is both scrolled to and selected.
        EXPECT_EQ(document.selected_row,
                  to_row ? std::optional<uint64_t>(to_row->row) : std::nullopt);
        EXPECT_EQ(viewer.ui.platform.repaint_requests, c.repaints);
    }
}

// A job that could not get its memory: its text in the document, the view as it was, and a
// sort's indicator back to the order the rows are still in.
TEST(FrameLogic, AFailedJobShowsItsErrorAndLeavesTheView) {
    const std::string error = "Mémoire insuffisante pour le filtre.";
    for (const ViewJobKind kind : {ViewJobKind::Search, ViewJobKind::Filter, ViewJobKind::Sort}) {
        SCOPED_TRACE(static_cast<int>(kind));
        test::ViewerHarness viewer;
        Opened opened(viewer);
        Document& document = *viewer.app.document;
        document.search.matches = {1};
        document.view_rows = test::shared_rows({1, 0});
        document.sort = SortOrder{0, false};
        auto [sender, receiver] = make_channel<RowListEvent>();
        // The last member is the order the rows were in before the job. The document's sort
        // already holds the newly asked {0, false}, so only a failed sort has to go back to {1,
        // true}; a failed search or filter leaves {0, false} in place.
        document.view_job = ViewJob{{std::move(receiver), CancelFlag{}}, kind, SortOrder{1, true}};
        // For a search or a filter this progress sets a running status first. The failure read in
        // the same call has to put it back to the default, or the document would show a job that
        // no longer exists.
        sender.send(RowListEvent{RowListEvent::Progress{1, 2}});
        sender.send(RowListEvent{RowListEvent::Failed{error}});

        update_logic(viewer.app);
        EXPECT_FALSE(document.view_job);
        EXPECT_EQ(document.job_error, error);
        EXPECT_EQ(document.search.status, JobProgress{});
        EXPECT_EQ(document.filter.status, JobProgress{});
        // The matches and rows present before the job are kept, so a failure costs the user
        // nothing that was already on screen.
        EXPECT_EQ(document.search.matches, (std::vector<uint64_t>{1}));
        EXPECT_EQ(test::view_rows_of(document), (std::vector<uint64_t>{1, 0}));
        const SortOrder expected_sort =
            kind == ViewJobKind::Sort ? SortOrder{1, true} : SortOrder{0, false};
        EXPECT_EQ(document.sort, expected_sort);
    }
}

TEST(FrameLogic, FailedStatisticsAndIndexingShowTheirErrors) {
    test::ViewerHarness viewer;
    Opened opened(viewer);
    Document& document = *viewer.app.document;
    auto [stats_sender, stats_receiver] = make_channel<StatsEvent>();
    // The panel starts with a job and no result. After the failure both are empty while the panel
    // itself stays, and the error text goes to the document rather than to the panel.
    document.stats_panel =
        StatsPanel{0, std::nullopt, JobHandle<StatsEvent>{std::move(stats_receiver), CancelFlag{}}};
    stats_sender.send(
        StatsEvent{StatsEvent::Failed{"Mémoire insuffisante pour les statistiques."}});
    update_logic(viewer.app);
    EXPECT_FALSE(document.stats_panel->job);
    EXPECT_FALSE(document.stats_panel->result);
    EXPECT_EQ(document.job_error, "Mémoire insuffisante pour les statistiques.");

    auto [index_sender, index_receiver] = make_channel<IndexEvent>();
    // The index was already ready and is put back to indexing only to receive the event. Unlike
    // the failed statistics, a failed index keeps its message in its own state, not in the
    // document's job error.
    document.index.value =
        IndexState::Indexing{std::move(index_receiver), std::chrono::steady_clock::now()};
    index_sender.send(
        IndexEvent{IndexEvent::Failed{"Mémoire insuffisante pour indexer le fichier."}});
    update_logic(viewer.app);
    const auto* failed = std::get_if<IndexState::Failed>(&document.index.value);
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->message, "Mémoire insuffisante pour indexer le fichier.");
    // The state alone is not enough: a drawn frame has to show the message too.
    viewer.ui.frame();
    EXPECT_NE(viewer.ui.find("Mémoire insuffisante pour indexer le fichier."), nullptr);
}

// An indexer that could not get its memory, in either view of a file with nothing to show yet:
// its text in place of the indexing notice and in the status bar, nothing promised for later,
// and no frame asked for once it is known, though its channel stays open.
TEST(FrameLogic, AFailedIndexShowsItsErrorInPlaceOfTheNotice) {
    const std::string error = "Mémoire insuffisante pour indexer le fichier.";
    for (const ViewMode mode : {ViewMode::Table, ViewMode::Logs}) {
        SCOPED_TRACE(static_cast<int>(mode));
        test::ViewerHarness viewer;
        open_file(viewer.app, viewer.write("data.csv", "a\n"));
        Document& document = *viewer.app.document;
        document.view_mode = mode;
        auto [sender, receiver] = make_channel<IndexEvent>();
        document.index.value =
            IndexState::Indexing{std::move(receiver), std::chrono::steady_clock::now()};
        // With an empty preview the view has no rows to draw while the index is pending, which is
        // what brings up the notice.
        document.preview = RowIndex{};
        viewer.ui.frame();
        ASSERT_TRUE(test::indexing_notice_shown());

        sender.send(IndexEvent{IndexEvent::Progress{1, 2}});
        sender.send(IndexEvent{IndexEvent::Failed{error}});
        viewer.ui.frame();
        // The frame that reads the failure may still ask for another one, so counting starts after
        // it. The three that follow must ask for none.
        viewer.ui.platform.repaint_requests = 0;
        viewer.ui.frames(3);
        EXPECT_FALSE(test::indexing_notice_shown());
        // Two separate occurrences are required, numbered 0 and 1: one in the view and one in the
        // status bar.
        EXPECT_NE(viewer.ui.find(error, 0), nullptr);
        EXPECT_NE(viewer.ui.find(error, 1), nullptr);
        // The progress of 1 of 2 sent before the failure would read as 50%, so its absence shows
        // that no stale progress is drawn.
        EXPECT_EQ(viewer.ui.find("indexation 50%"), nullptr);
        EXPECT_EQ(viewer.ui.find("(recherche/filtre disponibles une fois l'indexation terminée)"),
                  nullptr);
        EXPECT_EQ(viewer.ui.platform.repaint_requests, 0);
    }
}

TEST(FrameLogic, AppendedFileRaisesGrownOnceThenTruncatedAfterDismissal) {
    test::ViewerHarness viewer;
    Opened opened(viewer);
    Document& document = *viewer.app.document;

    update_logic(viewer.app);
    EXPECT_FALSE(document.change_banner.has_value());

    // Four more bytes take the file from 8 to 12, which is growth of the same file.
    append(opened.path, "3,4\n");
    update_logic(viewer.app);
    EXPECT_EQ(document.change_banner, FileChange::Grown);
    EXPECT_EQ(viewer.ui.platform.repaint_requests, 1);
    update_logic(viewer.app);  // already shown: no new request
    EXPECT_EQ(viewer.ui.platform.repaint_requests, 1);

    // "Continuer"
    document.dismissed_change = document.change_banner;
    document.change_banner.reset();
    // A dismissal is remembered by the kind of change. Growing again, to 16 bytes, is the kind
    // already dismissed and stays silent.
    append(opened.path, "5,6\n");
    update_logic(viewer.app);
    EXPECT_FALSE(document.change_banner.has_value());

    // Two bytes is less than the 8 the document was opened with. Truncation is another kind than
    // the dismissed one, so the banner comes back.
    std::filesystem::resize_file(opened.path, 2);
    update_logic(viewer.app);
    EXPECT_EQ(document.change_banner, FileChange::Truncated);
}

TEST(FrameLogic, GrownBannerStaysWhenTheFileReturnsToItsLength) {
    test::ViewerHarness viewer;
    Opened opened(viewer);
    const auto length = std::filesystem::file_size(opened.path);
    append(opened.path, "3,4\n");
    update_logic(viewer.app);
    // At this length a fresh comparison would find no change. A banner already raised is kept all
    // the same, since the file did change in between.
    std::filesystem::resize_file(opened.path, length);
    update_logic(viewer.app);
    EXPECT_EQ(viewer.app.document->change_banner, FileChange::Grown);
}

TEST(FrameLogic, ReplacedFileRaisesReplaced) {
    test::ViewerHarness viewer;
    Opened opened(viewer);
    // The path is freed first so that the write creates another file there. Name, length and bytes
    // are the same as before, which leaves only the file's identity to tell them apart.
    std::filesystem::remove(opened.path);
    viewer.write("data.csv", "a,b\n1,2\n");
    update_logic(viewer.app);
    EXPECT_EQ(viewer.app.document->change_banner, FileChange::Replaced);
}

TEST(FrameLogic, DeletedFileFallsBackToTheOpenHandlesLength) {
    test::ViewerHarness viewer;
    Opened opened(viewer);
    // Nothing can be found at the path any more, but the document's open handle still reaches the
    // file. Its length is unchanged, so there is no change to report.
    std::filesystem::remove(opened.path);
    update_logic(viewer.app);
    EXPECT_FALSE(viewer.app.document->change_banner.has_value());
}

TEST(FrameLogic, NoBannerWhileLiveTailIsOn) {
    test::ViewerHarness viewer;
    Opened opened(viewer);
    auto [sender, receiver] = make_channel<WatchEvent>();  // a watch that has seen nothing yet
    // An open but silent watch occupies the tail slot. Its presence alone has to hold the banner
    // back, although the file grows by 4 bytes just below.
    viewer.app.document->tail_job = JobHandle<WatchEvent>{std::move(receiver), CancelFlag{}};
    append(opened.path, "3,4\n");
    update_logic(viewer.app);
    EXPECT_FALSE(viewer.app.document->change_banner.has_value());
}

TEST(FrameLogic, OnlyTheFirstDroppedFileWithAPathOpens) {
    test::ViewerHarness viewer;
    const auto first = viewer.write("first.csv", "a\n");
    const auto second = viewer.write("second.csv", "b\n");
    // The first drop carries no path. Passing over it must not use up the one opening, so the
    // second is taken and the third is ignored.
    viewer.ui.platform.drops = {DroppedFile{}, DroppedFile{first}, DroppedFile{second}};
    viewer.ui.frame();
    ASSERT_TRUE(viewer.app.document.has_value());
    EXPECT_EQ(viewer.app.document->path, first);
    // The active document is kept apart from the tabs, so an empty list shows that the third drop
    // was not opened in the background.
    EXPECT_TRUE(viewer.app.tabs.empty());
    EXPECT_EQ(viewer.app.config.recent_files, (std::vector<std::filesystem::path>{first}));

    // Into the active slot, replacing it.
    viewer.ui.platform.drops = {DroppedFile{second}};
    viewer.ui.frame();
    EXPECT_EQ(viewer.app.document->path, second);
    EXPECT_TRUE(viewer.app.tabs.empty());
}

TEST(FrameLogic, WithoutDocumentNothingIsPendingButDropsStillOpen) {
    test::ViewerHarness viewer;
    viewer.ui.frames(3);
    // Three frames with no document give nothing to poll, so an idle window does not keep
    // redrawing itself.
    EXPECT_EQ(viewer.ui.platform.repaint_requests, 0);
    viewer.ui.platform.drops = {DroppedFile{viewer.write("dropped.csv", "x\n")}};
    viewer.ui.frame();
    EXPECT_TRUE(viewer.app.document.has_value());
}

}  // namespace
}  // namespace ostrany
