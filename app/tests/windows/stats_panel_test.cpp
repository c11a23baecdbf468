/*
 * Checks the statistics panel as a user sees it: a small file is opened in a viewer harness,
 * frames are drawn and texts are looked up on the screen. Some tests run a real computation and
 * wait for its job to end. Others put a job fed by a channel in the panel, so that the test
 * decides when each message arrives; a sent message shows its effect after further frames. The
 * last test covers the number formatting alone, without a viewer.
 */
#include "app/windows/stats_panel.h"
#include "app/state/column_stats.h"

#include <gtest/gtest.h>

#include <string>

#include "app/tests/draw_probe.h"
#include "app/tests/viewer_harness.h"

namespace ostrany {
namespace {

constexpr ImU32 BAR_COLOR = IM_COL32(0x5A, 0x96, 0xDC, 0xFF);

struct StatsViewer {
    explicit StatsViewer(std::string_view bytes) {
        open_file(viewer.app, viewer.write("data.csv", bytes));
        // start_column_stats opens no panel while the index is being built, so the fixture waits
        // for the index before a test can start anything.
        viewer.frames_until_indexed();
    }
    std::optional<StatsPanel>& panel() { return viewer.app.document->stats_panel; }
    // Starts the statistics of `column` and waits for them.
    void compute(size_t column) {
        start_column_stats(viewer.app, column);
        // A missing panel also ends the wait, so a start that opened nothing fails in the test's
        // own checks.
        viewer.frames_until([&] { return !panel() || !panel()->job; }, "the statistics");
        viewer.ui.frames(2);
    }
    // Replaces the panel with one for column 0 that has no result yet and whose job reads from the
    // returned sender. The caller keeps its own `cancel` to see whether the panel raised it.
    Sender<StatsEvent> fake_job(CancelFlag cancel = {}) {
        auto [sender, receiver] = make_channel<StatsEvent>();
        panel() = StatsPanel{0, std::nullopt, JobHandle<StatsEvent>{std::move(receiver), cancel}};
        // A structured binding is not moved implicitly on return, hence the explicit move.
        return std::move(sender);
    }
    bool shows(std::string_view text) const { return viewer.ui.find(text) != nullptr; }

    test::ViewerHarness viewer;
};

TEST(StatsPanel, NumericColumnShowsMinMaxAndMean) {
    // The mean is (5.69 + 100 + 199.86 + 100) / 4 = 101.3875, shown rounded as 101.388. 100 occurs
    // twice, so four rows give three distinct values.
    StatsViewer s("name,price\na,5.69\nb,100\nc,199.86\nd,100\n");
    s.compute(1);
    for (const char* text : {"Statistiques : price", "4 lignes analysées", "3 valeurs distinctes",
                             "min : 5.69", "max : 199.86", "moyenne : 101.388",
                             "Valeurs les plus fréquentes :", "100 (2)", "199.86 (1)", "5.69 (1)"})
        EXPECT_TRUE(s.shows(text)) << text;
    const ImRect panel = s.viewer.ui.get("Statistiques : price").rect;
    EXPECT_GT(panel.Min.x, 1000 - 240);  // the side panel on the right
}

TEST(StatsPanel, OneTextValueHidesTheNumbers) {
    // 5.667 would be the mean of the three numbers, 17 / 3; "n/a" makes the whole column count as
    // text, while the frequencies still cover all four rows.
    StatsViewer s("price\n5\n7\nn/a\n5\n");
    s.compute(0);
    EXPECT_TRUE(s.shows("4 lignes analysées"));
    EXPECT_FALSE(s.shows("min : 5"));
    EXPECT_FALSE(s.shows("moyenne : 5.667"));
    EXPECT_TRUE(s.shows("5 (2)"));
    EXPECT_TRUE(s.shows("n/a (1)"));
}

TEST(StatsPanel, MoreDistinctValuesThanTrackedSayAtLeast) {
    std::string bytes = "id\n";
    // 100 values more than the 20000 that are tracked, so the count shown is a lower bound.
    for (int i = 0; i < 20'100; ++i)
        bytes += "v" + std::to_string(i) + "\n";
    StatsViewer s(bytes);
    s.compute(0);
    EXPECT_TRUE(s.shows("20000 valeurs distinctes (au moins)"));
    // The line wraps in the panel at its default width instead of losing its end.
    const ImGuiWindow* panel = ImGui::FindWindowByName("stats_panel");
    ASSERT_NE(panel, nullptr);
    const ImRect text = s.viewer.ui.get("20000 valeurs distinctes (au moins)").rect;
    EXPECT_LE(text.Max.x, panel->InnerClipRect.Max.x);
    EXPECT_GT(text.GetHeight(), ImGui::GetTextLineHeight());
}

TEST(StatsPanel, LongValuesShowTheirFirstLineCutWithAnEllipsis) {
    // Two ways to be cut: 5000 bytes on one line are shown up to 1024, and a quoted field with a
    // line break is shown up to that break. Equal fields are still counted together, hence "two…
    // (2)".
    const std::string long_value(5000, 'x');
    StatsViewer s("v\n" + long_value + "\n\"two\nlines\"\n\"two\nlines\"\n");
    s.compute(0);
    EXPECT_TRUE(s.shows("two… (2)"));
    EXPECT_TRUE(s.shows(long_value.substr(0, 1024) + "… (1)"));
    EXPECT_FALSE(s.shows(long_value + " (1)"));
}

TEST(StatsPanel, BarsAreScaledToTheMostFrequentValue) {
    std::string bytes = "k\n";
    for (const auto& [value, count] : {std::pair{"a", 42}, {"b", 33}, {"c", 32}})
        for (int i = 0; i < count; ++i)
            bytes += std::string(value) + "\n";
    StatsViewer s(bytes);
    s.compute(0);
    // The top count, 42, gets 80 points; 33 gets about 62.9 and 32 about 61.0. These two differ by
    // more than the tolerance below, so the scale is tested and not just the order.
    const struct {
        const char* label;
        float width;
    } bars[] = {{"a (42)", 80.0f}, {"b (33)", 80.0f * 33.0f / 42.0f}, {"c (32)", 80.0f * 32 / 42}};
    for (const auto& bar : bars) {
        SCOPED_TRACE(bar.label);
        const ImRect text = s.viewer.ui.get(bar.label).rect;
        // A bar lies left of its label. The box searched reaches 100 points that way, enough for
        // the widest bar of 80.
        const auto box = test::painted_box(
            ImRect(text.Min.x - 100, text.Min.y - 4, text.Min.x, text.Max.y + 4), BAR_COLOR);
        ASSERT_TRUE(box.has_value());
        // Anti-aliasing draws the opaque part half a point inside each edge.
        EXPECT_NEAR(box->GetWidth(), bar.width, 1.01f);
        EXPECT_NEAR(box->GetHeight(), 14.0f, 1.01f);
    }
}

TEST(StatsPanel, CancelLeadsToNoResult) {
    StatsViewer s("a\n1\n");
    CancelFlag cancel;
    Sender<StatsEvent> sender = s.fake_job(cancel);
    sender.send(StatsEvent{StatsEvent::Progress{1, 2}});
    s.viewer.ui.frames(2);
    EXPECT_TRUE(s.shows("Calcul en cours…"));
    s.viewer.ui.click("✕ Annuler");
    EXPECT_TRUE(cancel.is_cancelled());
    // The button raises the flag and leaves the job in place; the panel lets go of it when the
    // Cancelled message arrives.
    EXPECT_TRUE(s.panel()->job.has_value());
    sender.send(StatsEvent{StatsEvent::Cancelled{}});
    s.viewer.ui.frames(2);
    EXPECT_FALSE(s.panel()->job.has_value());
    EXPECT_TRUE(s.shows("(aucun résultat)"));
}

TEST(StatsPanel, ClosingDuringTheComputationAndStartingAgain) {
    StatsViewer s("a\n1\n");
    CancelFlag cancel;
    Sender<StatsEvent> sender = s.fake_job(cancel);
    s.viewer.ui.frames(2);
    s.viewer.ui.click("✕", 1);  // the tab's close button comes first
    EXPECT_FALSE(s.panel().has_value());
    // Closing removes the panel without raising the flag. The old sender is still alive here, and
    // the new computation must get its own result all the same.
    EXPECT_FALSE(cancel.is_cancelled());
    s.viewer.ui.frame();
    EXPECT_FALSE(s.shows("Calcul en cours…"));
    s.compute(0);
    ASSERT_TRUE(s.panel() && s.panel()->result);
    EXPECT_EQ(s.panel()->result->count, 1u);
}

TEST(StatsPanel, NothingBeforeTheIndexIsReady) {
    test::ViewerHarness viewer;
    open_file(viewer.app, viewer.write("data.csv", "a\n1\n"));
    // No frame has been drawn since the file was opened, so the index is still at work when the
    // statistics are asked for.
    ASSERT_TRUE(std::holds_alternative<IndexState::Indexing>(viewer.app.document->index.value));
    start_column_stats(viewer.app, 0);
    EXPECT_FALSE(viewer.app.document->stats_panel.has_value());
}

TEST(StatsPanel, AColumnNoRowReaches) {
    StatsViewer s("a,b\n1,2\n3,4\n");
    // Column 5 lies past both columns: it has no name, no row counts towards it, and a minimum of
    // nothing must not appear as 0.
    s.compute(5);
    for (const char* text : {"Statistiques : ", "0 lignes analysées", "0 valeurs distinctes",
                             "Valeurs les plus fréquentes :"})
        EXPECT_TRUE(s.shows(text)) << text;
    EXPECT_FALSE(s.shows("min : 0"));
}

TEST(StatsPanel, HeaderRowIsSkippedOnlyInTheTableView) {
    StatsViewer s("x\n1\n");
    // Without a header row, "x" is a value like "1", which makes two rows analysed.
    s.viewer.app.document->view_mode = ViewMode::Logs;
    s.compute(0);
    EXPECT_TRUE(s.shows("2 lignes analysées"));
    EXPECT_TRUE(s.shows("x (1)"));
}

TEST(StatsPanel, AParkedTabsMessagesWaitForItsTab) {
    StatsViewer s("a\n1\n");
    Sender<StatsEvent> sender = s.fake_job();
    park_active_document(s.viewer.app);
    sender.send(StatsEvent{StatsEvent::Done{ColumnStats{}}});
    s.viewer.ui.frames(2);
    // Parking moved the document into the tabs. Two frames passed with the message waiting, and
    // the job is still there; it is read once the click makes the tab active again.
    EXPECT_TRUE(s.viewer.app.tabs[0].stats_panel->job.has_value());
    s.viewer.ui.click("data.csv");
    s.viewer.ui.frame();
    EXPECT_FALSE(s.panel()->job.has_value());
    EXPECT_TRUE(s.panel()->result.has_value());
}

TEST(PlainNumberText, ShortestPlainDecimal) {
    const std::pair<double, const char*> cases[] = {
        {12.0, "12"},
        {5.69, "5.69"},
        {199.86, "199.86"},
        {1e21, "1000000000000000000000"},
        {-0.5, "-0.5"},
        {1e-7, "0.0000001"},
        {0.1 + 0.2, "0.30000000000000004"},
        {-std::numeric_limits<double>::infinity(), "-inf"},
        {std::numeric_limits<double>::quiet_NaN(), "NaN"},
    };
    // Large and small values are written out without an exponent, and 0.1 + 0.2 needs 17 digits to
    // be read back as the same double.
    for (const auto& [value, text] : cases)
        EXPECT_EQ(plain_number_text(value), text);
    const std::string smallest = plain_number_text(std::numeric_limits<double>::denorm_min());
    // The shortest digits for the smallest double are 5e-324, which puts 323 zeros between the
    // point and the 5.
    EXPECT_EQ(smallest, "0." + std::string(323, '0') + "5");
}

}  // namespace
}  // namespace ostrany
