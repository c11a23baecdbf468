/*
 * Checks the status bar at two levels. The text functions are called directly with fixed values
 * and compared with their exact French wording, then a ViewerHarness draws frames and its drawn
 * items are searched for the same strings. Between draws the app changes through open_file or
 * through index events sent into a channel, and a few frames must run before each search of the
 * screen, since it sees what was drawn and not the app's state.
 */
#include "app/chrome/status_bar.h"

#include <gtest/gtest.h>

#include "app/tests/viewer_harness.h"

namespace ostrany {
namespace {

TEST(StatusBar, IndexReadyText) {
    // The duration comes in milliseconds and is shown in seconds with two decimals, so 2500.0
    // reads 2.50 s.
    EXPECT_EQ(index_ready_text(1'234'567, 2500.0), "1 234 567 lignes · indexé en 2.50 s");
    EXPECT_EQ(index_ready_text(0, 0.004), "0 lignes · indexé en 0.00 s");
}

TEST(StatusBar, FilePropertiesText) {
    Document document;
    // Megabytes are decimal: 12 345 678 / 1 000 000 rounds to 12.35, where a division by 1024 *
    // 1024 would give 11.77.
    document.file_len = 12'345'678;
    document.open_ms = 3.456;
    document.separator = ';';
    document.has_header = true;
    EXPECT_EQ(file_properties_text(document),
              "12.35 Mo · ouvert (mmap) en 3.46 ms · UTF-8 · sép. \";\" · en-tête oui");
    document.file_len = 0;
    document.open_ms = 0;
    // The tab goes between the quotes as the raw character, not as a backslash and a letter.
    document.separator = '\t';
    document.has_header = false;
    document.latin1 = true;
    EXPECT_EQ(file_properties_text(document),
              "0.00 Mo · ouvert (mmap) en 0.00 ms · Latin-1 · sép. \"\t\" · en-tête non");
}

TEST(StatusBar, IndexingProgress) {
    struct Case {
        uint64_t processed;
        uint64_t total;
        float fraction;
        const char* text;
    };
    const Case cases[] = {
        {0, 1000, 0.0f, "indexation 0%"},  // before the first progress event
        {0, 0, 1.0f, "indexation 100%"},   // an empty file
        {1, 3, 1.0f / 3.0f, "indexation 33%"},
        {150, 100, 1.5f, "indexation 150%"},  // more than the total: not clamped
    };
    for (const auto& c : cases) {
        // A total of zero has to give 1 without a division, so that an empty file reads as
        // finished.
        const float fraction = indexing_fraction(c.processed, c.total);
        EXPECT_FLOAT_EQ(fraction, c.fraction) << c.text;
        EXPECT_EQ(indexing_text(fraction), c.text);
    }
}

// An open error shows at once over an open document, in red, until a file opens.
TEST(StatusBar, OpenErrorShowsWhileADocumentIsOpen) {
    test::ViewerHarness viewer;
    open_file(viewer.app, viewer.write("data.csv", "a;b\n1;2\n"));
    viewer.ui.frames(2);
    // This path is never written, so the open fails and data.csv stays the document.
    open_file(viewer.app, viewer.dir.path() / "missing.csv");
    viewer.ui.frames(2);
    ASSERT_TRUE(viewer.app.error_message.has_value());
    EXPECT_NE(viewer.app.error_message->find("missing.csv"), std::string::npos);
    const LoggedItem* shown = viewer.ui.find(*viewer.app.error_message);
    ASSERT_NE(shown, nullptr);
    EXPECT_NE(viewer.ui.find(file_properties_text(*viewer.app.document)), nullptr);
    EXPECT_GT(shown->rect.Min.y, 500.0f);  // in the status bar, at the bottom

    open_file(viewer.app, viewer.write("other.csv", "x\n1\n"));
    viewer.ui.frames(2);
    for (const auto& item : viewer.ui.items())
        EXPECT_EQ(item.label.find("Impossible"), std::string::npos) << item.label;
}

TEST(StatusBar, ReadyThenErrorWithoutDocumentThenFileState) {
    test::ViewerHarness viewer;
    viewer.ui.frames(3);
    EXPECT_NE(viewer.ui.find("Prêt"), nullptr);

    open_file(viewer.app, viewer.dir.path() / "missing.csv");
    viewer.ui.frames(3);
    ASSERT_TRUE(viewer.app.error_message.has_value());
    EXPECT_NE(viewer.ui.find(*viewer.app.error_message), nullptr);
    EXPECT_EQ(viewer.ui.find("Prêt"), nullptr);

    open_file(viewer.app, viewer.write("data.csv", "a;b\n1;2\n"));
    EXPECT_FALSE(viewer.app.error_message.has_value());
    // The index state is swapped for one fed by this channel. Progress then moves only when the
    // test sends an event, whatever the speed of real indexing.
    auto [sender, receiver] = make_channel<IndexEvent>();
    viewer.app.document->index.value =
        IndexState::Indexing{std::move(receiver), std::chrono::steady_clock::now()};
    viewer.ui.frames(3);
    EXPECT_NE(viewer.ui.find("indexation 0%"), nullptr);
    const std::string properties = file_properties_text(*viewer.app.document);
    EXPECT_NE(viewer.ui.find(properties), nullptr);

    sender.send({IndexEvent::Progress{6, 8}});
    viewer.ui.frames(3);
    EXPECT_NE(viewer.ui.find("indexation 75%"), nullptr);
    // The file is 8 bytes long with lines at offsets 0 and 4; the header line counts too, hence 2
    // rows below.
    const uint64_t starts[] = {0, 4};
    auto index = std::make_shared<RowIndex>(RowIndex::from_starts(starts, 8));
    sender.send({IndexEvent::Done{index}});
    viewer.ui.frames(3);
    // The elapsed time is measured, so the expected text is built from the stored value.
    const auto& ready = std::get<IndexState::Ready>(viewer.app.document->index.value);
    EXPECT_NE(viewer.ui.find(index_ready_text(2, ready.elapsed_ms)), nullptr);
    EXPECT_NE(viewer.ui.find(properties), nullptr);
}

}  // namespace
}  // namespace ostrany
