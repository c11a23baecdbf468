/*
 * Exercises how documents are opened, read again, labelled and parked. open_file replaces the
 * active document and starts its indexing in the background, and frames must run before the
 * finished index is taken in. open_in_new_tab asks the platform for a path, parks the active
 * document and then calls for the open, so a failure there leaves no active document, whereas a
 * failed open_file alone keeps the old one. A document that stops being active loses its live
 * tail, while the flags of its other jobs stay unset. The harness answers file dialogs from a
 * queue.
 */
#include "app/state/viewer_app.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "app/tests/viewer_harness.h"

namespace ostrany {
namespace {

// Copies the bytes unchanged, without newline translation. A file that cannot be opened gives an
// empty string, so it is the caller's search that fails.
std::string read_all(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

TEST(OpenFile, InstallsASniffedDocumentAndStartsIndexing) {
    test::ViewerHarness viewer;
    const std::string text = "name;age\nAnna;31\nBert;42\n";
    const auto path = viewer.write("people.csv", text);
    // Both are set beforehand, so finding them empty afterwards shows that a successful open
    // clears them.
    viewer.app.error_message = "an older error";
    viewer.app.scroll_request = ScrollRequest{ScrollRequest::Bottom{}};

    open_file(viewer.app, path);

    ASSERT_TRUE(viewer.app.document.has_value());
    const Document& document = *viewer.app.document;
    EXPECT_EQ(document.path, path);
    EXPECT_EQ(document.file_len, text.size());
    EXPECT_EQ(document.separator, ';');
    EXPECT_TRUE(document.has_header);
    EXPECT_FALSE(document.latin1);
    EXPECT_EQ(document.view_mode, ViewMode::Table);
    // The header counts as a row: one header and two people make 3.
    EXPECT_EQ(document.preview.row_count(), 3u);
    // No frame has run since open_file, so the state is still Indexing however quickly the
    // background work ends, and the progress stands at 0 of the file's length.
    EXPECT_TRUE(std::holds_alternative<IndexState::Indexing>(document.index.value));
    EXPECT_EQ(document.index_progress, std::make_pair(uint64_t{0}, uint64_t{text.size()}));
    EXPECT_TRUE(document.follow_tail);
    EXPECT_GE(document.open_ms, 0.0);
    EXPECT_TRUE(document.search.status.is_idle());
    EXPECT_FALSE(document.view_rows || document.sort || document.view_job || document.tail_job ||
                 document.export_job || document.change_banner || document.dismissed_change);
    EXPECT_FALSE(viewer.app.error_message.has_value());
    EXPECT_FALSE(viewer.app.scroll_request.has_value());

    // Remembered among the recent files, and saved.
    ASSERT_FALSE(viewer.app.config.recent_files.empty());
    EXPECT_EQ(viewer.app.config.recent_files.front(), path);
    // The saved settings are read straight after open_file, so the save must be complete when it
    // returns.
    EXPECT_NE(read_all(*config_path()).find(path.string()), std::string::npos);

    viewer.frames_until_indexed();
    EXPECT_EQ(viewer.ready_index().row_count(), 3u);
}

// Rows depend on the separator: a quote opens a quoted field only right after it.
TEST(ReindexDocument, AnotherSeparatorReadsTheRowsAgain) {
    test::ViewerHarness viewer;
    // With ';' the quote follows the separator and the line break inside it belongs to the field:
    // the header, row 1 and row 2 make 3. With ',' the quote stands in the middle of a field and
    // protects nothing, so the same break ends a row and the count is 4.
    open_file(viewer.app, viewer.write("notes.csv", "name;note\n1;\"a\nb\"\n2;x\n"));
    ASSERT_EQ(viewer.app.document->separator, ';');
    viewer.frames_until_indexed();
    EXPECT_EQ(viewer.ready_index().row_count(), 3u);

    // The preview is rebuilt before this returns, but the index goes back to Indexing and has to
    // be waited for again.
    reindex_document(*viewer.app.document, ',');
    const Document& document = *viewer.app.document;
    EXPECT_EQ(document.separator, ',');
    EXPECT_EQ(document.preview.row_count(), 4u);
    EXPECT_TRUE(std::holds_alternative<IndexState::Indexing>(document.index.value));
    viewer.frames_until_indexed();
    EXPECT_EQ(viewer.ready_index().row_count(), 4u);
}

TEST(OpenFile, FailureKeepsTheActiveDocumentAndOnlySetsTheError) {
    test::ViewerHarness viewer;
    const auto good = viewer.write("good.csv", "a,b\n1,2\n");
    open_file(viewer.app, good);
    // The file object identifies the document better than its path does: opening the same path
    // again would give an equal path but another object.
    const auto* file_before = viewer.app.document->file.get();
    const auto recent_before = viewer.app.config.recent_files;
    // A directory exists but cannot be opened as a document. The expected text for it stops after
    // "I/O error: ", which is why the messages are compared by prefix.
    std::filesystem::create_directory(viewer.dir.path() / "folder");

    const struct {
        std::filesystem::path path;
        std::string message;
    } cases[] = {
        {viewer.dir.path() / "missing.csv",
         "Impossible d'ouvrir le fichier : missing.csv : I/O error: No such file or directory (os "
         "error 2)"},
        {viewer.dir.path() / "folder", "Impossible d'ouvrir le fichier : folder : I/O error: "},
    };
    for (const auto& c : cases) {
        // Cleared for each case, so that the message found comes from this open and not from the
        // one before.
        viewer.app.error_message.reset();
        open_file(viewer.app, c.path);
        ASSERT_TRUE(viewer.app.error_message.has_value()) << c.path;
        EXPECT_TRUE(viewer.app.error_message->starts_with(c.message)) << *viewer.app.error_message;
        ASSERT_TRUE(viewer.app.document.has_value());
        EXPECT_EQ(viewer.app.document->path, good);
        EXPECT_EQ(viewer.app.document->file.get(), file_before);
        EXPECT_EQ(viewer.app.config.recent_files, recent_before);
    }
}

TEST(OpenFile, EmptyFileHasNoLengthAndFinishesIndexing) {
    test::ViewerHarness viewer;
    open_file(viewer.app, viewer.write("empty.csv", ""));
    ASSERT_TRUE(viewer.app.document.has_value());
    EXPECT_EQ(viewer.app.document->file_len, 0u);
    // The total is 0 here, so code that turns progress into a fraction has to allow for a zero
    // divisor.
    EXPECT_EQ(viewer.app.document->index_progress, std::make_pair(uint64_t{0}, uint64_t{0}));
    // The wait is itself the check: a file without bytes must still reach a finished index.
    viewer.frames_until_indexed();
}

TEST(OpenFile, LogExtensionInAnyCaseChoosesTheLogsView) {
    // The extension is what follows the last dot of the final component, compared without regard
    // to case. A trailing slash is ignored, so "dir/x.log/" counts as a log. ".log" is a name
    // without an extension, and "archive.log." has an empty one. Only the text of the path
    // matters, so these files need not exist.
    const struct {
        const char* path;
        ViewMode mode;
    } cases[] = {
        {"server.LOG", ViewMode::Logs},    {"/var/log/app.log", ViewMode::Logs},
        {"x.Log", ViewMode::Logs},         {"dir/x.log/", ViewMode::Logs},
        {".log", ViewMode::Table},         {"data.log.bak", ViewMode::Table},
        {"x.log.gz", ViewMode::Table},     {"log", ViewMode::Table},
        {"a/..", ViewMode::Table},         {"", ViewMode::Table},
        {"archive.log.", ViewMode::Table}, {"x.logs", ViewMode::Table},
    };
    for (const auto& c : cases)
        EXPECT_EQ(view_mode_for(c.path), c.mode) << c.path;

    test::ViewerHarness viewer;
    open_file(viewer.app, viewer.write("server.LOG", "2024-01-01 10:00:00 INFO up\n"));
    ASSERT_TRUE(viewer.app.document.has_value());
    EXPECT_EQ(viewer.app.document->view_mode, ViewMode::Logs);
}

TEST(FileLabel, FinalComponentOrTheWholePath) {
    // A trailing slash or "." is skipped, so "/data/x/." gives "x". A path that ends in ".." or
    // has no name at all comes back whole. The byte FF is never valid in UTF-8 and turns into
    // U+FFFD, which is EF BF BD in UTF-8.
    const struct {
        std::string path;
        std::string label;
    } cases[] = {
        {"/data/big.csv", "big.csv"},
        {"big.csv", "big.csv"},
        {"/data/dir/", "dir"},
        {"/data/x/.", "x"},
        {"/", "/"},
        {"", ""},
        {"a/..", "a/.."},
        {"..", ".."},
        {".", "."},
        {"C:\\data\\big.csv", "C:\\data\\big.csv"},   // a backslash is part of a name here
        {"/tmp/bad\xff.csv", "bad\xEF\xBF\xBD.csv"},  // lossy
    };
    for (const auto& c : cases)
        EXPECT_EQ(file_label(c.path), c.label) << c.path;
}

TEST(OpenFile, ReplacingTheActiveDocumentStopsItsLiveTailOnly) {
    test::ViewerHarness viewer;
    open_file(viewer.app, viewer.write("a.log", "one\n"));
    CancelFlag tail_flag;
    // A default handle is enough, as no frame reads from it. The test keeps its own copy of the
    // flag because the document holding the job is about to be replaced.
    viewer.app.document->tail_job = JobHandle<WatchEvent>{{}, tail_flag};
    CancelFlag view_flag;
    viewer.app.document->view_job = ViewJob{{{}, view_flag}, ViewJobKind::Search};

    open_file(viewer.app, viewer.write("b.csv", "x\n"));
    EXPECT_TRUE(tail_flag.is_cancelled());
    EXPECT_FALSE(view_flag.is_cancelled());
    EXPECT_EQ(file_label(viewer.app.document->path), "b.csv");
}

TEST(OpenInNewTab, CancelChosenAndFailedOpen) {
    test::ViewerHarness viewer;
    const auto first = viewer.write("first.csv", "a\n");
    const auto second = viewer.write("second.csv", "b\n");
    open_file(viewer.app, first);

    // Cancelled: nothing changes.
    open_in_new_tab(viewer.app);
    EXPECT_EQ(viewer.ui.platform.open_dialogs, 1);
    EXPECT_EQ(viewer.ui.platform.last_filter.name, "CSV / TSV / logs");
    EXPECT_EQ(viewer.ui.platform.last_filter.extensions,
              (std::vector<std::string>{"csv", "tsv", "log", "txt"}));
    EXPECT_EQ(viewer.app.document->path, first);
    EXPECT_TRUE(viewer.app.tabs.empty());

    // Chosen: the previous document is parked.
    viewer.ui.platform.open_answers.push_back(second);
    open_in_new_tab(viewer.app);
    EXPECT_EQ(viewer.app.document->path, second);
    ASSERT_EQ(viewer.app.tabs.size(), 1u);
    EXPECT_EQ(viewer.app.tabs[0].path, first);

    // The same file again: a second, independent document.
    viewer.ui.platform.open_answers.push_back(first);
    open_in_new_tab(viewer.app);
    ASSERT_EQ(viewer.app.tabs.size(), 2u);
    EXPECT_EQ(viewer.app.document->path, first);
    // tabs[0] is the first.csv parked earlier. Both have the same path, but each document has its
    // own file object.
    EXPECT_NE(viewer.app.document->file.get(), viewer.app.tabs[0].file.get());

    // Chosen but unreadable: parked anyway, no active document, the error stored.
    viewer.ui.platform.open_answers.push_back(viewer.dir.path() / "gone.csv");
    open_in_new_tab(viewer.app);
    // Parking comes before opening, so the failed open cannot bring the previous document back:
    // first, second and first again are now all parked.
    EXPECT_FALSE(viewer.app.document.has_value());
    EXPECT_EQ(viewer.app.tabs.size(), 3u);
    ASSERT_TRUE(viewer.app.error_message.has_value());
    EXPECT_TRUE(viewer.app.error_message->starts_with("Impossible d'ouvrir le fichier : "));
}

TEST(ParkActiveDocument, StopsLiveTailKeepsOtherJobs) {
    test::ViewerHarness viewer;
    park_active_document(viewer.app);  // nothing to park
    EXPECT_TRUE(viewer.app.tabs.empty());

    open_file(viewer.app, viewer.write("a.log", "one\n"));
    CancelFlag tail_flag;
    viewer.app.document->tail_job = JobHandle<WatchEvent>{{}, tail_flag};
    park_active_document(viewer.app);
    EXPECT_FALSE(viewer.app.document.has_value());
    ASSERT_EQ(viewer.app.tabs.size(), 1u);
    EXPECT_TRUE(tail_flag.is_cancelled());
    // The handle is removed as well as cancelled, so the parked tab no longer carries a live tail.
    // Its indexing goes along with it and is still in progress.
    EXPECT_FALSE(viewer.app.tabs[0].tail_job.has_value());
    EXPECT_TRUE(std::holds_alternative<IndexState::Indexing>(viewer.app.tabs[0].index.value));
}

}  // namespace
}  // namespace ostrany
