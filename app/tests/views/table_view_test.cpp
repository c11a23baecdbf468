/*
 * Runs the table view inside the headless viewer on small CSV files and checks the grid by the
 * labels and rectangles logged in the last frame. Tests open and index a file, then click headers
 * or cells, or set the document's rows and scroll requests directly, and draw again before
 * looking. Sorting and the reading of long rows finish on later frames, so those tests wait in
 * loops that draw frames up to a time limit. Rows are file rows counted from zero, with the header
 * line as row 0, whereas the numbers on screen count from one: file row 2 is shown as 3.
 */
#include "app/views/table_view.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>

#include "app/state/columns.h"
#include "app/tests/viewer_harness.h"
#include "app/toolkit/widgets.h"
#include "app/views/long_rows.h"
#include "engine/rows.h"

namespace ostrany {
namespace {

using Rows = std::vector<uint64_t>;
using test::indexing_notice_shown;
using test::is_row_number;
using test::rows_around;

// Opens `bytes` as data.csv and draws until its index is ready and the columns are sized.
void open_indexed(test::ViewerHarness& viewer, std::string_view bytes) {
    // A test that wants the first line as data clears has_header itself after this call.
    open_file(viewer.app, viewer.write("data.csv", bytes));
    viewer.frames_until_indexed();
    viewer.ui.frames(3);
}

// Waits for the job a header click starts, and fails after a minute rather than hanging. Without a
// job it only draws one frame.
void frames_until_view_job_done(test::ViewerHarness& viewer) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (viewer.app.document->view_job) {
        if (std::chrono::steady_clock::now() > deadline)
            throw std::runtime_error("the view job did not finish");
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        viewer.ui.frame();
    }
    // Guarantees that the items looked at next come from a frame begun after the job was over,
    // even when the loop drew none.
    viewer.ui.frame();
}

// The value i is on file row i, numbered i + 1. A label such as "501" can therefore be both a row
// number and the cell of the next row; rows_around keeps the columns apart by comparing left
// edges.
std::string numbered_rows(uint64_t count) {
    std::string text = "n\n";
    for (uint64_t i = 1; i <= count; ++i)
        text += std::to_string(i) + "\n";
    return text;
}

TEST(TableView, FirstGridRowIsTheLineAfterTheHeader) {
    test::ViewerHarness viewer;
    open_indexed(viewer, "a,b\nw,10\ny,20\n");
    EXPECT_NE(viewer.ui.find("a"), nullptr);
    // Numbering follows the file's lines, so the first data row is 2. The cells hold w, y, 10 and
    // 20, so "2" and "3" can only be row numbers.
    EXPECT_NE(viewer.ui.find("2"), nullptr);
    EXPECT_NE(viewer.ui.find("3"), nullptr);
    EXPECT_EQ(viewer.ui.find("1"), nullptr);  // the header line is shown only as names
    EXPECT_LT(viewer.ui.get("a").rect.Max.y, viewer.ui.get("2").rect.Min.y);

    viewer.app.document->has_header = false;
    // Clearing the flag moves the header line into the grid as row 1 and leaves the columns
    // without names, so they get numbered ones.
    viewer.ui.frames(2);
    EXPECT_NE(viewer.ui.find("1"), nullptr);
    EXPECT_NE(viewer.ui.find("Colonne 1"), nullptr);
    // "a" is now a cell of row 1.
    EXPECT_NEAR(viewer.ui.get("a").rect.GetCenter().y, viewer.ui.get("1").rect.GetCenter().y, 1);
}

TEST(TableView, RowNumbersGroupThousands) {
    test::ViewerHarness viewer;
    std::string text;
    // One-field lines are enough to reach seven digits. With no header the last row has index
    // 1,234,566 and the number 1 234 567.
    for (int i = 0; i < 1'234'567; ++i)
        text += "x\n";
    open_indexed(viewer, text);
    viewer.app.document->has_header = false;
    // Only rows in view are logged, so each number has to be scrolled to before it can be found.
    viewer.app.scroll_request = ScrollRequest{ScrollRequest::ToRow{999}};
    viewer.ui.frames(2);
    EXPECT_NE(viewer.ui.find("1 000"), nullptr);
    viewer.app.scroll_request = ScrollRequest{ScrollRequest::ToRow{1'234'566}};
    viewer.ui.frames(2);
    EXPECT_NE(viewer.ui.find("1 234 567"), nullptr);
}

TEST(TableView, HeaderClicksCycleTheSortAndItsIndicator) {
    test::ViewerHarness viewer;
    open_indexed(viewer, "id,montant,nom\n1,30,c\n2,10,a\n3,20,b\n");
    // The "# " in front marks a column of numbers; "nom", which holds letters, has none.
    EXPECT_NE(viewer.ui.find("# montant"), nullptr);

    viewer.ui.click("# montant");
    // The order is already on the document here, before the job has been waited for. Its two
    // values are the column, counted from zero, and whether it ascends.
    EXPECT_EQ(viewer.app.document->sort, (SortOrder{1, true}));
    frames_until_view_job_done(viewer);
    // The amounts of file rows 1, 2 and 3 are 30, 10 and 20, so ascending order is 2, 3, 1. The
    // header, row 0, is not part of the list.
    EXPECT_EQ(test::view_rows_of(*viewer.app.document), (Rows{2, 3, 1}));
    ASSERT_NE(viewer.ui.find("# montant ▲"), nullptr);

    // The arrow is part of the label, so each further click has to name the header as it is now
    // drawn.
    viewer.ui.click("# montant ▲");
    frames_until_view_job_done(viewer);
    EXPECT_EQ(viewer.app.document->sort, (SortOrder{1, false}));
    EXPECT_EQ(test::view_rows_of(*viewer.app.document), (Rows{1, 3, 2}));
    ASSERT_NE(viewer.ui.find("# montant ▼"), nullptr);

    viewer.ui.click("# montant ▼");
    frames_until_view_job_done(viewer);
    // The third click returns to ascending order: the cycle has two states and never goes back to
    // unsorted.
    EXPECT_EQ(viewer.app.document->sort, (SortOrder{1, true}));

    viewer.ui.click("nom");
    frames_until_view_job_done(viewer);
    // Another column starts ascending, whatever the direction of the previous one, and the arrow
    // moves to it.
    EXPECT_EQ(viewer.app.document->sort, (SortOrder{2, true}));
    EXPECT_EQ(test::view_rows_of(*viewer.app.document), (Rows{2, 3, 1}));
    EXPECT_NE(viewer.ui.find("nom ▲"), nullptr);
    EXPECT_NE(viewer.ui.find("# montant"), nullptr);
}

TEST(TableView, ASortWithoutMemoryLeavesTheViewAndShowsWhy) {
    test::ViewerHarness viewer;
    open_indexed(viewer, "id,montant\n1,30\n2,10\n3,20\n");
    viewer.ui.click("# montant");
    frames_until_view_job_done(viewer);
    ASSERT_EQ(test::view_rows_of(*viewer.app.document), (Rows{2, 3, 1}));

    // One byte less than three rows need must be refused; the exact amount, set further down, must
    // be accepted.
    viewer.app.sort_limits.memory_bytes = sort_memory_bytes(3) - 1;
    viewer.ui.click("# montant ▲");
    frames_until_view_job_done(viewer);
    const std::string error = "Mémoire insuffisante pour trier 3 lignes.";
    EXPECT_EQ(viewer.app.document->job_error, error);
    EXPECT_NE(viewer.ui.find(error), nullptr);  // in the status bar
    // The failed sort leaves the earlier result whole: rows, order and arrow still agree with each
    // other.
    EXPECT_EQ(test::view_rows_of(*viewer.app.document), (Rows{2, 3, 1}));
    EXPECT_EQ(viewer.app.document->sort, (SortOrder{1, true}));
    EXPECT_NE(viewer.ui.find("# montant ▲"), nullptr);

    viewer.app.sort_limits.memory_bytes = sort_memory_bytes(3);
    // The arrow has not changed, so this is the same click again. It now gives the descending
    // order, and its success clears the error.
    viewer.ui.click("# montant ▲");
    frames_until_view_job_done(viewer);
    EXPECT_EQ(viewer.app.document->job_error, std::nullopt);
    EXPECT_EQ(viewer.ui.find(error), nullptr);
    EXPECT_EQ(test::view_rows_of(*viewer.app.document), (Rows{1, 3, 2}));
}

// Sorting reorders the rows already in view_rows. Rows 2 and 4 have the smallest amounts, 10 and
// 5, and would come first if the whole file were sorted.
TEST(TableView, HeaderSortsOnlyTheFilteredRows) {
    test::ViewerHarness viewer;
    open_indexed(viewer, "id,montant\n1,30\n2,10\n3,20\n4,5\n");
    viewer.app.document->view_rows = test::shared_rows({3, 1});
    viewer.ui.frame();
    viewer.ui.click("# montant");
    frames_until_view_job_done(viewer);
    EXPECT_EQ(test::view_rows_of(*viewer.app.document), (Rows{3, 1}));
    // The first sort gives 3, 1 (20, then 30), which is also the list it started from; the
    // reversal here shows that sorting really takes place.
    viewer.ui.click("# montant ▲");
    frames_until_view_job_done(viewer);
    EXPECT_EQ(test::view_rows_of(*viewer.app.document), (Rows{1, 3}));
}

TEST(TableView, HeaderClickWhileIndexingDoesNothing) {
    test::ViewerHarness viewer;
    open_file(viewer.app, viewer.write("data.csv", "id,montant\n1,30\n2,10\n"));
    // The sender stays in scope to the end of the test, so the channel remains open with no event.
    // The preview is left as it is, and the grid still has a header to click.
    auto [sender, receiver] = make_channel<IndexEvent>();  // an indexing that never ends
    viewer.app.document->index.value =
        IndexState::Indexing{std::move(receiver), std::chrono::steady_clock::now()};
    viewer.ui.frames(3);
    viewer.ui.click("# montant");
    // The click must leave no trace: no job, no order to apply later and, in the last check, no
    // arrow.
    EXPECT_FALSE(viewer.app.document->view_job.has_value());
    EXPECT_FALSE(viewer.app.document->sort.has_value());
    EXPECT_NE(viewer.ui.find("# montant"), nullptr);
}

// TableRows holds an optional list of file rows, the first data row and the number of rows.
// Without a list the position is the file row minus that first row; with one it is the place in
// the list.
TEST(TableView, ScrollTargets) {
    const Rows list{5, 9, 12};
    const TableRows with_list{&list, 1, 3};
    const TableRows all_rows{nullptr, 1, 100};
    const auto to_row = [](uint64_t row) { return ScrollRequest{ScrollRequest::ToRow{row}}; };
    EXPECT_EQ(table_scroll_target(to_row(9), with_list), (ScrollTarget{1, ScrollAlign::Center}));
    // The list is 5, 9, 12: row 9 is at position 1, and row 10 is missing, so there is nowhere to
    // scroll.
    EXPECT_EQ(table_scroll_target(to_row(10), with_list), std::nullopt);  // hidden by the filter
    EXPECT_EQ(table_scroll_target(to_row(0), all_rows), std::nullopt);    // the header row
    // With the header at row 0 the first data row is 1, which gives position 0; likewise row 500
    // gives 499.
    EXPECT_EQ(table_scroll_target(to_row(1), all_rows), (ScrollTarget{0, ScrollAlign::Center}));
    EXPECT_EQ(table_scroll_target(to_row(500), all_rows),
              (ScrollTarget{499, ScrollAlign::Center}));  // the grid keeps it to the last row
    EXPECT_EQ(table_scroll_target(ScrollRequest{ScrollRequest::Top{}}, all_rows),
              (ScrollTarget{0, ScrollAlign::Top}));
    EXPECT_EQ(table_scroll_target(ScrollRequest{ScrollRequest::Bottom{}}, all_rows),
              (ScrollTarget{99, ScrollAlign::Bottom}));
    // The bottom of 100 rows is 99, but an empty table gives 0 instead of wrapping below zero.
    EXPECT_EQ(table_scroll_target(ScrollRequest{ScrollRequest::Bottom{}}, TableRows{nullptr, 1, 0}),
              (ScrollTarget{0, ScrollAlign::Bottom}));
}

TEST(TableView, ToRowCentresTheRowAndIsConsumed) {
    test::ViewerHarness viewer;
    open_indexed(viewer, numbered_rows(1000));

    // File row 500 is the line numbered 501, since numbers count from one and include the header.
    viewer.app.scroll_request = ScrollRequest{ScrollRequest::ToRow{500}};
    viewer.ui.frame();
    EXPECT_FALSE(viewer.app.scroll_request.has_value());
    const auto [above, below] = rows_around(viewer.ui, "501");
    EXPECT_GE(above, 5);
    EXPECT_LE(std::abs(above - below), 2);

    // The header row and a row past the end.
    viewer.app.scroll_request = ScrollRequest{ScrollRequest::ToRow{0}};
    viewer.ui.frame();
    // The header has no place in the grid, yet the request is used up; otherwise it would stay
    // pending and be tried again at each frame.
    EXPECT_FALSE(viewer.app.scroll_request.has_value());
    EXPECT_NE(viewer.ui.find("501"), nullptr);
    viewer.app.scroll_request = ScrollRequest{ScrollRequest::ToRow{5000}};
    viewer.ui.frame();
    // The header and 1000 values make 1001 lines, so nothing may follow number 1 001.
    EXPECT_EQ(rows_around(viewer.ui, "1 001").second, 0);

    // With a view list: its position in the list; a row the list hides does not scroll.
    Rows even;
    // Starts at 2 because row 0 is the header. Row 600 is then at position (600 - 2) / 2 = 299.
    for (uint64_t row = 2; row <= 1000; row += 2)
        even.push_back(row);
    viewer.app.document->view_rows = test::shared_rows(even);
    viewer.app.scroll_request = ScrollRequest{ScrollRequest::ToRow{600}};
    viewer.ui.frame();
    const auto [list_above, list_below] = rows_around(viewer.ui, "601");
    EXPECT_GE(list_above, 5);
    EXPECT_LE(std::abs(list_above - list_below), 2);
    viewer.app.scroll_request = ScrollRequest{ScrollRequest::ToRow{601}};
    viewer.ui.frame();
    EXPECT_FALSE(viewer.app.scroll_request.has_value());
    // Row 601 is odd and so not in the list: its request is consumed, and row 600, numbered 601,
    // keeps the same neighbours.
    EXPECT_EQ(rows_around(viewer.ui, "601"), std::make_pair(list_above, list_below));
}

TEST(TableView, IndexingNoticeKeepsTheScrollRequestForTheGrid) {
    test::ViewerHarness viewer;
    open_indexed(viewer, numbered_rows(300));
    // A copy, since index.value is overwritten next; its index is what the simulated indexing
    // delivers at the end.
    const auto ready = std::get<IndexState::Ready>(viewer.app.document->index.value);
    auto [sender, receiver] = make_channel<IndexEvent>();
    viewer.app.document->index.value =
        IndexState::Indexing{std::move(receiver), std::chrono::steady_clock::now()};
    // With no preview rows the view shows its notice in place of a grid, which is the case where a
    // scroll request has nothing to act on.
    viewer.app.document->preview = RowIndex{};  // nothing to show yet

    viewer.app.scroll_request = ScrollRequest{ScrollRequest::Bottom{}};
    viewer.ui.frames(2);
    EXPECT_TRUE(indexing_notice_shown());
    EXPECT_TRUE(viewer.app.scroll_request.has_value());

    sender.send({IndexEvent::Done{ready.index}});
    // A single frame receives the index, draws the grid and applies the waiting request, because
    // update_logic runs before update_ui.
    viewer.ui.frame();
    EXPECT_FALSE(indexing_notice_shown());
    EXPECT_FALSE(viewer.app.scroll_request.has_value());
    EXPECT_EQ(rows_around(viewer.ui, "301").second, 0);
}

TEST(TableView, EmptyFileAndHeaderOnlyFileShowTheirHeaders) {
    {
        // Each harness has its own block, so the first restores the environment variables before
        // the second sets them again.
        test::ViewerHarness viewer;
        open_indexed(viewer, "");
        EXPECT_FALSE(indexing_notice_shown());
        EXPECT_NE(viewer.ui.find("#"), nullptr);
        // Looks at all items, even those without an id, so that no row number can slip through.
        for (const auto& item : viewer.ui.items())
            EXPECT_FALSE(is_row_number(item.label)) << item.label;
    }
    {
        test::ViewerHarness viewer;
        // The only line supplies the column names, which leaves a grid without rows.
        open_indexed(viewer, "alpha,beta\n");
        EXPECT_NE(viewer.ui.find("alpha"), nullptr);
        EXPECT_NE(viewer.ui.find("beta"), nullptr);
        for (const auto& item : viewer.ui.items())
            EXPECT_FALSE(is_row_number(item.label)) << item.label;
    }
}

TEST(TableView, ShortRowsShowEmptyCellsAndExtraFieldsGetColumns) {
    test::ViewerHarness viewer;
    // The header names three columns. One row has a single field and leaves two cells empty; the
    // other has four, and its last column gets a numbered name.
    open_indexed(viewer, "a,b,c\nonly\nk,l,m,extra\n");
    EXPECT_NE(viewer.ui.find("only"), nullptr);
    EXPECT_NE(viewer.ui.find("m"), nullptr);
    EXPECT_NE(viewer.ui.find("extra"), nullptr);
    EXPECT_NE(viewer.ui.find("Colonne 4"), nullptr);
}

// A row wider than every sampled row widens the grid when it comes into view.
TEST(TableView, AWiderRowShownWidensTheGrid) {
    test::ViewerHarness viewer;
    std::string text = "a,b\n";
    // Enough narrow rows to keep the wide one out of both the sampled rows and the first screen,
    // as the two checks before the scroll confirm.
    for (int i = 0; i < 300; ++i)
        text += "1,2\n";
    text += "3,4,5,wide\n";
    open_indexed(viewer, text);
    EXPECT_EQ(column_names(*viewer.app.document).size(), 2u);
    EXPECT_EQ(viewer.ui.find("wide"), nullptr);
    viewer.app.scroll_request = ScrollRequest{ScrollRequest::Bottom{}};
    // The row's four fields come to light only once it is drawn, so the new columns are given
    // further frames after the scroll.
    viewer.ui.frames(3);
    EXPECT_NE(viewer.ui.find("wide"), nullptr);
    EXPECT_NE(viewer.ui.find("Colonne 4"), nullptr);
    EXPECT_EQ(column_names(*viewer.app.document).size(), 4u);
}

// A huge header name costs what fits in its cell: its label is cut before it is measured.
TEST(TableView, AHugeHeaderNameIsCutToItsCell) {
    test::ViewerHarness viewer;
    const std::string name(200'000, 'x');
    open_indexed(viewer, name + ",b\n1,2\n");
    viewer.app.document->separator = ',';  // the sniffed sample holds no whole line
    // The separator is set on the document without indexing again; these frames redraw the header
    // with it.
    viewer.ui.frames(3);
    const LoggedItem* header = nullptr;
    // The name is found by its beginning because its label is cut. The "# " is there since the
    // column holds the number 1.
    for (const auto& item : viewer.ui.items()) {
        if (item.label.starts_with("# xxx"))
            header = &item;
    }
    ASSERT_NE(header, nullptr);
    // The bound is far below the 200,000 bytes of the name: it concerns the text handed over for
    // drawing, while the width check below concerns the cell.
    EXPECT_LE(header->label.size(), 2000u);
    EXPECT_TRUE(header->label.ends_with("…"));
    EXPECT_LE(header->rect.GetWidth(), 400.0f);
    EXPECT_NE(viewer.ui.find("# b"), nullptr);
}

TEST(TableView, NumberColumnsHugTheRightEdge) {
    test::ViewerHarness viewer;
    open_indexed(viewer, "n,t\n1,x\n22222,yyyyy\n");
    // Equal right edges for texts of different lengths mean right alignment. The data rows are
    // numbered 2 and 3, so "1" can only be the cell.
    EXPECT_EQ(viewer.ui.get("1").rect.Max.x, viewer.ui.get("22222").rect.Max.x);
    EXPECT_LT(viewer.ui.get("1").rect.Min.x, viewer.ui.get("22222").rect.Max.x);
    // Text columns share their left edge instead.
    EXPECT_EQ(viewer.ui.get("x").rect.Min.x, viewer.ui.get("yyyyy").rect.Min.x);
}

TEST(TableView, LongFieldIsCutAndOpensInFullWithoutSelecting) {
    test::ViewerHarness viewer;
    const std::string long_text(3000, 'z');
    open_indexed(viewer, "id,text\n1," + long_text + "\n");
    // At 3000 bytes the item still has the full text as its label and only its rectangle is
    // limited, so it can be found by the whole text. The heads of much longer rows are different:
    // their labels are cut too.
    const LoggedItem& cell = viewer.ui.get(long_text);
    EXPECT_LE(cell.rect.GetWidth(), 400.0f);
    viewer.ui.hover(long_text);
    // This is the name Dear ImGui gives its first tooltip window. Such a window stays registered
    // after it closes, which is why Active is tested as well.
    const ImGuiWindow* tooltip = ImGui::FindWindowByName("##Tooltip_00");
    ASSERT_NE(tooltip, nullptr);
    EXPECT_TRUE(tooltip->Active);
    viewer.ui.click(long_text);
    // The value is there without waiting, because a field of this size does not go through the
    // worker thread.
    EXPECT_EQ(test::shown_value_text(viewer.app), long_text);
    EXPECT_FALSE(viewer.app.document->selected_row.has_value());
}

// The first item whose label starts with `prefix`, or null.
const LoggedItem* item_starting(const test::UiHarness& ui, std::string_view prefix) {
    // Meant for cells whose label is only the head of their text. The pointer leads into the
    // harness's items, so use it before drawing another frame.
    for (const auto& item : ui.items()) {
        if (item.label.starts_with(prefix))
            return &item;
    }
    return nullptr;
}

TEST(TableView, LongRowIsReadOnceUntilItsIndexOrReadingChanges) {
    // The long row is changed on disk in place after it is first drawn: it shows its old
    // cells until it is read again.
    const std::string huge = "L" + std::string(200'000, 'z');
    const std::string bytes = "a,b\nshort,1\n" + huge + ",tail\nafter,3\n";
    // The other text before it is lower case, so the first capital L is the first byte of the long
    // row.
    const size_t at = bytes.find('L');
    struct Case {
        const char* change;
        std::function<void(test::ViewerHarness&, const std::filesystem::path&)> apply;
    };
    // Three ways to make the kept cells outdated: another text encoding, a new index with another
    // separator, and a new document from the same path.
    const Case cases[] = {
        {"latin1", [](auto& viewer, auto&) { viewer.app.document->latin1 = true; }},
        {"separator",
         [](auto& viewer, auto&) {
             // With ';' the whole line is one field. It still begins with the long text, so the
             // same prefix finds it.
             reindex_document(*viewer.app.document, ';');
             viewer.frames_until_indexed();
         }},
        {"document",
         [](auto& viewer, const auto& path) {
             open_file(viewer.app, path);
             viewer.frames_until_indexed();
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.change);
        // A new harness for each case, since every case alters the file and the document.
        test::ViewerHarness viewer;
        const auto path = viewer.write("data.csv", bytes);
        open_file(viewer.app, path);
        viewer.frames_until_indexed();
        viewer.frames_until([&] { return item_starting(viewer.ui, "Lzzz"); }, "the long row");
        const LoggedItem* cell = item_starting(viewer.ui, "Lzzz");
        ASSERT_NE(cell, nullptr);
        EXPECT_LE(cell->label.size(), 4096u);  // only its head is kept
        EXPECT_NE(viewer.ui.find("tail"), nullptr);

        // Opening for both reading and writing does not truncate the file. One byte replaces
        // another, so sizes and row offsets stay as indexed and only the content differs.
        std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(static_cast<std::streamoff>(at));
        file.put('M');
        // Closing writes the byte out, so a row read after this point would begin with M.
        file.close();
        viewer.ui.frames(3);
        // The old text still being drawn shows that scrolling or redrawing does not read the file
        // again.
        EXPECT_NE(item_starting(viewer.ui, "Lzzz"), nullptr);
        EXPECT_EQ(item_starting(viewer.ui, "Mzzz"), nullptr);

        c.apply(viewer, path);
        // The row is read in the background once more, so its new text appears some frames after
        // the change.
        viewer.frames_until([&] { return item_starting(viewer.ui, "Mzzz"); }, "the row read again");
        EXPECT_EQ(item_starting(viewer.ui, "Lzzz"), nullptr);
    }
}

TEST(TableView, LongRowFieldOpensInFull) {
    test::ViewerHarness viewer;
    const std::string huge(200'000, 'z');
    open_indexed(viewer, "a,b\n1," + huge + "\n2,court\n");
    viewer.frames_until([&] { return item_starting(viewer.ui, "zzz"); }, "the long row");
    const LoggedItem* cell = item_starting(viewer.ui, "zzz");
    ASSERT_NE(cell, nullptr);
    // The label is only the head of the field, so the click goes by position.
    viewer.ui.click_at(cell->rect.GetCenter());
    // Read on a worker thread, then shown whole.
    viewer.frames_until([&] { return viewer.app.value_viewer.has_value(); }, "the value");
    EXPECT_EQ(test::shown_value_text(viewer.app), huge);

    // A short cell clicked while a long field is read wins.
    viewer.app.value_viewer.reset();
    // Frames with the window closed, so that the next check cannot see the value shown before.
    viewer.ui.frames(2);
    // Puts a pending read into the application whose result the test delivers itself, which fixes
    // the order: first the click on the short cell, then the arrival of the long value.
    auto [sender, receiver] = make_channel<ShownValue>();
    viewer.app.value_viewer_read = std::move(receiver);
    viewer.ui.click("court");
    // The late result comes after the click has shown "court" and must not replace it.
    sender.send(ShownValue(huge));
    viewer.ui.frames(2);
    EXPECT_EQ(test::shown_value_text(viewer.app), "court");
}

// A long row is read off the user-interface thread: its cells show a placeholder, then the
// heads of its fields as the reference splitter cuts them.
TEST(TableView, LongRowShowsAPlaceholderThenTheHeadsOfItsFields) {
    test::ViewerHarness viewer;
    std::string accents;
    for (int i = 0; i < 60'000; ++i)
        accents += "é";  // two bytes each: the head is cut between characters
    // Four fields: "1"; a quoted one with a comma and a doubled quote, which stands for one quote;
    // one of 100,001 letters; and an empty one after the last comma. Before the accents the second
    // field has three bytes, so each "é" starts at an odd offset and a cut at an even length would
    // fall inside one.
    const std::string row = "1,\"q,\"\"" + accents + "\",x" + std::string(100'000, 'y') + ",";
    open_file(viewer.app, viewer.write("data.csv", "a,b,c,d\n" + row + "\nshort,2,3,4\n"));
    // Only the frames needed for the index are drawn, so the placeholder is still on screen when
    // it is looked for.
    viewer.frames_until_indexed();
    // The frame that first shows the row cannot have its cells yet.
    EXPECT_NE(viewer.ui.find(LONG_ROW_PLACEHOLDER), nullptr);
    EXPECT_EQ(viewer.ui.find("1"), nullptr);
    EXPECT_NE(viewer.ui.find("short"), nullptr);
    viewer.frames_until([&] { return viewer.ui.find("1") != nullptr; }, "the long row's cells");
    EXPECT_EQ(viewer.ui.find(LONG_ROW_PLACEHOLDER), nullptr);
    // The expected fields come from splitting the whole row in one go, independently of how the
    // view reads it.
    const auto fields =
        split_fields({reinterpret_cast<const uint8_t*>(row.data()), row.size()}, ',', false);
    ASSERT_EQ(fields.size(), 4u);
    for (const std::string& field : fields) {
        // Cut by the same rule as the cells, at the limit but never inside a character. The fourth
        // head is empty and has to match an item with an empty label.
        const std::string head(utf8_prefix(field, LONG_TEXT_HEAD_BYTES));
        EXPECT_NE(viewer.ui.find(head), nullptr) << head.substr(0, 20);
    }
    EXPECT_EQ(viewer.ui.find(fields[1]), nullptr);  // not whole
}

// Few long rows are read at a time; the others wait, asking for frames, until all are shown.
TEST(TableView, ManyLongRowsOnScreenAreAllReadInTurn) {
    test::ViewerHarness viewer;
    std::string bytes = "a,b\n";
    // Eight rows of more than 100,000 bytes, each with its own letter so that it can be told
    // apart.
    for (char letter = 'a'; letter <= 'h'; ++letter)
        bytes += std::string(1, letter) + std::string(100'000, letter) + "," + letter + "\n";
    open_indexed(viewer, bytes);
    const auto all_shown = [&] {
        for (char letter = 'a'; letter <= 'h'; ++letter) {
            // Twenty letters rule out the second column, whose cell holds the same letter only
            // once.
            if (!item_starting(viewer.ui, std::string(20, letter)))
                return false;
        }
        return viewer.ui.find(LONG_ROW_PLACEHOLDER) == nullptr;
    };
    // Read before the frame, so that the first comparison in the loop covers the requests made by
    // that frame.
    int requests = viewer.ui.platform.repaint_requests;
    viewer.ui.frame();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!all_shown()) {
        // A frame that leaves rows to show asks for the next one.
        ASSERT_GT(viewer.ui.platform.repaint_requests, requests);
        ASSERT_LT(std::chrono::steady_clock::now(), deadline);
        // Moved forward before each frame, so every frame has to make its own request; an earlier
        // one does not count.
        requests = viewer.ui.platform.repaint_requests;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        viewer.ui.frame();
    }
}

TEST(TableView, RowNumberClickSelectsAndTheSelectionFollowsTheSort) {
    test::ViewerHarness viewer;
    open_indexed(viewer, "id,montant\na,30\nb,10\nc,20\n");
    // The ids are letters and the amounts 30, 10 and 20, so "3" is the row number of file row 2.
    viewer.ui.click("3");
    EXPECT_EQ(viewer.app.document->selected_row, 2u);
    viewer.ui.click("3");  // clicking it again keeps it
    EXPECT_EQ(viewer.app.document->selected_row, 2u);
    viewer.ui.click("# montant");
    frames_until_view_job_done(viewer);
    // The selection is a file row, not a position: sorting moves the row with amount 10 from
    // second place to first, and selected_row remains 2.
    EXPECT_EQ(viewer.app.document->selected_row, 2u);
    EXPECT_EQ(test::view_rows_of(*viewer.app.document), (Rows{2, 3, 1}));
}

}  // namespace
}  // namespace ostrany
