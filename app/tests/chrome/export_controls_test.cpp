#include "app/chrome/export_controls.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "app/state/columns.h"
#include "app/tests/viewer_harness.h"
#include "app/windows/goto_line_window.h"

namespace ostrany {
namespace {

constexpr const char* TEN_ROWS =
    "a,b,c\n1,x,p\n2,y,q\n3,z,r\n4,x,s\n5,y,t\n6,z,u\n7,x,v\n8,y,w\n9,z,x\n10,x,y\n";

struct ExportViewer {
    explicit ExportViewer(std::string_view bytes = TEN_ROWS) {
        open_file(viewer.app, viewer.write("data.csv", bytes));
        viewer.frames_until_indexed();
    }
    Document& document() { return *viewer.app.document; }
    // Starts an export to `name` in the test's directory, as the user would choose it.
    std::filesystem::path start(const std::string& name = "out.csv") {
        const auto path = viewer.dir.path() / name;
        viewer.ui.platform.save_answers.push_back(path);
        start_export(viewer.app);
        return path;
    }
    void finish() {
        viewer.frames_until([&] { return !document().export_job; }, "the export's end");
    }
    const std::string& status() { return document().status_message.value(); }

    test::ViewerHarness viewer;
};

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

TEST(ExportFromView, TableViewWritesTheHeaderAndEveryRow) {
    ExportViewer e;
    const auto path = e.start();
    EXPECT_EQ(e.viewer.ui.platform.save_dialogs, 1);
    EXPECT_EQ(e.viewer.ui.platform.last_save_name, "export.csv");
    EXPECT_EQ(e.viewer.ui.platform.last_save_filter.name, "CSV");
    EXPECT_EQ(e.viewer.ui.platform.last_save_filter.extensions, std::vector<std::string>{"csv"});
    EXPECT_EQ(e.status(), "Export démarré…");
    e.finish();
    EXPECT_EQ(e.status(), "Export terminé.");
    EXPECT_EQ(read_file(path), TEN_ROWS);
}

// Line 601 has a fourth field: once shown, the grid names a fourth column, the export's header
// line stays that of the header row.
TEST(ExportFromView, TheHeaderLineDoesNotDependOnScrolling) {
    std::string bytes = "a,b,c\n";
    for (int line = 2; line <= 1000; ++line)
        bytes += line == 601 ? "1,2,3,4\n" : std::to_string(line) + ",x,y\n";
    ExportViewer e(bytes);
    e.viewer.ui.frames(3);
    ASSERT_EQ(column_names(e.document()).size(), 3u);
    const auto before = e.start("before.csv");
    e.finish();

    jump_to_row(e.viewer.app, 600);
    e.viewer.ui.frames(3);
    ASSERT_EQ(column_names(e.document()).size(), 4u);  // the grid grew
    const auto after = e.start("after.csv");
    e.finish();
    EXPECT_EQ(read_file(before), bytes);
    EXPECT_EQ(read_file(after), bytes);
}

TEST(ExportFromView, LogsViewWritesEveryRowWithoutHeader) {
    ExportViewer e;
    e.document().view_mode = ViewMode::Logs;
    const auto path = e.start();
    e.finish();
    EXPECT_EQ(read_file(path), TEN_ROWS);  // the first row once, as data
    EXPECT_EQ(e.status(), "Export terminé.");
}

TEST(ExportFromView, ViewRowsAreWrittenInTheirOrder) {
    ExportViewer e;
    e.document().view_rows = test::shared_rows({3, 1});
    e.document().sort = SortOrder{0, false};
    const auto path = e.start();
    e.finish();
    EXPECT_EQ(read_file(path), "a,b,c\n3,z,r\n1,x,p\n");
}

TEST(ExportFromView, AnEmptyFilteredViewWritesTheHeaderAlone) {
    ExportViewer e;
    e.document().view_rows = test::shared_rows({});
    const auto path = e.start();
    EXPECT_EQ(e.status(), "Export démarré…");
    e.finish();
    EXPECT_EQ(e.status(), "Export terminé.");
    EXPECT_EQ(read_file(path), "a,b,c\n");
}

TEST(ExportFromView, OnlyALargeSortedViewGetsTheLongStartMessage) {
    const struct {
        size_t rows;
        bool sorted;
        const char* status;
    } cases[] = {
        {1'000'000, true, "Export démarré…"},
        {1'000'001, true, "Export démarré… Vue triée très grande : l'export peut être long."},
        {1'000'001, false, "Export démarré…"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rows);
        ExportViewer e;
        // Rows past the end write nothing: only the message matters here.
        e.document().view_rows = test::shared_rows(std::vector<uint64_t>(c.rows, 1'000'000'000));
        if (c.sorted)
            e.document().sort = SortOrder{0, true};
        e.start();
        EXPECT_EQ(e.status(), c.status);
        e.finish();
    }
}

TEST(ExportFromView, CancelFailsTheExportAndLeavesNoFile) {
    ExportViewer e;
    // Enough batches for the cancel, set right after the start, to be seen.
    e.document().view_rows = test::shared_rows(std::vector<uint64_t>(4'000'000, 1));
    const auto path = e.start();
    cancel_export(e.viewer.app);
    EXPECT_TRUE(e.document().export_job.has_value());
    e.finish();
    EXPECT_EQ(e.status(), "Échec de l'export : Export annulé.");
    EXPECT_FALSE(std::filesystem::exists(path));
}

// Closing the window waits for the export of every tab, a parked one's included, and for no
// more: progress is still shown meanwhile, and an export that ends, even cancelled, lets it go.
TEST(ExportFromView, TheWindowClosesOnceNoExportRuns) {
    ExportViewer e;
    ViewerApp& app = e.viewer.app;
    EXPECT_EQ(may_close(app), CloseAnswer::Close);

    auto export_job = [](std::optional<JobHandle<ExportEvent>>& slot) {
        auto [sender, receiver] = make_channel<ExportEvent>();
        slot = JobHandle<ExportEvent>{std::move(receiver), CancelFlag{}};
        return std::move(sender);
    };
    const Sender<ExportEvent> active = export_job(e.document().export_job);
    app.tabs.emplace_back();
    const Sender<ExportEvent> parked = export_job(app.tabs.back().export_job);
    EXPECT_EQ(may_close(app), CloseAnswer::Wait);

    active.send(ExportEvent{ExportEvent::Progress{5, 10}});
    EXPECT_EQ(may_close(app), CloseAnswer::Wait);
    EXPECT_EQ(e.status(), "Export en cours… 5/10");
    active.send(ExportEvent{ExportEvent::Done{}});
    EXPECT_EQ(may_close(app), CloseAnswer::Wait);
    EXPECT_EQ(e.status(), "Export terminé.");
    parked.send(ExportEvent{ExportEvent::Failed{"Export annulé."}});
    EXPECT_EQ(may_close(app), CloseAnswer::Close);
    EXPECT_EQ(app.tabs.back().status_message, "Échec de l'export : Export annulé.");
}

// An export that fails while the window waits keeps it open on the failure, whichever tab's it
// is and whether the frame or the close saw it end, and drops the close request: the user closes
// again once the message is read. A failure shown before the request does not hold the window.
TEST(ExportFromView, AFailureWhileClosingKeepsTheWindowOpen) {
    const struct {
        const char* name;
        bool parked;
        bool before_request;
        bool frame_between;  // a frame polls the export before the window asks again
    } cases[] = {
        {"active tab", false, false, false},
        {"active tab, seen by the frame", false, false, true},
        {"parked tab", true, false, true},
        {"failed before the request", false, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ExportViewer e;
        ViewerApp& app = e.viewer.app;
        auto [sender, receiver] = make_channel<ExportEvent>();
        Document& tab = c.parked ? app.tabs.emplace_back() : e.document();
        tab.export_job = JobHandle<ExportEvent>{std::move(receiver), CancelFlag{}};
        const auto fail = [&] {
            sender.send(ExportEvent{ExportEvent::Failed{"No space left on device"}});
            if (c.frame_between)
                e.viewer.ui.frame();
        };
        if (c.before_request) {
            fail();
            EXPECT_EQ(may_close(app), CloseAnswer::Close);
            continue;
        }
        EXPECT_EQ(may_close(app), CloseAnswer::Wait);
        fail();
        EXPECT_EQ(may_close(app), CloseAnswer::Stay);
        EXPECT_EQ(tab.status_message, "Échec de l'export : No space left on device");
        EXPECT_EQ(may_close(app), CloseAnswer::Close);
    }
}

// The same with a real export that cannot write its file.
TEST(ExportFromView, AFailedExportStopsTheClose) {
    ExportViewer e;
    e.start("missing/out.csv");
    CloseAnswer answer = CloseAnswer::Wait;
    e.viewer.frames_until([&] { return (answer = may_close(e.viewer.app)) != CloseAnswer::Wait; },
                          "the export's end");
    EXPECT_EQ(answer, CloseAnswer::Stay);
    EXPECT_TRUE(e.status().starts_with("Échec de l'export : ")) << e.status();
}

TEST(ExportFromView, AFailureIsShownWithTheSystemsMessage) {
    ExportViewer e;
    e.start("missing/out.csv");
    e.finish();
    EXPECT_TRUE(e.status().starts_with("Échec de l'export : ")) << e.status();
}

// The file cut after it was indexed: the rows it no longer holds fail the export, which the
// status says, and no file is written.
TEST(ExportFromView, AFileCutUnderItsIndexFailsTheExport) {
    ExportViewer e;
    std::filesystem::resize_file(e.document().path, 20);
    const auto path = e.start();
    e.finish();
    EXPECT_TRUE(e.status().starts_with("Échec de l'export : requested slice ")) << e.status();
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(ExportFromView, ACancelledDialogChangesNothing) {
    ExportViewer e;
    e.start();
    e.finish();
    start_export(e.viewer.app);  // no answer queued: cancelled
    EXPECT_EQ(e.viewer.ui.platform.save_dialogs, 2);
    EXPECT_EQ(e.status(), "Export terminé.");
    EXPECT_FALSE(e.document().export_job.has_value());
}

TEST(ExportFromView, NothingBeforeTheIndexIsReady) {
    test::ViewerHarness viewer;
    start_export(viewer.app);  // no document
    open_file(viewer.app, viewer.write("data.csv", "a\n1\n"));
    start_export(viewer.app);
    EXPECT_EQ(viewer.ui.platform.save_dialogs, 0);
    EXPECT_FALSE(viewer.app.document->status_message.has_value());
}

TEST(ExportFromView, ProgressShowsTheLastCountsOfTheFrame) {
    ExportViewer e;
    auto [sender, receiver] = make_channel<ExportEvent>();
    e.document().export_job = JobHandle<ExportEvent>{std::move(receiver), CancelFlag{}};
    sender.send(ExportEvent{ExportEvent::Progress{20'000, 50'000}});
    sender.send(ExportEvent{ExportEvent::Progress{40'000, 50'000}});
    e.viewer.ui.frame();
    EXPECT_EQ(e.status(), "Export en cours… 40000/50000");
    EXPECT_TRUE(e.document().export_job.has_value());

    park_active_document(e.viewer.app);
    sender.send(ExportEvent{ExportEvent::Done{}});
    e.viewer.ui.frames(2);
    EXPECT_EQ(e.viewer.app.tabs[0].status_message, "Export en cours… 40000/50000");
}

TEST(ExportFromView, ASilentEndKeepsTheStatus) {
    ExportViewer e;
    {
        auto [sender, receiver] = make_channel<ExportEvent>();
        e.document().export_job = JobHandle<ExportEvent>{std::move(receiver), CancelFlag{}};
        e.document().status_message = "Export démarré…";
    }
    e.viewer.ui.frame();
    EXPECT_FALSE(e.document().export_job.has_value());
    EXPECT_EQ(e.status(), "Export démarré…");
}

}  // namespace
}  // namespace ostrany
