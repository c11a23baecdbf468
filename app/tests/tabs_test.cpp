/*
 * Tests the tab bar, partly through clicks on drawn frames and partly by handing actions to
 * apply_tab_action. The tabs on screen are the active document followed by app.tabs in order, and
 * tab_order flattens both into one list. The indices in a TabAction count the parked tabs only, so
 * 0 is the second tab on screen when a document is active. Tests that click run a few frames
 * first, so that the widgets exist to be found.
 */
#include <gtest/gtest.h>

#include "app/tests/viewer_harness.h"

namespace ostrany {
namespace {

// Without an active document the list starts with the first parked tab, so the list alone does not
// tell whether a document is active.
std::vector<std::string> tab_order(const ViewerApp& app) {
    std::vector<std::string> order;
    if (app.document)
        order.push_back(file_label(app.document->path));
    for (const auto& tab : app.tabs)
        order.push_back(file_label(tab.path));
    return order;
}

// A (active), B, C as the tab bar shows them.
void open_three(test::ViewerHarness& viewer) {
    for (const char* name : {"C.csv", "B.csv", "A.csv"}) {
        open_file(viewer.app, viewer.write(name, std::string(name) + "\n1\n"));
        // open_file replaces the active document, so each one has to be parked before the next is
        // opened.
        park_active_document(viewer.app);
    }
    // Parking appends: the tabs are now C, B, A; make A active and B, C parked.
    viewer.app.document = std::move(viewer.app.tabs[2]);
    viewer.app.tabs.pop_back();
    std::swap(viewer.app.tabs[0], viewer.app.tabs[1]);
    // A fatal assertion in a helper returns from the helper only; the calling test goes on.
    ASSERT_EQ(tab_order(viewer.app), (std::vector<std::string>{"A.csv", "B.csv", "C.csv"}));
}

// ImGui keeps a window after it stops being drawn, so finding it by name is not enough. Active
// tells whether the latest frame submitted it.
bool window_shown(const char* name) {
    ImGuiWindow* window = ImGui::FindWindowByName(name);
    return window != nullptr && window->Active;
}

TEST(Tabs, SwitchMovesThePreviousTabLastAndClosingTheActiveTakesTheFirstParked) {
    test::ViewerHarness viewer;
    open_three(viewer);
    viewer.ui.frames(3);

    // B leaves the front of the parked tabs and A is appended behind C.
    viewer.ui.click("B.csv");
    EXPECT_EQ(tab_order(viewer.app), (std::vector<std::string>{"B.csv", "C.csv", "A.csv"}));

    viewer.ui.frames(2);
    // The second argument picks among equal labels, counted from 0. Closing B makes C, the first
    // parked tab, active.
    viewer.ui.click("✕", 0);  // the active tab's
    EXPECT_EQ(tab_order(viewer.app), (std::vector<std::string>{"C.csv", "A.csv"}));

    viewer.ui.frames(2);
    viewer.ui.click("✕", 1);  // the first parked tab's: A
    EXPECT_EQ(tab_order(viewer.app), (std::vector<std::string>{"C.csv"}));
}

TEST(Tabs, ClickingTheActiveTabDoesNothing) {
    test::ViewerHarness viewer;
    open_three(viewer);
    viewer.ui.frames(3);
    viewer.ui.click("A.csv");
    EXPECT_EQ(tab_order(viewer.app), (std::vector<std::string>{"A.csv", "B.csv", "C.csv"}));
}

TEST(Tabs, ClosingTheOnlyTabShowsTheWelcomeScreen) {
    test::ViewerHarness viewer;
    open_file(viewer.app, viewer.write("only.csv", "a\n"));
    viewer.ui.frames(3);
    EXPECT_TRUE(window_shown("tab_bar"));
    // The example file's button stands for the welcome screen, which does not show while a
    // document is active.
    EXPECT_EQ(viewer.ui.find("Essayer avec un fichier d'exemple"), nullptr);

    viewer.ui.click("✕");
    viewer.ui.frames(2);
    EXPECT_FALSE(viewer.app.document.has_value());
    EXPECT_FALSE(window_shown("tab_bar"));
    EXPECT_NE(viewer.ui.find("Essayer avec un fichier d'exemple"), nullptr);
}

TEST(Tabs, ClosingAParkedTabStopsItsLiveTailOnly) {
    test::ViewerHarness viewer;
    open_three(viewer);
    CancelFlag parked_tail;
    viewer.app.tabs[0].tail_job = JobHandle<WatchEvent>{{}, parked_tail};
    CancelFlag active_tail;
    viewer.app.document->tail_job = JobHandle<WatchEvent>{{}, active_tail};

    // Parked index 0 is B. The active A keeps its place and its live tail.
    apply_tab_action(viewer.app, TabAction{TabAction::Close{0}});
    EXPECT_TRUE(parked_tail.is_cancelled());
    EXPECT_FALSE(active_tail.is_cancelled());
    EXPECT_EQ(tab_order(viewer.app), (std::vector<std::string>{"A.csv", "C.csv"}));
    EXPECT_TRUE(viewer.app.document->tail_job.has_value());

    apply_tab_action(viewer.app, TabAction{TabAction::CloseActive{}});
    EXPECT_TRUE(active_tail.is_cancelled());
    EXPECT_EQ(tab_order(viewer.app), (std::vector<std::string>{"C.csv"}));
}

TEST(Tabs, SwitchingAwayStopsLiveTail) {
    test::ViewerHarness viewer;
    open_three(viewer);
    CancelFlag tail;
    viewer.app.document->tail_job = JobHandle<WatchEvent>{{}, tail};
    // Parked index 1 is C. It leaves B alone in the list and A is appended behind it, so A is at
    // tabs[1] when its tail is checked below.
    apply_tab_action(viewer.app, TabAction{TabAction::Switch{1}});
    EXPECT_TRUE(tail.is_cancelled());
    EXPECT_EQ(tab_order(viewer.app), (std::vector<std::string>{"C.csv", "B.csv", "A.csv"}));
    EXPECT_FALSE(viewer.app.tabs[1].tail_job.has_value());
}

TEST(Tabs, OutOfRangeIndicesDoNothing) {
    test::ViewerHarness viewer;
    open_three(viewer);
    // Two tabs are parked, so 0 and 1 are valid and 2 is the first index past the end.
    apply_tab_action(viewer.app, TabAction{TabAction::Switch{2}});
    apply_tab_action(viewer.app, TabAction{TabAction::Close{7}});
    EXPECT_EQ(tab_order(viewer.app), (std::vector<std::string>{"A.csv", "B.csv", "C.csv"}));
}

TEST(Tabs, NewTabOpensTheChosenFileAndParksTheActiveOne) {
    test::ViewerHarness viewer;
    open_file(viewer.app, viewer.write("first.csv", "a\n"));
    // Queued before the click, because the click opens the dialog that uses it.
    viewer.ui.platform.open_answers.push_back(viewer.write("second.csv", "b\n"));
    viewer.ui.frames(3);
    viewer.ui.click("+ (⌘T)");
    EXPECT_EQ(viewer.ui.platform.open_dialogs, 1);
    EXPECT_EQ(tab_order(viewer.app), (std::vector<std::string>{"second.csv", "first.csv"}));
}

TEST(Tabs, ParkedTabsWithoutAnActiveDocumentKeepTheTabBar) {
    test::ViewerHarness viewer;
    open_file(viewer.app, viewer.write("kept.csv", "a\n"));
    // The missing file makes the open fail after the active document was parked, which leaves a
    // parked tab and nothing active.
    viewer.ui.platform.open_answers.push_back(viewer.dir.path() / "missing.csv");
    open_in_new_tab(viewer.app);
    viewer.ui.frames(3);
    EXPECT_FALSE(viewer.app.document.has_value());
    EXPECT_TRUE(window_shown("tab_bar"));
    EXPECT_NE(viewer.ui.find("kept.csv"), nullptr);
    EXPECT_NE(viewer.ui.find("+ (⌘T)"), nullptr);
    EXPECT_NE(viewer.ui.find("Essayer avec un fichier d'exemple"), nullptr);
}

// A parked tab goes on indexing; its index is taken when it is active again, and the time it
// reports includes the time it spent parked.
TEST(Tabs, ParkedIndexingIsTakenOverWithItsParkedTime) {
    test::ViewerHarness viewer;
    open_file(viewer.app, viewer.write("parked.csv", "a\n1\n2\n"));
    park_active_document(viewer.app);
    open_file(viewer.app, viewer.write("other.csv", "b\n"));
    // These frames finish the active document only. The parked one stays Indexing even if its work
    // is done, as the check after the switch shows.
    viewer.frames_until_indexed();
    const auto parked_for = std::chrono::milliseconds(30);
    std::this_thread::sleep_for(parked_for);

    apply_tab_action(viewer.app, TabAction{TabAction::Switch{0}});
    EXPECT_TRUE(std::holds_alternative<IndexState::Indexing>(viewer.app.document->index.value));
    // One frame is enough, because the parked file's result is already waiting to be taken in.
    viewer.ui.frame();
    const auto* ready = std::get_if<IndexState::Ready>(&viewer.app.document->index.value);
    ASSERT_NE(ready, nullptr);
    EXPECT_EQ(ready->index->row_count(), 3u);
    // sleep_for waits at least the time given, so 30 ms is a firm lower bound. The time runs until
    // the result is taken in; the work on three short rows alone would not account for it.
    EXPECT_GE(ready->elapsed_ms, 30.0);
}

}  // namespace
}  // namespace ostrany
