// What the small windows share: where they open, that they fit in the main window, Escape.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "app/tests/viewer_harness.h"
#include "app/toolkit/glyph_fallback.h"

namespace ostrany {
namespace {

// Gives null both for a window ImGui has never seen and for one it remembers but no longer draws,
// so one check covers "not opened" and "closed".
const ImGuiWindow* shown_window(const char* title) {
    const ImGuiWindow* window = ImGui::FindWindowByName(title);
    return window != nullptr && window->Active ? window : nullptr;
}

void open_indexed(test::ViewerHarness& viewer) {
    open_file(viewer.app, viewer.write("data.csv", "pays,n\nFR,1\nDE,2\nFR,3\n"));
    viewer.frames_until_indexed();
    viewer.ui.frames(3);
}

// Makes a result without running a query, so the layout can be tested with a chosen number of
// rows.
SqlResult result_of(size_t rows) {
    SqlResult result;
    result.columns = {"pays", "n"};
    for (size_t i = 0; i < rows; ++i)
        result.rows.push_back({"FR", std::to_string(i)});
    return result;
}

TEST(SmallWindows, EscapeClosesTheFocusedOne) {
    // The windows keep their open state in different places: a bool in the app, a bool in the
    // document, or an optional that holds a value while the window is shown. Two small functions
    // per case hide that difference from the loop.
    struct Case {
        const char* title;
        std::function<void(ViewerApp&)> open;
        std::function<bool(const ViewerApp&)> is_open;
    };
    const Case cases[] = {
        {"Requête SQL", [](ViewerApp& app) { app.document->sql.open = true; },
         [](const ViewerApp& app) { return app.document->sql.open; }},
        {"Valeur complète", [](ViewerApp& app) { app.value_viewer = ShownValue("valeur"); },
         [](const ViewerApp& app) { return app.value_viewer.has_value(); }},
        {"Aller à la ligne", [](ViewerApp& app) { app.goto_line.open = true; },
         [](const ViewerApp& app) { return app.goto_line.open; }},
        {"Réinterpréter avec…", [](ViewerApp& app) { app.reinterpret.open = true; },
         [](const ViewerApp& app) { return app.reinterpret.open; }},
    };
    // A fresh viewer for each case leaves one small window open, so there is no doubt which one
    // has the focus.
    for (const Case& c : cases) {
        test::ViewerHarness viewer;
        open_indexed(viewer);
        c.open(viewer.app);
        viewer.ui.frames(3);
        ASSERT_NE(shown_window(c.title), nullptr) << c.title;
        viewer.ui.press_key(test::KEY_ESCAPE);
        // Checks the state and the screen separately: a window could vanish for a frame while its
        // state still says open, and would then come back.
        EXPECT_FALSE(c.is_open(viewer.app)) << c.title;
        EXPECT_EQ(shown_window(c.title), nullptr) << c.title;
    }
}

TEST(SmallWindows, EscapeClosesOnlyTheFocusedWindow) {
    test::ViewerHarness viewer;
    open_indexed(viewer);
    // The order matters: this window must already be on screen when the second one opens and takes
    // the focus from it.
    viewer.app.value_viewer = ShownValue("valeur");
    viewer.ui.frames(3);
    viewer.app.goto_line.open = true;  // shown after, focused
    viewer.ui.frames(3);
    viewer.ui.press_key(test::KEY_ESCAPE);
    EXPECT_FALSE(viewer.app.goto_line.open);
    EXPECT_TRUE(viewer.app.value_viewer.has_value());
}

// An ImGui text field normally handles Escape itself and goes back to the text it had when it was
// activated. Here a single Escape has to close the window with the typed text still in the state.
TEST(SmallWindows, EscapeKeepsTheTextTypedInTheSqlEditor) {
    test::ViewerHarness viewer;
    open_indexed(viewer);
    viewer.app.document->sql.open = true;
    viewer.ui.frames(3);
    const ImGuiWindow* window = shown_window("Requête SQL");
    ASSERT_NE(window, nullptr);
    // The editor is the window's first child; a click in it gives it the keyboard.
    const ImGuiWindow* editor = nullptr;
    // The null test on editor keeps the first matching child; without it a later child, such as a
    // result pane, would replace it.
    for (const ImGuiWindow* child : GImGui->Windows) {
        if (child->Active && child->ParentWindow == window && editor == nullptr)
            editor = child;
    }
    ASSERT_NE(editor, nullptr);
    // Without the click, the typed characters might not reach the editor, and the test would not
    // cover Escape pressed during editing.
    viewer.ui.click_at(editor->Rect().GetCenter());
    viewer.ui.type("select 1");
    viewer.ui.press_key(test::KEY_ESCAPE);
    EXPECT_FALSE(viewer.app.document->sql.open);
    EXPECT_EQ(viewer.app.document->sql.text, "select 1");
}

// The small windows open below the toolbar, clear of "Ouvrir…" and "Récents ▾", and fit in the main
// window at its smallest size and larger ones, the SQL result reachable by scrolling the window at
// most.
TEST(SmallWindows, OpenClearOfTheToolbarAndInsideTheMainWindow) {
    for (const ImVec2 display : {ImVec2(640, 400), ImVec2(1000, 700), ImVec2(1280, 800)}) {
        test::ViewerHarness viewer;
        GlyphFallback fallback;
        // Window and button sizes depend on the font, so the rectangles are measured with the
        // program's own fonts.
        viewer.ui.use_program_fonts(fallback);
        // The size is set before the windows are opened, so this tests where they first appear;
        // shrinking the main window later has its own test below.
        ImGui::GetIO().DisplaySize = display;
        open_indexed(viewer);
        viewer.app.document->sql.open = true;
        // At 16 points a row, 200 rows need 3200 points, four times the tallest display here, so
        // the result cannot fit without scrolling.
        viewer.app.document->sql.result = result_of(200);
        viewer.app.value_viewer = ShownValue("valeur");
        viewer.app.goto_line.open = true;
        viewer.app.reinterpret.open = true;
        viewer.ui.frames(4);

        const ImRect main(ImVec2(0, 0), display);
        const ImGuiWindow* toolbar = shown_window("toolbar");
        ASSERT_NE(toolbar, nullptr);
        const ImRect open_button = viewer.ui.get("Ouvrir…").rect;
        const ImRect recent_button = viewer.ui.get("Récents ▾").rect;
        for (const char* title :
             {"Requête SQL", "Valeur complète", "Aller à la ligne", "Réinterpréter avec…"}) {
            const ImGuiWindow* window = shown_window(title);
            ASSERT_NE(window, nullptr) << title;
            const ImRect rect = window->Rect();
            // Screen y grows downwards, so the top of the window must be at or below the bottom of
            // the toolbar.
            EXPECT_GE(rect.Min.y, toolbar->Rect().Max.y) << title << " at " << display.x;
            EXPECT_FALSE(rect.Overlaps(open_button)) << title << " at " << display.x;
            EXPECT_FALSE(rect.Overlaps(recent_button)) << title << " at " << display.x;
            EXPECT_TRUE(main.Contains(rect)) << title << " at " << display.x;
        }

        const ImGuiWindow* sql = shown_window("Requête SQL");
        const ImGuiWindow* result = nullptr;
        // ImGui builds a child window's name from its parent's name, a slash, its own name and an
        // id, so the pane is found by a part of the name.
        for (const ImGuiWindow* window : GImGui->Windows) {
            if (window->Active &&
                std::string_view(window->Name).find("/sql_result_") != std::string_view::npos)
                result = window;
        }
        ASSERT_NE(result, nullptr) << display.x;
        // The bottom of the result, in the window's contents, lies within its scrolling range.
        const float result_bottom = result->Rect().Max.y + sql->Scroll.y;
        EXPECT_LE(result_bottom, sql->InnerRect.Max.y + sql->ScrollMax.y + 0.5f) << display.x;
        // Guards against a pane that fits only because it was squeezed to nothing: three lines of
        // 16 points must remain.
        EXPECT_GE(result->Rect().GetHeight(), 16.0f * 3) << display.x;
    }
}

TEST(SmallWindows, StayInsideWhenTheMainWindowShrinks) {
    test::ViewerHarness viewer;
    ImGui::GetIO().DisplaySize = ImVec2(1280, 800);
    open_indexed(viewer);
    viewer.app.document->sql.open = true;
    viewer.ui.frames(4);
    // The window is already placed for 1280 by 800 when the display shrinks, so it passes only if
    // an open window is fitted again in later frames.
    ImGui::GetIO().DisplaySize = ImVec2(640, 400);
    viewer.ui.frames(4);
    const ImGuiWindow* window = shown_window("Requête SQL");
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(ImRect(0, 0, 640, 400).Contains(window->Rect()));
}

}  // namespace
}  // namespace ostrany
