#include "app/windows/value_viewer_window.h"

#include <gtest/gtest.h>

#include "app/tests/viewer_harness.h"
#include "app/views/columns.h"

namespace ostrany {
namespace {

const ImGuiWindow* viewer_window() {
    const ImGuiWindow* window = ImGui::FindWindowByName("Valeur complète");
    return window != nullptr && window->Active ? window : nullptr;
}

// The value field: the only multi-line text field.
const ImGuiWindow* field_window() {
    for (const ImGuiWindow* window : GImGui->Windows) {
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
    EXPECT_EQ(viewer.app.value_viewer, "valeur 15");
    ASSERT_NE(viewer_window(), nullptr);
    EXPECT_EQ(viewer_window()->Size.x, 480.0f);
    viewer.ui.click("valeur 17");
    EXPECT_EQ(viewer.app.value_viewer, "valeur 17");

    // Typing into the field changes nothing.
    viewer.ui.click_at(field_window()->Rect().GetCenter());
    viewer.ui.type("xyz");
    viewer.ui.press_key(test::KEY_BACKSPACE);
    EXPECT_EQ(viewer.app.value_viewer, "valeur 17");

    viewer.ui.click("Fermer");
    viewer.ui.frame();
    EXPECT_FALSE(viewer.app.value_viewer.has_value());
    EXPECT_EQ(viewer_window(), nullptr);
}

TEST(ValueViewer, FieldIsFourRowsHighForShortTextsAndAtMost400) {
    test::ViewerHarness viewer;
    viewer.app.value_viewer = "court";
    viewer.ui.frames(3);
    const float padding = 2 * ImGui::GetStyle().FramePadding.y;
    EXPECT_EQ(field_window()->Size.y, 4 * ImGui::GetTextLineHeight() + padding);

    std::string lines;
    for (int i = 0; i < 1000; ++i)
        lines += "ligne\n";
    viewer.app.value_viewer = lines;
    viewer.ui.frames(3);
    EXPECT_EQ(field_window()->Size.y, 400.0f);
    EXPECT_EQ(viewer.ui.find("Valeur coupée", 0), nullptr);
}

TEST(ValueViewer, HugeValueIsShownCutAtACharacterWithANote) {
    test::ViewerHarness viewer;
    std::string block;
    for (int i = 0; i < 512 * 1024; ++i)
        block += "é";
    std::string value = "a";
    for (int i = 0; i < 64; ++i)
        value += block;
    const size_t size = value.size();
    viewer.app.value_viewer = std::move(value);
    viewer.ui.frames(2);
    const std::string note =
        "Valeur coupée : 262 143 octets affichés sur " + format_thousands(size) + ".";
    EXPECT_NE(viewer.ui.find(note), nullptr);
    EXPECT_EQ(viewer.app.value_viewer->size(), size);  // the value itself stays whole
}

TEST(ValueViewer, ShownWithoutADocument) {
    test::ViewerHarness viewer;
    viewer.app.value_viewer = "x";
    viewer.ui.frames(2);
    EXPECT_NE(viewer_window(), nullptr);
}

}  // namespace
}  // namespace ostrany
