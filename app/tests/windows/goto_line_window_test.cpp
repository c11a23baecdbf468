/*
 * Covers the path from typed text to a scroll position: parsing a line number, confirming it in
 * the window, and the jump that follows. Most tests act like a user through ViewerHarness: open
 * and index a file, press Ctrl+L, type, confirm with Enter or "Aller", then read viewer.app. A
 * confirmed line becomes a zero-based row in scroll_request, which the grid takes when there is
 * one. parse_line_number and jump_to_row are also called directly, to check texts and document
 * state without the window.
 */
#include "app/windows/goto_line_window.h"

#include <gtest/gtest.h>

#include "app/tests/viewer_harness.h"

namespace ostrany {
namespace {

std::string numbered_rows(uint64_t count) {
    std::string text = "n\n";
    for (uint64_t i = 1; i <= count; ++i)
        text += std::to_string(i) + "\n";
    return text;
}

// The index must be ready before a test jumps, or the rows it aims at may not be known yet.
void open_indexed(test::ViewerHarness& viewer, std::string_view bytes) {
    open_file(viewer.app, viewer.write("data.csv", bytes));
    viewer.frames_until_indexed();
    viewer.ui.frames(3);
}

// Opens the window with Ctrl+L; its field has the focus from the next frame.
void open_window(test::ViewerHarness& viewer) {
    viewer.ui.press_shortcut('L');
    viewer.ui.frame();
}

// ImGui remembers a window by name after it stops being drawn, so finding it is not enough; Active
// tells whether it is still being submitted.
bool window_shown() {
    const ImGuiWindow* window = ImGui::FindWindowByName("Aller à la ligne");
    return window != nullptr && window->Active;
}

TEST(GotoLine, LineNumberTexts) {
    const std::optional<uint64_t> none;
    // Whitespace around the number is ignored, Unicode spaces included, but not inside it. One
    // leading plus is allowed. UINT64_MAX is the largest value accepted; one more gives no number
    // instead of wrapping round to 0. The last text is split in two literals because "\xFF42"
    // would be read as a single hex escape.
    const std::pair<std::string, std::optional<uint64_t>> cases[] = {
        {" 42 ", 42},
        {"0", 0},
        {"+7", 7},
        {"\xC2\xA0\t42\xE3\x80\x80\n", 42},  // no-break space, tab, ideographic space
        {"18446744073709551615", UINT64_MAX},
        {"18446744073709551616", none},
        {"99999999999999999999999", none},
        {"-3", none},
        {"3a", none},
        {"", none},
        {"   ", none},
        {"+", none},
        {"++7", none},
        {"+-7", none},
        {"4 2", none},
        {"0x10", none},
        {"\xFF"
         "42",
         none},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(parse_line_number(text), expected) << '"' << text << '"';
}

TEST(GotoLine, TypedNumberCentresItsRowClosesAndEmptiesTheField) {
    test::ViewerHarness viewer;
    open_indexed(viewer, numbered_rows(1000));
    open_window(viewer);
    EXPECT_TRUE(viewer.app.goto_line.open);
    EXPECT_TRUE(window_shown());
    viewer.ui.type(" 42 ");
    // The field keeps the spaces as typed; they are ignored only when the text is parsed.
    EXPECT_EQ(viewer.app.goto_line.text, " 42 ");
    viewer.ui.press_key(test::KEY_ENTER);

    EXPECT_FALSE(viewer.app.goto_line.open);
    EXPECT_EQ(viewer.app.goto_line.text, "");
    EXPECT_FALSE(viewer.app.scroll_request.has_value());  // taken by the grid
    EXPECT_FALSE(window_shown());
    // Line 42 is file row 41, the row numbered 42, centred: rows 2 and 80 are out of sight.
    EXPECT_NE(viewer.ui.find("42"), nullptr);
    // The lookup compares whole texts: "2" is not found although "42" is on screen.
    EXPECT_EQ(viewer.ui.find("2"), nullptr);
    EXPECT_EQ(viewer.ui.find("80"), nullptr);

    open_window(viewer);  // empty the next time
    EXPECT_EQ(viewer.app.goto_line.text, "");
}

TEST(GotoLine, InvalidTextsConfirmNothing) {
    // Each text gets its own viewer, since a refused text leaves the window open and would still
    // be in the field for the next one.
    for (const char* text : {"-3", "3a", ""}) {
        test::ViewerHarness viewer;
        open_indexed(viewer, numbered_rows(10));
        open_window(viewer);
        viewer.ui.type(text);
        viewer.ui.press_key(test::KEY_ENTER);
        // Enter has just been refused, so the window is still there to click in; both ways of
        // confirming must refuse the text.
        viewer.ui.click("Aller");
        EXPECT_TRUE(viewer.app.goto_line.open) << text;
        EXPECT_EQ(viewer.app.goto_line.text, text);
        EXPECT_TRUE(window_shown());
    }
}

TEST(GotoLine, ButtonConfirmsAndTheCloseButtonKeepsTheText) {
    test::ViewerHarness viewer;
    open_indexed(viewer, numbered_rows(10));
    open_window(viewer);
    viewer.ui.type("+7");
    // Closing is not confirming: it asks for no scroll and keeps the text, whereas a confirmed
    // number empties the field.
    viewer.ui.click_close("Aller à la ligne");
    viewer.ui.frame();
    EXPECT_FALSE(viewer.app.goto_line.open);
    EXPECT_FALSE(window_shown());
    EXPECT_FALSE(viewer.app.scroll_request.has_value());
    open_window(viewer);
    EXPECT_EQ(viewer.app.goto_line.text, "+7");
    // Confirms the "+7" left from the first opening, with nothing typed again.
    viewer.ui.click("Aller");
    EXPECT_FALSE(viewer.app.goto_line.open);
    EXPECT_EQ(viewer.app.goto_line.text, "");
}

TEST(GotoLine, TheCloseButtonClosesWithoutADocument) {
    test::ViewerHarness viewer;
    viewer.ui.frames(2);
    open_window(viewer);
    viewer.ui.click_close("Aller à la ligne");
    viewer.ui.frame();
    EXPECT_FALSE(viewer.app.goto_line.open);
    EXPECT_FALSE(window_shown());
}

TEST(GotoLine, JumpShowsTheWholeFileInFileOrderAndKeepsSortFilterAndSearch) {
    test::ViewerHarness viewer;
    open_indexed(viewer, numbered_rows(10));
    Document& document = *viewer.app.document;
    // The view is set by hand to three rows out of file order. Row 4 is not among them, so the
    // jump can show it only by dropping this list.
    document.view_rows =
        std::make_shared<const std::vector<uint64_t>>(std::vector<uint64_t>{9, 5, 1});
    document.sort = SortOrder{0, false};
    document.filter.text = "5";
    document.search.query = "1";
    document.search.matches = {1, 10};

    jump_to_row(viewer.app, 4);
    EXPECT_FALSE(document.view_rows);
    EXPECT_EQ(document.sort, (SortOrder{0, false}));
    EXPECT_EQ(document.filter.text, "5");
    EXPECT_EQ(document.search.query, "1");
    EXPECT_EQ(document.search.matches, (std::vector<uint64_t>{1, 10}));
    // No frame has run since the jump, so the grid has not yet taken the request.
    EXPECT_EQ(viewer.app.scroll_request, (ScrollRequest{ScrollRequest::ToRow{4}}));
}

TEST(GotoLine, ZeroAndLinesPastTheEndAreConfirmed) {
    test::ViewerHarness viewer;
    open_indexed(viewer, numbered_rows(10));
    // One viewer serves both texts because a confirmed number closes the window and empties the
    // field. The file has 11 lines, so 5000 is past its end; only the closing is checked, not
    // where the grid goes.
    for (const char* text : {"0", "5000"}) {
        open_window(viewer);
        viewer.ui.type(text);
        viewer.ui.press_key(test::KEY_ENTER);
        EXPECT_FALSE(viewer.app.goto_line.open) << text;
    }
}

TEST(GotoLine, WorksWithoutADocument) {
    test::ViewerHarness viewer;
    viewer.ui.frames(2);
    open_window(viewer);
    EXPECT_TRUE(window_shown());
    viewer.ui.type("3");
    viewer.ui.press_key(test::KEY_KEYPAD_ENTER);
    EXPECT_FALSE(viewer.app.goto_line.open);
    // The request waits for a grid.
    EXPECT_EQ(viewer.app.scroll_request, (ScrollRequest{ScrollRequest::ToRow{2}}));
}

}  // namespace
}  // namespace ostrany
