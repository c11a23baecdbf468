/*
 * Drives the toolbar through its visible labels: tests draw frames, find or click a control, then
 * check the app state, the fake platform's dialog record or the config read back from disk.
 * Controls exist for the harness only once drawn, so frames run before the first click, and one
 * more runs after a menu opens before its entries are used. Answers to the open dialog are queued
 * before the click that asks for them.
 */
#include "app/chrome/toolbar.h"

#include <gtest/gtest.h>

#include "app/tests/viewer_harness.h"

namespace ostrany {
namespace {

TEST(Toolbar, WithoutDocumentOnlyTheFileControlsAndTheViewMenu) {
    test::ViewerHarness viewer;
    viewer.ui.frames(3);
    const ImRect open = viewer.ui.get("Ouvrir…").rect;
    const ImRect recent = viewer.ui.get("Récents ▾").rect;
    const ImRect sample = viewer.ui.get("Fichier d'exemple").rect;
    const ImRect view = viewer.ui.get("Affichage ▾").rect;
    EXPECT_LT(open.Max.x, recent.Min.x);
    EXPECT_LT(recent.Max.x, sample.Min.x);
    // Equal tops show that the view menu shares the first row with the file controls instead of
    // wrapping below them.
    EXPECT_EQ(open.Min.y, view.Min.y);
    EXPECT_NEAR(view.Max.x, 1000 - 8, 1);  // at the right end of the row
    // Controls that act on a document are left out entirely, not drawn disabled.
    EXPECT_EQ(viewer.ui.find("Réinterpréter…"), nullptr);
    EXPECT_EQ(viewer.ui.find("Table"), nullptr);
}

// At the window's minimum width every control of the toolbar and of the onboarding banner is
// on screen: the rows wrap.
TEST(Toolbar, EveryControlReachableAtTheMinimumWidth) {
    test::ViewerHarness viewer;
    // The size is set before the test asks for any frame, so the rows are laid out for 640 by 400
    // from the start.
    ImGui::GetIO().DisplaySize = ImVec2(640, 400);
    open_file(viewer.app, viewer.write("a-rather-long-file-name-for-the-toolbar.csv", "a\n1\n"));
    viewer.frames_until_indexed();  // a loaded machine may index after the first frames
    viewer.ui.frames(4);
    // Contains asks for the whole rectangle of a control, so one cut off at the right edge fails
    // as well as one fully outside.
    const ImRect screen(0, 0, 640, 400);
    for (const char* control : {"Ouvrir…", "Récents ▾", "Fichier d'exemple",
                                "a-rather-long-file-name-for-the-toolbar.csv", "Réinterpréter…",
                                "Vue :", "Table", "Logs", "Affichage ▾", "Compris"}) {
        const LoggedItem* item = viewer.ui.find(control);
        ASSERT_NE(item, nullptr) << control;
        EXPECT_TRUE(screen.Contains(item->rect)) << control;
    }
    viewer.ui.click("Compris");
    EXPECT_FALSE(viewer.app.show_onboarding);
    viewer.ui.frames(2);
    viewer.ui.click("Affichage ▾");
    viewer.ui.frame();  // the menu takes its size and place
    // The menu's button may sit near the right edge, so its entries are checked against the screen
    // too, not only the button.
    const LoggedItem* light = viewer.ui.find("Clair");
    ASSERT_NE(light, nullptr);
    EXPECT_TRUE(screen.Contains(light->rect));
}

TEST(Toolbar, RecentFilesMenuWithoutFiles) {
    test::ViewerHarness viewer;
    viewer.ui.frames(3);
    // With no recent files the menu shows a placeholder entry instead of opening empty.
    viewer.ui.click("Récents ▾");
    EXPECT_NE(viewer.ui.find("(aucun)"), nullptr);
}

TEST(Toolbar, RecentFilesOfTheSameNameOpenTheirOwnPathInPlace) {
    test::TempDir dir;
    // Two folders are needed for two files of one name; the menu shows just the name, so the
    // entries look alike and only the path tells them apart.
    std::filesystem::create_directories(dir.path() / "one");
    std::filesystem::create_directories(dir.path() / "two");
    const auto first = dir.write("one/data.csv", "a\n1\n");
    const auto second = dir.write("two/data.csv", "b\n2\n3\n");
    AppConfig config;
    config.recent_files = {first, second};
    test::ViewerHarness viewer(config);
    open_file(viewer.app, viewer.write("current.csv", "c\n"));
    // Opening a file puts it at the front of the recent list, as the last check of this test
    // shows. The list is therefore set again after current.csv opens, to hold just the two files
    // in a known order.
    viewer.app.config.recent_files = {first, second};
    viewer.ui.frames(3);

    viewer.ui.click("Récents ▾");
    viewer.ui.frame();
    EXPECT_NE(viewer.ui.find("data.csv", 0), nullptr);
    EXPECT_NE(viewer.ui.find("data.csv", 1), nullptr);
    // The second argument picks among items with the same label, counting from 0, so this is the
    // entry for two/data.csv.
    viewer.ui.click("data.csv", 1);
    ASSERT_TRUE(viewer.app.document.has_value());
    EXPECT_EQ(viewer.app.document->path, second);
    // An empty tab list means current.csv was replaced, not parked behind the new document.
    EXPECT_TRUE(viewer.app.tabs.empty());
    EXPECT_EQ(viewer.app.config.recent_files.front(), second);
}

TEST(Toolbar, OpenDialogReplacesTheActiveDocument) {
    test::ViewerHarness viewer;
    open_file(viewer.app, viewer.write("first.csv", "a\n"));
    // Only one answer is queued: the first click uses it up, and the second finds none, which
    // stands for a cancelled dialog.
    viewer.ui.platform.open_answers.push_back(viewer.write("second.csv", "b\n"));
    viewer.ui.frames(3);
    viewer.ui.click("Ouvrir…");
    EXPECT_EQ(viewer.ui.platform.open_dialogs, 1);
    EXPECT_EQ(viewer.ui.platform.last_filter.name, "CSV / TSV / logs");
    EXPECT_EQ(file_label(viewer.app.document->path), "second.csv");
    EXPECT_TRUE(viewer.app.tabs.empty());

    viewer.ui.click("Ouvrir…");  // cancelled: nothing changes
    EXPECT_EQ(file_label(viewer.app.document->path), "second.csv");
}

TEST(Toolbar, SampleFileButtonOpensTheSample) {
    test::ViewerHarness viewer;
    viewer.ui.frames(3);
    viewer.ui.click("Fichier d'exemple");
    ASSERT_TRUE(viewer.app.document.has_value());
    EXPECT_EQ(file_label(viewer.app.document->path), "ostrany_sample.csv");
}

TEST(Toolbar, ThemeChoiceIsAppliedAndSavedOnlyWhenItChanges) {
    test::ViewerHarness viewer;
    viewer.ui.frames(3);
    viewer.ui.click("Affichage ▾");
    viewer.ui.frame();  // the menu takes its size and place
    viewer.ui.click("Système");
    EXPECT_FALSE(std::filesystem::exists(*config_path()));  // already System: nothing written

    // The menu stays open after a choice, so the next entries are clicked without opening it
    // again.
    viewer.ui.click("Sombre");
    EXPECT_EQ(viewer.app.config.theme, Theme::Dark);
    EXPECT_EQ(viewer.ui.gui.styles.preference, Theme::Dark);
    // load reads the file again, which shows that the choice was written at the click and not kept
    // in memory until exit.
    EXPECT_EQ(AppConfig::load().theme, Theme::Dark);
    viewer.ui.click("Clair");
    EXPECT_EQ(viewer.ui.gui.styles.preference, Theme::Light);
    EXPECT_EQ(AppConfig::load().theme, Theme::Light);
}

TEST(Toolbar, ReducedMotionSetsBothStylesAndIsSaved) {
    test::ViewerHarness viewer;
    viewer.ui.frames(3);
    viewer.ui.click("Affichage ▾");
    viewer.ui.frame();  // the menu takes its size and place
    viewer.ui.click("Réduire les animations");
    EXPECT_TRUE(viewer.app.config.reduced_motion);
    // Both styles are checked, not just the one in use, because a later change of theme must not
    // bring the animations back.
    EXPECT_EQ(viewer.ui.gui.styles.light.animation_time, 0.0f);
    EXPECT_EQ(viewer.ui.gui.styles.dark.animation_time, 0.0f);
    EXPECT_TRUE(AppConfig::load().reduced_motion);

    // A second click on the same entry turns the setting off, and both styles get their 1/12 s
    // back.
    viewer.ui.click("Réduire les animations");
    EXPECT_FALSE(AppConfig::load().reduced_motion);
    EXPECT_EQ(viewer.ui.gui.styles.light.animation_time, 1.0f / 12.0f);
    EXPECT_EQ(viewer.ui.gui.styles.dark.animation_time, 1.0f / 12.0f);
}

TEST(Toolbar, ViewModeButtonsChangeOnlyTheMode) {
    test::ViewerHarness viewer;
    open_file(viewer.app, viewer.write("data.csv", "a\n1\n2\n"));
    viewer.frames_until_indexed();
    // A filtered view and a search query are put in place by hand, so that a mode change that
    // reset either of them would show.
    viewer.app.document->view_rows = test::shared_rows({2});
    viewer.app.document->search.query = "x";
    viewer.ui.frames(3);
    viewer.ui.click("Logs");
    EXPECT_EQ(viewer.app.document->view_mode, ViewMode::Logs);
    EXPECT_EQ(test::view_rows_of(*viewer.app.document), std::vector<uint64_t>{2});
    EXPECT_EQ(viewer.app.document->search.query, "x");
    viewer.ui.click("Table");
    EXPECT_EQ(viewer.app.document->view_mode, ViewMode::Table);
}

TEST(Toolbar, ReinterpretCopiesTheDocumentsDialectOnEachClick) {
    test::ViewerHarness viewer;
    open_file(viewer.app, viewer.write("data.csv", "a;b\n1;2\n"));
    viewer.ui.frames(3);
    EXPECT_NE(viewer.ui.find("data.csv"), nullptr);
    viewer.ui.click("Réinterpréter…");
    EXPECT_TRUE(viewer.app.reinterpret.open);
    // The separator is the one found in the file when it was opened, since the test never sets it.
    EXPECT_EQ(viewer.app.reinterpret.separator, ';');
    EXPECT_TRUE(viewer.app.reinterpret.has_header);

    // All three fields differ from what the click must give: closed, '|' and no header. A click
    // that only opened the window again would keep '|' and fail below.
    viewer.app.reinterpret = ReinterpretState{false, '|', false};  // edited in the window
    viewer.ui.click("Réinterpréter…");
    EXPECT_TRUE(viewer.app.reinterpret.open);
    EXPECT_EQ(viewer.app.reinterpret.separator, ';');
    EXPECT_TRUE(viewer.app.reinterpret.has_header);
}

}  // namespace
}  // namespace ostrany
