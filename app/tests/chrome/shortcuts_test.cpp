#include "app/chrome/shortcuts.h"

#include <gtest/gtest.h>

#include "app/tests/viewer_harness.h"
#include "app/toolkit/key_queue.h"

namespace ostrany {
namespace {

constexpr int KEY_LEFT_CONTROL = 341;

// Records what read_shortcuts gives in every frame.
struct ShortcutRecorder {
    explicit ShortcutRecorder(test::UiHarness& ui) {
        ui.set_frame([this] { frames.push_back(read_shortcuts()); });
    }
    int count(bool Shortcuts::*flag) const {
        int n = 0;
        for (const Shortcuts& frame : frames)
            n += frame.*flag ? 1 : 0;
        return n;
    }
    std::vector<Shortcuts> frames;
};

void open_indexed(test::ViewerHarness& viewer, std::string_view bytes) {
    open_file(viewer.app, viewer.write("data.csv", bytes));
    viewer.frames_until_indexed();
    viewer.ui.frames(2);
}

TEST(Shortcuts, KeysAndModifiers) {
    test::UiHarness ui;
    ShortcutRecorder recorder(ui);
    struct Case {
        int key;
        bool shift;
        bool Shortcuts::*flag;
    };
    const Case cases[] = {
        {test::KEY_UP, false, &Shortcuts::top},
        {test::KEY_DOWN, false, &Shortcuts::bottom},
        {'F', false, &Shortcuts::find},
        {'L', true, &Shortcuts::goto_line},  // shift is not looked at but for G
        {'G', false, &Shortcuts::next_match},
        {'G', true, &Shortcuts::previous_match},
        {'C', false, &Shortcuts::copy_row},
        {test::KEY_BACKSPACE, false, &Shortcuts::clear_filters},
        {'E', false, &Shortcuts::export_},
        {'T', false, &Shortcuts::new_tab},
        {'O', false, &Shortcuts::open},
    };
    for (const Case& c : cases) {
        recorder.frames.clear();
        ui.press_shortcut(c.key, c.shift);
        ASSERT_EQ(recorder.frames.size(), 2u);
        const Shortcuts& pressed = recorder.frames[0];
        EXPECT_TRUE(pressed.*c.flag) << c.key;
        int set = 0;
        for (auto flag : {&Shortcuts::top, &Shortcuts::bottom, &Shortcuts::find,
                          &Shortcuts::goto_line, &Shortcuts::next_match, &Shortcuts::previous_match,
                          &Shortcuts::copy_row, &Shortcuts::clear_filters, &Shortcuts::export_,
                          &Shortcuts::new_tab, &Shortcuts::open})
            set += pressed.*flag ? 1 : 0;
        EXPECT_EQ(set, 1) << c.key;
        EXPECT_EQ(recorder.count(c.flag), 1) << "a release is no press: " << c.key;
    }

    // Without the command modifier nothing is a shortcut.
    recorder.frames.clear();
    ui.press_key('G');
    EXPECT_EQ(recorder.count(&Shortcuts::next_match), 0);
}

TEST(Shortcuts, HeldKeyActsOncePerFrameWithARepeatedPress) {
    test::UiHarness ui;
    ShortcutRecorder recorder(ui);
    ImGuiIO& io = ImGui::GetIO();
    io.KeyCtrl = true;
    io.KeysDown['G'] = true;
    // Within the repeat delay: the first press only.
    for (int i = 0; i < 6; ++i)
        ui.frame();
    EXPECT_EQ(recorder.count(&Shortcuts::next_match), 1);
    // Frames longer than the repeat interval each bring a repeated press, and one move each.
    for (int i = 0; i < 5; ++i) {
        io.DeltaTime = 0.3f;
        ui.frame();
    }
    EXPECT_EQ(recorder.count(&Shortcuts::next_match), 6);
    io.KeysDown['G'] = false;
    io.KeyCtrl = false;
    ui.frame();
}

// Ctrl+G pressed and released before a frame, as the shell hands it over: all four events
// at once, or Ctrl alone first and the rest before the next frame.
TEST(Shortcuts, QuickTapThroughTheKeyQueueIsSeen) {
    const KeyEvent ctrl_down{KEY_LEFT_CONTROL, 0, KeyAction::Press, 0};
    const KeyEvent g_down{'G', 0, KeyAction::Press, 2};
    const KeyEvent ctrl_up{KEY_LEFT_CONTROL, 0, KeyAction::Release, 2};
    const KeyEvent g_up{'G', 0, KeyAction::Release, 0};
    const std::vector<std::vector<KeyEvent>> arrivals[] = {
        {{ctrl_down, g_down, ctrl_up, g_up}},
        {{ctrl_down, g_down, g_up, ctrl_up}},
        {{ctrl_down}, {g_down, ctrl_up, g_up}},
    };
    for (const auto& batches : arrivals) {
        test::UiHarness ui;
        ShortcutRecorder recorder(ui);
        KeyEventQueue queue;
        ImGuiIO& io = ImGui::GetIO();
        const auto frame = [&] {
            for (const KeyEvent& event : queue.take_frame())
                io.KeysDown[event.key] = event.action != KeyAction::Release;
            io.KeyCtrl = io.KeysDown[KEY_LEFT_CONTROL];
            ui.frame();
        };
        for (const auto& batch : batches) {
            for (const KeyEvent& event : batch)
                queue.push(event);
            frame();
        }
        while (!queue.empty())
            frame();
        EXPECT_EQ(recorder.count(&Shortcuts::next_match), 1) << batches.size();
        EXPECT_FALSE(io.KeysDown['G']);
        EXPECT_FALSE(io.KeyCtrl);
    }
}

// Keys reach ImGui through a queue as the shell hands them over, and the save dialog releases
// the keys held, as the shell's dialogs do.
class QueuedKeysPlatform : public test::FakePlatform {
  public:
    std::optional<std::filesystem::path> save_file_dialog(const FileFilter& filter,
                                                          const std::string& file_name) override {
        auto answer = FakePlatform::save_file_dialog(filter, file_name);
        keys.release_held();
        return answer;
    }
    KeyEventQueue keys;
};

// Ctrl+E opens the save dialog; the releases of Ctrl and E go to the dialog, not the window.
// The dialog comes once, not again and again while the program thinks the keys held; the next
// press opens it once more.
TEST(Shortcuts, ADialogReleasesTheKeysThatOpenedIt) {
    test::ViewerHarness viewer;
    QueuedKeysPlatform platform;
    viewer.ui.gui.platform = &platform;
    open_indexed(viewer, "n\n1\n2\n");
    ImGuiIO& io = ImGui::GetIO();
    const auto second_of_frames = [&] {  // held keys would repeat
        for (int i = 0; i < 60; ++i) {
            for (const KeyEvent& event : platform.keys.take_frame())
                io.KeysDown[event.key] = event.action != KeyAction::Release;
            io.KeyCtrl = io.KeysDown[KEY_LEFT_CONTROL];
            viewer.ui.frame();
        }
    };
    const auto press_ctrl_e = [&] {
        platform.keys.push({KEY_LEFT_CONTROL, 0, KeyAction::Press, 0});
        platform.keys.push({'E', 0, KeyAction::Press, 2});
        second_of_frames();
    };
    press_ctrl_e();
    EXPECT_EQ(platform.save_dialogs, 1);
    EXPECT_FALSE(io.KeysDown['E']);
    EXPECT_FALSE(io.KeyCtrl);

    // The releases the window gets later change nothing.
    platform.keys.push({'E', 0, KeyAction::Release, 2});
    platform.keys.push({KEY_LEFT_CONTROL, 0, KeyAction::Release, 2});
    second_of_frames();
    EXPECT_EQ(platform.save_dialogs, 1);

    press_ctrl_e();
    EXPECT_EQ(platform.save_dialogs, 2);
}

TEST(Shortcuts, TopWinsOverBottom) {
    test::ViewerHarness viewer;
    apply_shortcuts(viewer.app, Shortcuts{.top = true, .bottom = true});
    EXPECT_EQ(viewer.app.scroll_request, (ScrollRequest{ScrollRequest::Top{}}));
    apply_shortcuts(viewer.app, Shortcuts{.bottom = true});
    EXPECT_EQ(viewer.app.scroll_request, (ScrollRequest{ScrollRequest::Bottom{}}));
}

TEST(Shortcuts, MatchNavigationWrapsAroundAndNeedsMatches) {
    test::ViewerHarness viewer;
    apply_shortcuts(viewer.app, Shortcuts{.next_match = true});  // no document
    EXPECT_FALSE(viewer.app.scroll_request.has_value());

    open_indexed(viewer, "n\n1\n2\n3\n4\n");
    SearchState& search = viewer.app.document->search;
    apply_shortcuts(viewer.app, Shortcuts{.next_match = true});  // no results
    apply_shortcuts(viewer.app, Shortcuts{.previous_match = true});
    EXPECT_FALSE(viewer.app.scroll_request.has_value());
    EXPECT_FALSE(viewer.app.document->selected_row.has_value());
    EXPECT_EQ(search.current, 0u);

    search.matches = {1, 3, 4};
    const auto to_row = [](uint64_t row) { return ScrollRequest{ScrollRequest::ToRow{row}}; };
    apply_shortcuts(viewer.app, Shortcuts{.previous_match = true});  // first → last
    EXPECT_EQ(search.current, 2u);
    EXPECT_EQ(viewer.app.scroll_request, to_row(4));
    EXPECT_EQ(viewer.app.document->selected_row, 4u);            // the match's row is marked
    apply_shortcuts(viewer.app, Shortcuts{.next_match = true});  // last → first
    EXPECT_EQ(search.current, 0u);
    EXPECT_EQ(viewer.app.scroll_request, to_row(1));
    EXPECT_EQ(viewer.app.document->selected_row, 1u);
    apply_shortcuts(viewer.app, Shortcuts{.next_match = true});
    EXPECT_EQ(search.current, 1u);
    EXPECT_EQ(viewer.app.scroll_request, to_row(3));
    EXPECT_EQ(viewer.app.document->selected_row, 3u);
}

TEST(Shortcuts, CopyRowJoinsFieldsWithTabsThroughThePlatformClipboard) {
    test::ViewerHarness viewer;
    open_indexed(viewer, "x,y,z\na,b,\n\"q,1\",é\n");
    viewer.ui.platform.clipboard = "avant";
    viewer.ui.press_shortcut('C');  // no selected row
    EXPECT_EQ(viewer.ui.platform.clipboard, "avant");

    viewer.app.document->selected_row = 1;
    viewer.ui.press_shortcut('C');
    EXPECT_EQ(viewer.ui.platform.clipboard, "a\tb\t");
    viewer.app.document->selected_row = 2;
    viewer.ui.press_shortcut('C');
    EXPECT_EQ(viewer.ui.platform.clipboard, "q,1\té");

    viewer.ui.platform.clipboard = "avant";
    viewer.app.document->selected_row = 9;  // past the rows
    viewer.ui.press_shortcut('C');
    EXPECT_EQ(viewer.ui.platform.clipboard, "avant");
}

// ⌘C in the frame that reports a click on a row number, or in the frame after it, copies the
// row just clicked, not the one selected before.
TEST(Shortcuts, CopyRowAfterAClickOnARowNumberInTheSameOrTheNextFrame) {
    for (const int frames_between : {0, 1}) {
        SCOPED_TRACE(frames_between);
        test::ViewerHarness viewer;
        open_indexed(viewer, "n,t\n1,a\n2,b\n3,c\n4,d\n");
        viewer.ui.click("2");
        ASSERT_EQ(viewer.app.document->selected_row, 1u);

        ImGuiIO& io = ImGui::GetIO();
        io.MousePos = viewer.ui.get("4").rect.GetCenter();
        viewer.ui.frame();
        io.MouseDown[0] = true;
        viewer.ui.frame();
        io.MouseDown[0] = false;  // the click is reported in this frame
        for (int i = 0; i < frames_between; ++i)
            viewer.ui.frame();
        io.KeyCtrl = true;
        io.KeysDown['C'] = true;
        viewer.ui.frame();
        io.KeysDown['C'] = false;
        io.KeyCtrl = false;
        viewer.ui.frame();
        EXPECT_EQ(viewer.app.document->selected_row, 3u);
        EXPECT_EQ(viewer.ui.platform.clipboard, "3\tc");
    }
}

TEST(Shortcuts, WithoutADocumentNewTabAndGoToLineStillAct) {
    test::ViewerHarness viewer;
    viewer.ui.frames(2);
    viewer.ui.press_shortcut('L');
    EXPECT_TRUE(viewer.app.goto_line.open);
    viewer.ui.platform.open_answers.push_back(viewer.write("data.csv", "a\n1\n"));
    viewer.ui.press_shortcut('T');
    EXPECT_EQ(viewer.ui.platform.open_dialogs, 1);
    ASSERT_TRUE(viewer.app.document.has_value());
    EXPECT_EQ(file_label(viewer.app.document->path), "data.csv");
}

TEST(Shortcuts, NewTabParksTheDocumentAndOpenReplacesIt) {
    test::ViewerHarness viewer;
    open_indexed(viewer, "a\n1\n");
    viewer.ui.platform.open_answers.push_back(viewer.write("second.csv", "b\n2\n"));
    viewer.ui.press_shortcut('T');
    EXPECT_EQ(viewer.app.tabs.size(), 1u);
    EXPECT_EQ(file_label(viewer.app.document->path), "second.csv");

    viewer.ui.platform.open_answers.push_back(viewer.write("third.csv", "c\n3\n"));
    viewer.ui.press_shortcut('O');
    EXPECT_EQ(viewer.ui.platform.last_filter.name, "CSV / TSV / logs");
    EXPECT_EQ(viewer.app.tabs.size(), 1u);
    EXPECT_EQ(file_label(viewer.app.document->path), "third.csv");
}

// Ctrl+F puts the keyboard in the search field; Ctrl+Backspace there still clears the filters.
TEST(Shortcuts, FindFocusesTheSearchFieldAndClearFiltersActsThere) {
    test::ViewerHarness viewer;
    open_indexed(viewer, "n,t\n1,a\n2,b\n3,c\n");
    viewer.ui.press_shortcut('F');
    viewer.ui.type("b");
    EXPECT_EQ(viewer.app.document->search.query, "b");

    Document& document = *viewer.app.document;
    document.filter.text = "c";
    document.view_rows = std::make_shared<const std::vector<uint64_t>>(std::vector<uint64_t>{3});
    document.sort = SortOrder{0, false};
    document.log_filter.from = "2024-01-01";
    viewer.ui.press_shortcut(test::KEY_BACKSPACE);
    EXPECT_EQ(document.filter.text, "");
    EXPECT_FALSE(document.view_rows);
    EXPECT_FALSE(document.sort.has_value());
    EXPECT_EQ(document.log_filter.from, "");

    apply_shortcuts(viewer.app, Shortcuts{.clear_filters = true});  // nothing to clear
    viewer.app.document.reset();
    apply_shortcuts(viewer.app, Shortcuts{.clear_filters = true});  // no document
}

}  // namespace
}  // namespace ostrany
