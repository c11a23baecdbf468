/*
 * Writes log text to a temporary file, opens it in the headless viewer and judges the log view by
 * the labels and rectangles of the items drawn in the last frame. A test usually opens and indexes
 * its text, changes a field of the document or clicks a label, draws again, and then looks at
 * positions or at the application's state. Since lookups see only the last frame, a change made
 * directly on the application needs a new frame before it can be observed. Level texts, colours,
 * timestamps and scroll targets are tested by calling their functions directly, without a viewer.
 */
#include "app/views/log_view.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "app/tests/viewer_harness.h"
#include "app/views/long_rows.h"
#include "app/views/table_view.h"

namespace ostrany {
namespace {

using Rows = std::vector<uint64_t>;
using test::indexing_notice_shown;
using test::is_row_number;
using test::rows_around;

// Opens `bytes` as app.log (Logs mode) and draws until its index is ready and columns are sized.
void open_log(test::ViewerHarness& viewer, std::string_view bytes, const char* name = "app.log") {
    // Opening comes first because the mode is set on the document it creates. The mode is set
    // before the wait so that the frames drawn while indexing already use the log view.
    open_file(viewer.app, viewer.write(name, bytes));
    viewer.app.document->view_mode = ViewMode::Logs;
    viewer.frames_until_indexed();
    // The wait above draws no frame when the index is ready at once, so these also guarantee that
    // the items come from the indexed document.
    viewer.ui.frames(3);
}

// A message made only of digits would be counted as well, so the texts used with this count must
// not contain such lines.
int row_numbers_shown(const test::UiHarness& ui) {
    return static_cast<int>(
        std::count_if(ui.items().begin(), ui.items().end(),
                      [](const auto& item) { return item.id != 0 && is_row_number(item.label); }));
}

// File row i, counted from zero, reads "line i+1" and carries the number i+1. The word in front
// keeps the messages from being taken for row numbers.
std::string numbered_lines(uint64_t count) {
    std::string text;
    for (uint64_t i = 1; i <= count; ++i)
        text += "line " + std::to_string(i) + "\n";
    return text;
}

// The first item labelled `label` below the grid's header row (the toolbar has level
// toggles of the same names).
const LoggedItem& cell(const test::UiHarness& ui, std::string_view label) {
    // The bottom edge of the column header is the limit, so the header must have been drawn in the
    // last frame. The reference returned below points into the harness's items: look the cell up
    // again after another frame.
    const float body_top = ui.get("Niveau").rect.Max.y;
    for (const auto& item : ui.items()) {
        if (item.label == label && item.rect.Min.y > body_top)
            return item;
    }
    // Throwing, rather than returning null, lets a test state that a cell is absent with
    // EXPECT_THROW, as the long line's test does for its level.
    throw std::runtime_error("no cell \"" + std::string(label) + "\"");
}

// The same line's cells are on one row: centres within a point of each other.
void expect_same_row(const test::UiHarness& ui, std::string_view a, std::string_view b) {
    EXPECT_NEAR(cell(ui, a).rect.GetCenter().y, cell(ui, b).rect.GetCenter().y, 1.0f)
        << a << " / " << b;
}

// The four lines cover the combinations that matter: time and level with a space in the timestamp,
// the same with a T, neither of them, and a level alone.
TEST(LogView, ColumnsLevelsAndTimestamps) {
    test::ViewerHarness viewer;
    open_log(viewer,
             "2024-03-01 12:00:45.900 INFO started\n"
             "2024-03-01T12:00:46 ERROR disk full\n"
             "no level and no time\n"
             "WARN only a level\n");
    for (const char* header : {"#", "Niveau", "Horodatage", "Message"})
        EXPECT_NE(viewer.ui.find(header), nullptr) << header;
    EXPECT_LT(viewer.ui.get("#").rect.Min.x, viewer.ui.get("Niveau").rect.Min.x);
    EXPECT_LT(viewer.ui.get("Niveau").rect.Min.x, viewer.ui.get("Horodatage").rect.Min.x);
    EXPECT_LT(viewer.ui.get("Horodatage").rect.Min.x, viewer.ui.get("Message").rect.Min.x);

    // 45.9 seconds shows as 45; the message is the whole line as read.
    expect_same_row(viewer.ui, "1", "INFO");
    expect_same_row(viewer.ui, "1", "2024-03-01 12:00:45");
    expect_same_row(viewer.ui, "1", "2024-03-01 12:00:45.900 INFO started");
    expect_same_row(viewer.ui, "2", "ERROR");
    // The T of the second line becomes a space, so both notations are displayed alike.
    expect_same_row(viewer.ui, "2", "2024-03-01 12:00:46");
    expect_same_row(viewer.ui, "4", "WARN");

    // Empty cells: only the row number and the message on rows 3 and 4's time.
    const float row3 = viewer.ui.get("3").rect.GetCenter().y;
    const float row4 = viewer.ui.get("4").rect.GetCenter().y;
    int on_row3 = 0;
    int on_row4 = 0;
    for (const auto& item : viewer.ui.items()) {
        // Empty cells may be logged without a label; leaving them out makes the counts below those
        // of cells with visible text.
        if (item.id == 0 || item.label.empty())
            continue;
        // Each comparison adds 0 or 1, so the sums count the items centred within a point of the
        // row's number, that number included.
        on_row3 += std::abs(item.rect.GetCenter().y - row3) < 1.0f;
        on_row4 += std::abs(item.rect.GetCenter().y - row4) < 1.0f;
    }
    EXPECT_EQ(on_row3, 2);  // number, message
    EXPECT_EQ(on_row4, 3);  // number, level, message
}

// Texts and colours are compared exactly, so a change of the palette has to be made here too.
TEST(LogView, LevelTextsColoursAndTimestampFormat) {
    struct Case {
        LogLevel level;
        const char* text;
        ImU32 colour;
    };
    const Case cases[] = {
        {LogLevel::Trace, "TRACE", IM_COL32(0x60, 0x60, 0x60, 255)},
        {LogLevel::Debug, "DEBUG", IM_COL32(0xA0, 0xA0, 0xA0, 255)},
        {LogLevel::Info, "INFO", IM_COL32(0x5A, 0x96, 0xDC, 255)},
        {LogLevel::Warn, "WARN", IM_COL32(0xD2, 0xA0, 0x28, 255)},
        {LogLevel::Error, "ERROR", IM_COL32(0xDC, 0x46, 0x46, 255)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(log_level_text(c.level), c.text);
        EXPECT_EQ(level_color(c.level), c.colour) << c.text;
    }
    using namespace std::chrono;
    // A leap day at 23:05:45.999: the milliseconds are dropped, where rounding would give
    // 23:05:46.
    const DateTime t{local_days(year(2024) / 2 / 29),
                     hours(23) + minutes(5) + seconds(45) + milliseconds(999)};
    EXPECT_EQ(format_log_timestamp(t), "2024-02-29 23:05:45");
    // Single-digit months and days and a zero time keep their leading zeros.
    EXPECT_EQ(format_log_timestamp(DateTime{local_days(year(2001) / 1 / 2), nanoseconds(0)}),
              "2001-01-02 00:00:00");
}

// The log view shows every line as data. Even with has_header set, file row 0 stays in the grid as
// row 1, unlike in the table view, which removes it.
TEST(LogView, HeaderRowIsShownAsRowOne) {
    test::ViewerHarness viewer;
    open_log(viewer, "first line\nsecond line\n");
    viewer.app.document->has_header = true;
    viewer.ui.frame();
    expect_same_row(viewer.ui, "1", "first line");
    expect_same_row(viewer.ui, "2", "second line");
}

TEST(LogView, NoticeWhileIndexingEmptyBodyOnceReady) {
    test::ViewerHarness viewer;
    open_log(viewer, numbered_lines(300));
    // Taken by value, because the assignment to index.value below destroys the state it comes
    // from. Its index is sent back later as the result of the simulated indexing.
    const auto ready = std::get<IndexState::Ready>(viewer.app.document->index.value);
    // The test holds the sending end, so the document stays in its indexing state until the test
    // sends Done.
    auto [sender, receiver] = make_channel<IndexEvent>();
    viewer.app.document->index.value =
        IndexState::Indexing{std::move(receiver), std::chrono::steady_clock::now()};
    viewer.app.document->preview = RowIndex{};  // nothing to show yet

    // A scroll request waits behind the notice, then applies in the first frame with the table.
    viewer.app.scroll_request = ScrollRequest{ScrollRequest::Bottom{}};
    viewer.ui.frames(2);
    EXPECT_TRUE(indexing_notice_shown());
    EXPECT_EQ(viewer.ui.find("Niveau"), nullptr);
    // Two frames have passed with the notice up; had one of them consumed the request, the table
    // would later open at its top.
    EXPECT_TRUE(viewer.app.scroll_request.has_value());
    // One frame is enough afterwards: update_logic takes the event before update_ui draws the
    // table and applies the waiting scroll.
    sender.send({IndexEvent::Done{ready.index}});
    viewer.ui.frame();
    EXPECT_FALSE(indexing_notice_shown());
    EXPECT_FALSE(viewer.app.scroll_request.has_value());
    // No row number below 300, the last of the 300 lines, means that the view is at its bottom.
    EXPECT_EQ(rows_around(viewer.ui, "300").second, 0);

    // A log filter that keeps nothing: the header over an empty body.
    viewer.app.document->view_rows = test::shared_rows({});
    viewer.ui.frame();
    EXPECT_NE(viewer.ui.find("Niveau"), nullptr);
    // An empty list differs from a null view_rows: null stands for all 300 rows, the empty list
    // for none.
    EXPECT_EQ(row_numbers_shown(viewer.ui), 0);
}

TEST(LogView, EmptyFileShowsTheHeaderRow) {
    test::ViewerHarness viewer;
    open_log(viewer, "");
    EXPECT_FALSE(indexing_notice_shown());
    EXPECT_NE(viewer.ui.find("Message"), nullptr);
    EXPECT_EQ(row_numbers_shown(viewer.ui), 0);
}

// The target is computed from a request and a LogRows, which holds an optional list of file rows
// and the number of rows to show. The result is a position in the grid, or nothing when there is
// no row to go to.
TEST(LogView, ScrollTargets) {
    const Rows list{5, 9, 12};
    const LogRows with_list{&list, 3};
    const LogRows all_rows{nullptr, 100};
    const auto to_row = [](uint64_t row) { return ScrollRequest{ScrollRequest::ToRow{row}}; };
    // File row 9 is the second entry of 5, 9, 12, hence position 1. Row 10 is not in the list and
    // gives no target.
    EXPECT_EQ(log_scroll_target(to_row(9), with_list), (ScrollTarget{1, ScrollAlign::Center}));
    EXPECT_EQ(log_scroll_target(to_row(10), with_list), std::nullopt);
    EXPECT_EQ(log_scroll_target(to_row(0), all_rows), (ScrollTarget{0, ScrollAlign::Center}));
    // Without a list the row is passed on even beyond the 100 rows; limiting it is left to the
    // grid, as the request for row 5000 in the next test shows.
    EXPECT_EQ(log_scroll_target(to_row(500), all_rows), (ScrollTarget{500, ScrollAlign::Center}));
    EXPECT_EQ(log_scroll_target(ScrollRequest{ScrollRequest::Top{}}, all_rows),
              (ScrollTarget{0, ScrollAlign::Top}));
    EXPECT_EQ(log_scroll_target(ScrollRequest{ScrollRequest::Bottom{}}, all_rows),
              (ScrollTarget{99, ScrollAlign::Bottom}));
    // The bottom is count - 1, so 99 for 100 rows; with no rows it must stay 0 and not become 0 -
    // 1.
    EXPECT_EQ(log_scroll_target(ScrollRequest{ScrollRequest::Bottom{}}, LogRows{nullptr, 0}),
              (ScrollTarget{0, ScrollAlign::Bottom}));
}

TEST(LogView, ScrollRequestsMoveTheViewAndAreConsumed) {
    test::ViewerHarness viewer;
    open_log(viewer, numbered_lines(1000));

    // Requests count file rows from zero, so row 500 is the one numbered 501.
    viewer.app.scroll_request = ScrollRequest{ScrollRequest::ToRow{500}};
    viewer.ui.frame();
    EXPECT_FALSE(viewer.app.scroll_request.has_value());
    const auto [above, below] = rows_around(viewer.ui, "501");
    EXPECT_GE(above, 5);
    // Centred means about as many rows above as below; the difference of two allows for rows cut
    // at the edges.
    EXPECT_LE(std::abs(above - below), 2);

    // Past the end: the last row.
    viewer.app.scroll_request = ScrollRequest{ScrollRequest::ToRow{5000}};
    viewer.ui.frame();
    // The last of the 1000 lines has index 999, and its number is grouped as "1 000".
    EXPECT_EQ(rows_around(viewer.ui, "1 000").second, 0);

    // With a view list of 5, 9, 12 (file rows), ToRow(9) is table row 1.
    viewer.app.document->view_rows = test::shared_rows({5, 9, 12});
    viewer.app.scroll_request = ScrollRequest{ScrollRequest::ToRow{9}};
    viewer.ui.frame();
    // The three listed rows are numbered 6, 10 and 13, so number 10 has one neighbour on each
    // side.
    EXPECT_EQ(rows_around(viewer.ui, "10"), std::make_pair(1, 1));

    // A row the filter hides: consumed, the view stays where it was.
    Rows even;
    // Keeps rows 0, 2, 4 up to 998: row 600 is listed, at position 300, while row 3 is hidden.
    for (uint64_t row = 0; row < 1000; row += 2)
        even.push_back(row);
    viewer.app.document->view_rows = test::shared_rows(even);
    viewer.app.scroll_request = ScrollRequest{ScrollRequest::ToRow{600}};
    viewer.ui.frame();
    // Remembered before the request for the hidden row, so that any movement would change the
    // counts compared at the end.
    const auto shown = rows_around(viewer.ui, "601");
    viewer.app.scroll_request = ScrollRequest{ScrollRequest::ToRow{3}};
    viewer.ui.frame();
    EXPECT_FALSE(viewer.app.scroll_request.has_value());
    EXPECT_EQ(rows_around(viewer.ui, "601"), shown);
}

// Two click targets in one row do different things: the number sets selected_row, the message
// opens the value window.
TEST(LogView, RowNumberClickSelectsMessageClickOpensTheValue) {
    test::ViewerHarness viewer;
    open_log(viewer, "alpha one\nbeta two\ngamma three\n");
    viewer.ui.click("2");
    // The label counts from one and selected_row from zero. No message consists of a digit, so "2"
    // can only be the row number.
    EXPECT_EQ(viewer.app.document->selected_row, 1u);
    viewer.ui.click("3");
    EXPECT_EQ(viewer.app.document->selected_row, 2u);
    viewer.ui.click("alpha one");
    EXPECT_EQ(test::shown_value_text(viewer.app), "alpha one");
    EXPECT_EQ(viewer.app.document->selected_row, 2u);  // a message click does not select
    viewer.ui.click("beta two");
    // The window was still open with the first message; the second click replaces its text.
    EXPECT_EQ(test::shown_value_text(viewer.app), "beta two");
}

TEST(LogView, JsonMessageShownAsStoredAndOpenedIndented) {
    test::ViewerHarness viewer;
    const std::string json = R"({"level":"warn","msg":"x","ts":"2024-05-06T07:08:09Z"})";
    open_log(viewer, json + "\n" + json + "\n{not json\n", "app.jsonl");
    viewer.app.document->view_mode = ViewMode::Logs;
    // Everything below depends on the lines being read as JSON, so the test stops here if they are
    // not.
    ASSERT_EQ(viewer.app.document->log_format, LogFormat::Json);
    viewer.ui.frame();
    expect_same_row(viewer.ui, "1", json);
    expect_same_row(viewer.ui, "1", "WARN");
    expect_same_row(viewer.ui, "1", "2024-05-06 07:08:09");
    viewer.ui.click(json);
    // Only the value window indents the object; the keys keep the order they have in the line.
    EXPECT_EQ(
        test::shown_value_text(viewer.app),
        "{\n  \"level\": \"warn\",\n  \"msg\": \"x\",\n  \"ts\": \"2024-05-06T07:08:09Z\"\n}");
    viewer.ui.click("{not json");
    // A line that cannot be parsed as JSON opens exactly as it was read.
    EXPECT_EQ(test::shown_value_text(viewer.app), "{not json");
}

TEST(LogView, MessageFillsTheWidthAndLongLinesAreCut) {
    test::ViewerHarness viewer;
    const std::string huge = "ERROR " + std::string(200'000, 'z');
    open_log(viewer, "short\n" + huge + "\nafter\n");
    // The long line's cells arrive in a later frame, so its message cannot be looked up before the
    // placeholder has gone.
    viewer.frames_until([&] { return viewer.ui.find(LONG_ROW_PLACEHOLDER) == nullptr; },
                        "the long line's cells");
    // Searches by prefix because the drawn label is only the head of the text, and searches anew
    // at each call because every frame logs its items again.
    const auto message_of_row_2 = [&]() -> const LoggedItem& {
        for (const auto& item : viewer.ui.items()) {
            if (item.label.starts_with("ERROR zzz"))
                return item;
        }
        throw std::runtime_error("no message on row 2");
    };
    EXPECT_LT(message_of_row_2().rect.Max.x, 1000.0f);
    // Together the two limits show that the message column takes the remaining width and that
    // 200,006 bytes of text do not stretch it.
    EXPECT_GT(message_of_row_2().rect.Max.x, 900.0f);
    expect_same_row(viewer.ui, "2", "ERROR");
    // Later frames show the same cells (the long line's are kept).
    viewer.ui.frame();
    expect_same_row(viewer.ui, "2", "ERROR");
    viewer.ui.click_at(message_of_row_2().rect.GetCenter());
    // The click only starts the reading of the whole line; the window opens in a later frame, with
    // the full text instead of the head shown in the cell.
    viewer.frames_until([&] { return viewer.app.value_viewer.has_value(); }, "the long line");
    EXPECT_EQ(test::shown_value_text(viewer.app), huge);
}

// A long line is read off the user-interface thread: its row shows a placeholder, then its
// level, timestamp and the head of its text.
TEST(LogView, LongLineShowsAPlaceholderThenItsCells) {
    test::ViewerHarness viewer;
    const std::string huge = "2024-05-06 07:08:09 WARN " + std::string(200'000, 'z');
    open_file(viewer.app,
              viewer.write("app.log", "2024-05-06 07:00:00 INFO short\n" + huge + "\n"));
    viewer.app.document->view_mode = ViewMode::Logs;
    // No extra frames here, unlike in open_log: they could give the read time to finish, and the
    // placeholder would be gone before it is looked for.
    viewer.frames_until_indexed();
    // The frame that first shows the line cannot have its cells yet.
    EXPECT_NE(viewer.ui.find(LONG_ROW_PLACEHOLDER), nullptr);
    EXPECT_THROW(cell(viewer.ui, "WARN"), std::runtime_error);
    expect_same_row(viewer.ui, "2", LONG_ROW_PLACEHOLDER);
    // The short line is complete in the same frame, so a long neighbour does not hold it back.
    expect_same_row(viewer.ui, "1", "INFO");
    viewer.frames_until([&] { return viewer.ui.find(LONG_ROW_PLACEHOLDER) == nullptr; },
                        "the long line's cells");
    expect_same_row(viewer.ui, "2", "WARN");
    expect_same_row(viewer.ui, "2", "2024-05-06 07:08:09");
    const LoggedItem* message = nullptr;
    // The 40-byte prefix covers the timestamp, the level and 15 of the z's, which no other label
    // has. The pointer stays usable because no frame is drawn before the last check.
    for (const auto& item : viewer.ui.items()) {
        if (item.label.starts_with(huge.substr(0, 40)))
            message = &item;
    }
    ASSERT_NE(message, nullptr);
    EXPECT_LE(message->label.size(), LONG_TEXT_HEAD_BYTES);  // only its head is kept
    expect_same_row(viewer.ui, "2", message->label);
}

}  // namespace
}  // namespace ostrany
