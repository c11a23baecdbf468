/*
 * Drives the two banners through a headless viewer: each test draws frames, looks up or clicks the
 * French labels, then checks the application state behind them. The change banner is raised either
 * by setting the document's field directly or by really growing the file on disk. Clicks act on
 * what earlier frames drew, so frames are run before each lookup and after a click whose effect on
 * the screen is checked.
 */
#include "app/chrome/banners.h"

#include <gtest/gtest.h>

#include <fstream>

#include "app/tests/viewer_harness.h"

namespace ostrany {
namespace {

TEST(ChangeBanner, ContinueDismissesThatKind) {
    test::ViewerHarness viewer;
    open_file(viewer.app, viewer.write("data.csv", "a\n1\n"));
    viewer.frames_until_indexed();
    viewer.app.document->change_banner = FileChange::Replaced;
    viewer.ui.frames(3);
    EXPECT_NE(viewer.ui.find(change_banner_text(FileChange::Replaced)), nullptr);
    EXPECT_NE(viewer.ui.find("Fichier modifié"), nullptr);
    viewer.ui.click("Continuer");
    EXPECT_FALSE(viewer.app.document->change_banner.has_value());
    // The kind moves from the shown field to the dismissed one, so the document still knows which
    // change the user waved away.
    EXPECT_EQ(viewer.app.document->dismissed_change, FileChange::Replaced);
    viewer.ui.frame();
    EXPECT_EQ(viewer.ui.find("Continuer"), nullptr);
}

TEST(ChangeBanner, ReloadOpensTheFileAnewInItsTab) {
    test::ViewerHarness viewer;
    const auto path = viewer.write("data.csv", "a\n1\n");
    open_file(viewer.app, path);
    viewer.frames_until_indexed();
    {
        // The inner scope closes the stream, so the added bytes are on disk before the next frames
        // look at the file.
        std::ofstream out(path, std::ios::app);
        out << "2\n";
    }
    viewer.ui.frames(2);  // the frame logic sees the growth
    ASSERT_EQ(viewer.app.document->change_banner, FileChange::Grown);
    EXPECT_NE(viewer.ui.find(change_banner_text(FileChange::Grown)), nullptr);
    const FileSource* old_file = viewer.app.document->file.get();
    viewer.ui.click("Recharger");
    EXPECT_NE(viewer.app.document->file.get(), old_file);
    EXPECT_EQ(viewer.app.document->path, path);
    // Four bytes written at first, "a\n1\n", plus the two appended, "2\n".
    EXPECT_EQ(viewer.app.document->file_len, 6u);
    EXPECT_FALSE(viewer.app.document->change_banner.has_value());
    EXPECT_TRUE(viewer.app.tabs.empty());
}

TEST(ChangeBanner, ReloadOfAVanishedFileKeepsTheDocumentAndItsBanner) {
    test::ViewerHarness viewer;
    const auto path = viewer.write("data.csv", "a\n1\n");
    open_file(viewer.app, path);
    viewer.frames_until_indexed();
    viewer.app.document->change_banner = FileChange::Truncated;
    std::filesystem::remove(path);
    viewer.ui.frames(3);
    viewer.ui.click("Recharger");
    EXPECT_TRUE(viewer.app.error_message.has_value());
    // Asserted, since the next line dereferences the document.
    ASSERT_TRUE(viewer.app.document.has_value());
    EXPECT_EQ(viewer.app.document->change_banner, FileChange::Truncated);
}

TEST(OnboardingBanner, ComprisHidesItForGood) {
    test::ViewerHarness viewer;
    viewer.ui.frames(3);
    EXPECT_NE(
        viewer.ui.find("Bienvenue — 3 gestes clés : ⌘O ouvrir, ⌘F chercher, filtrer une colonne "
                       "dans la barre du haut."),
        nullptr);
    viewer.ui.click("Compris");
    EXPECT_FALSE(viewer.app.show_onboarding);
    EXPECT_TRUE(viewer.app.config.onboarding_seen);
    // Loaded anew rather than read from the running application, which shows that the click also
    // saved the setting.
    EXPECT_TRUE(AppConfig::load().onboarding_seen);
    viewer.ui.frame();
    EXPECT_EQ(viewer.ui.find("Compris"), nullptr);
}

TEST(OnboardingBanner, NotShownOnceSeen) {
    AppConfig config;
    config.onboarding_seen = true;
    test::ViewerHarness viewer(config);
    viewer.ui.frames(3);
    EXPECT_EQ(viewer.ui.find("Compris"), nullptr);
}

}  // namespace
}  // namespace ostrany
