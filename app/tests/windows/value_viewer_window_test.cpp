/*
 * Checks the window that shows one value in full: what opens, replaces and closes it, how high its
 * field is, where a huge value is cut and what the note then says, and how long lines wrap. Most
 * tests put a ShownValue straight into the app and draw frames; those about reading open a file
 * and click a cell. The wrapping is tested first on wrap_text and unwrapped_range alone, then in
 * the window through the clipboard. Window state is read from ImGui's internals.
 */
#include "app/windows/value_viewer_window.h"

#include <gtest/gtest.h>

#include "app/state/columns.h"
#include "app/tests/viewer_harness.h"
#include "engine/rows.h"

namespace ostrany {
namespace {

// ImGui keeps a window's record after it is no longer drawn, so finding it by name is not enough;
// Active tells whether it is still being drawn.
const ImGuiWindow* viewer_window() {
    const ImGuiWindow* window = ImGui::FindWindowByName("Valeur complète");
    return window != nullptr && window->Active ? window : nullptr;
}

// The value field: the only multi-line text field.
const ImGuiWindow* field_window() {
    for (const ImGuiWindow* window : GImGui->Windows) {
        // When the viewer is closed, viewer_window() is null and equals the parent of top-level
        // windows; the child flag keeps those from matching.
        if (window->Active && window->ParentWindow == viewer_window() &&
            (window->Flags & ImGuiWindowFlags_ChildWindow))
            return window;
    }
    return nullptr;
}

TEST(ValueViewer, CellClickOpensAnotherReplacesAndEditsAreDiscarded) {
    test::ViewerHarness viewer;
    std::string bytes = "id,texte\n";
    for (int i = 1; i <= 20; ++i)
        bytes += std::to_string(i) + ",valeur " + std::to_string(i) + "\n";
    open_file(viewer.app, viewer.write("data.csv", bytes));
    viewer.frames_until_indexed();
    viewer.ui.frames(3);

    viewer.ui.click("valeur 15");
    viewer.ui.frame();
    EXPECT_EQ(test::shown_value_text(viewer.app), "valeur 15");
    ASSERT_NE(viewer_window(), nullptr);
    EXPECT_EQ(viewer_window()->Size.x, 480.0f);
    viewer.ui.click("valeur 7");
    EXPECT_EQ(test::shown_value_text(viewer.app), "valeur 7");

    // Typing into the field changes nothing.
    viewer.ui.click_at(field_window()->Rect().GetCenter());
    // The keys go to the field, which has the focus after the click; the value held by the app
    // must stay as it was.
    viewer.ui.type("xyz");
    viewer.ui.press_key(test::KEY_BACKSPACE);
    EXPECT_EQ(test::shown_value_text(viewer.app), "valeur 7");

    viewer.ui.click("Fermer");
    // The frame after the click is drawn without the viewer, which makes its window inactive.
    viewer.ui.frame();
    EXPECT_FALSE(viewer.app.value_viewer.has_value());
    EXPECT_EQ(viewer_window(), nullptr);
}

TEST(ValueViewer, FieldIsFourRowsHighForShortTextsAndAtMost400) {
    test::ViewerHarness viewer;
    viewer.app.value_viewer = ShownValue("court");
    viewer.ui.frames(3);
    // The field's padding counts twice, above and below its text.
    const float padding = 2 * ImGui::GetStyle().FramePadding.y;
    EXPECT_EQ(field_window()->Size.y, 4 * ImGui::GetTextLineHeight() + padding);

    std::string lines;
    // 1000 lines are far higher than the 400 points allowed, but at 6000 bytes they stay below the
    // byte limit, so no note appears.
    for (int i = 0; i < 1000; ++i)
        lines += "ligne\n";
    viewer.app.value_viewer = ShownValue(lines);
    viewer.ui.frames(3);
    EXPECT_EQ(field_window()->Size.y, 400.0f);
    EXPECT_EQ(viewer.ui.find("Valeur coupée", 0), nullptr);
}

// The note gives the whole value's length, also when its reading cut it.
TEST(ValueViewer, HugeValueIsShownCutAtACharacterWithANote) {
    std::string block;
    for (int i = 0; i < 512 * 1024; ++i)
        block += "é";
    // "é" takes two bytes, so a block is 1 MiB. The leading "a" makes each "é" start at an odd
    // offset: one starts at byte 262143 and a cut at 262144 would split it. The text shown
    // therefore ends one byte earlier, at 262143.
    std::string huge = "a";
    for (int i = 0; i < 64; ++i)
        huge += block;
    struct Case {
        const char* name;
        ShownValue value;
        std::string note;
    };
    // The note takes the total from the length given with the value, when there is one, and not
    // from the bytes held: 3 bytes of "abc" are announced as part of 67 108 864.
    const Case cases[] = {
        {"whole", ShownValue(huge),
         "Valeur coupée : 262 143 octets affichés sur " + format_thousands(huge.size()) + "."},
        {"read cut", ShownValue(huge, 100'000'000),
         "Valeur coupée : 262 143 octets affichés sur 100 000 000."},
        {"its start read", ShownValue("abc", 67'108'864),
         "Valeur coupée : 3 octets affichés sur 67 108 864."},
    };
    for (const Case& c : cases) {
        test::ViewerHarness viewer;
        viewer.app.value_viewer = c.value;
        viewer.ui.frames(2);
        EXPECT_NE(viewer.ui.find(c.note), nullptr) << c.name;
        // The cut concerns what the field shows; the app keeps the text it was given.
        EXPECT_EQ(viewer.app.value_viewer->text, c.value.text) << c.name;  // kept whole
    }
}

// Clicks, once it is shown, the cell whose text starts with `head`; the value viewer then says
// that it shows the first 256 KiB of `length` bytes.
void expect_cut_value_when_clicked(test::ViewerHarness& viewer, const std::string& head,
                                   uint64_t length) {
    // The cell is found by the start of its label, as the label itself is too long to spell out.
    // It is looked up again for the click because waiting draws frames, which may replace the
    // items.
    const auto cell = [&]() -> const LoggedItem* {
        for (const auto& item : viewer.ui.items()) {
            if (item.label.starts_with(head))
                return &item;
        }
        return nullptr;
    };
    viewer.frames_until(cell, "the long value's cell");
    viewer.ui.click_at(cell()->rect.GetCenter());
    viewer.frames_until([&] { return viewer.app.value_viewer.has_value(); }, "the value");
    viewer.ui.frames(2);
    // The values clicked end in "z", one byte each, so the cut falls on exactly 262 144 bytes,
    // without the step back that "é" needs.
    const std::string note =
        "Valeur coupée : 262 144 octets affichés sur " + format_thousands(length) + ".";
    EXPECT_NE(viewer.ui.find(note), nullptr);
}

// A field that runs past the bytes a row is read up to: its start is shown, with its length.
TEST(ValueViewer, AFieldOfARowReadCutGivesItsWholeLength) {
    test::ViewerHarness viewer;
    // With "1," before it, the row is 1002 bytes longer than what is read. The length expected is
    // still that of the whole field.
    const uint64_t length = MAX_ROW_BYTES + 1000;
    std::string bytes = "a,b\n1,";
    bytes.append(length, 'z');
    bytes += "\n";
    open_file(viewer.app, viewer.write("data.csv", bytes));
    viewer.frames_until_indexed();
    expect_cut_value_when_clicked(viewer, "zzz", length);
}

// The same for a log line read cut, clicked in the log view: its message is the line as read.
TEST(ValueViewer, ALogLineReadCutGivesItsWholeLength) {
    test::ViewerHarness viewer;
    const std::string head = "2024-05-06 07:08:09 WARN ";
    // The length covers the date and level too, since the value shown is the whole line; only the
    // remainder is filled with "z".
    const uint64_t length = head.size() + MAX_ROW_BYTES + 1000;
    std::string bytes = "2024-05-06 07:00:00 INFO short\n" + head;
    bytes.append(length - head.size(), 'z');
    bytes += "\n";
    open_file(viewer.app, viewer.write("app.log", bytes));
    viewer.app.document->view_mode = ViewMode::Logs;
    viewer.frames_until_indexed();
    expect_cut_value_when_clicked(viewer, head + "zzz", length);
}

TEST(ValueViewer, WrappingAddsBreaksThatACopyLeavesOut) {
    test::UiHarness ui;
    ui.frame();
    const ImFont& font = *ImGui::GetIO().Fonts->Fonts[0];
    const float size = font.FontSize;
    const float char_width = font.CalcTextSizeA(size, FLT_MAX, 0, "a").x;
    // Half a point of slack absorbs rounding without making room for an eleventh character. The
    // cases count characters, so they need a font where each one used is as wide as "a".
    const float ten = 10 * char_width + 0.5f;  // room for ten characters
    struct Case {
        const char* name;
        std::string text;
        std::string shown;
    };
    // In "abcdef ghijkl mno" the first word and its blank take seven places and "ghijkl" does not
    // fit in the other three, so the break goes after the blank; "ghijkl mno" then fills ten
    // exactly. The 25 letters without a blank split into 10, 10 and 5.
    const Case cases[] = {
        {"short", "abc def", "abc def"},
        {"at a blank, the blank ends the line", "abcdef ghijkl mno", "abcdef \nghijkl mno"},
        {"a long word is cut", "abcdefghijklmnopqrstuvwxy", "abcdefghij\nklmnopqrst\nuvwxy"},
        {"line breaks of the value stay", "ab\ncd\n\nabcdef ghijkl", "ab\ncd\n\nabcdef \nghijkl"},
        {"accents", "éééééééééééé", "éééééééééé\néé"},
        {"empty", "", ""},
    };
    for (const Case& c : cases) {
        const WrappedText wrapped = wrap_text(font, size, c.text, ten);
        EXPECT_EQ(wrapped.text, c.shown) << c.name;
        EXPECT_EQ(unwrapped_range(wrapped, 0, wrapped.text.size()), c.text) << c.name;
    }
    const WrappedText wrapped = wrap_text(font, size, "abcdef ghijkl mno", ten);
    // Offsets refer to the wrapped text, "abcdef \nghijkl mno", with the end excluded: 4 to 10
    // covers "ef ", the added break at 7, and "gh". The break is dropped.
    EXPECT_EQ(unwrapped_range(wrapped, 4, 10), "ef gh");
}

TEST(ValueViewer, LongLinesWrapInTheWindowAndCopyAsTheyAre) {
    test::ViewerHarness viewer;
    const std::string value =
        "A small library of drivers for sensors, displays and radios on boards found in "
        "hobby shops, written for people who build weather stations, robots and toys at home; "
        "it runs on desktop, mobile, and ESP32 chips.\nSecond line: "
        "0123456789012345678901234567890123456789012345678901234567890123456789012345678901234";
    viewer.app.value_viewer = ShownValue(value);
    viewer.ui.frames(3);
    const ImGuiWindow* field = field_window();
    ASSERT_NE(field, nullptr);

    // Every line the field shows fits between its paddings, so nothing runs off its right
    // edge. (ImGui measures only the active field's text.)
    viewer.ui.click_at(field->Rect().GetCenter());
    const ImGuiInputTextState& state = GImGui->InputTextState;
    // With no text held, the loop below would check nothing and pass.
    ASSERT_GT(state.CurLenW, 0);
    const float room = field->InnerRect.GetWidth() - 2 * ImGui::GetStyle().FramePadding.x;
    int lines = 1;
    float line_width = 0;
    for (int i = 0; i < state.CurLenW; ++i) {
        const ImWchar c = state.TextW[i];
        if (c == '\n') {
            ++lines;
            line_width = 0;
            continue;
        }
        line_width += ImGui::GetFont()->GetCharAdvance(c);
        // A blank that ends a line may stand past the edge, where it hides nothing, so its width
        // counts but is not checked.
        if (c != ' ') {
            EXPECT_LE(line_width, room) << "line " << lines;
        }
    }
    // The value has two lines of its own; four or more show that breaks were added.
    EXPECT_GE(lines, 4);

    viewer.ui.press_shortcut(test::KEY_A);
    viewer.ui.press_shortcut(test::KEY_C);
    // The copy has the value's own line break and none of the added ones.
    EXPECT_EQ(std::string(ImGui::GetClipboardText()), value);
}

// The app starts without an open file here, so the window must not depend on one.
TEST(ValueViewer, ShownWithoutADocument) {
    test::ViewerHarness viewer;
    viewer.app.value_viewer = ShownValue("x");
    viewer.ui.frames(2);
    EXPECT_NE(viewer_window(), nullptr);
}

}  // namespace
}  // namespace ostrany
