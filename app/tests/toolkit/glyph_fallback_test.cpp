/*
 * Checks that characters beyond ASCII become drawable once the interface has asked for them. Each
 * test attaches a GlyphFallback to the program's fonts, then asks for text directly or draws it
 * through a window, table, log or panel. UiHarness::frame() calls add_wanted after Render, so a
 * glyph wanted in one frame exists only when that frame has ended. The lookups use
 * FindGlyphNoFallback, because the ordinary lookup returns the replacement glyph and would hide a
 * gap. The machine's fonts must cover the scripts used here.
 */
#include "app/toolkit/glyph_fallback.h"

#include <gtest/gtest.h>

#include "app/tests/viewer_harness.h"
#include "app/windows/sql_window.h"
#include "engine/text.h"

namespace ostrany {
namespace {

constexpr std::string_view SCRIPTS =
    "中文 日本語のテキスト 한국어 العربية עברית ภาษาไทย हिन्दी Ελληνικά";

// Keeps the order of the text and its duplicates, so the size of the result counts occurrences,
// not distinct characters.
std::vector<char32_t> non_ascii(std::string_view text) {
    std::vector<char32_t> out;
    size_t pos = 0;
    while (pos < text.size()) {
        // next_code_point moves pos past the character it decodes; the loop has no other step.
        const char32_t c = next_code_point(text, pos);
        if (c >= 0x80)
            out.push_back(c);
    }
    return out;
}

// Which characters of `text` beyond ASCII `font` lacks.
std::vector<char32_t> missing(const ImFont& font, std::string_view text) {
    std::vector<char32_t> out;
    for (const char32_t c : non_ascii(text)) {
        if (font.FindGlyphNoFallback(static_cast<ImWchar>(c)) == nullptr)
            out.push_back(c);
    }
    return out;
}

// Text of several scripts drawn once: its glyphs come from the system's fonts from the next
// frame on, in every font that draws file text.
TEST(GlyphFallback, CharactersMetInAFrameAreAddedFromTheSystemFonts) {
    test::UiHarness ui;
    GlyphFallback fallback;
    ui.use_program_fonts(fallback);
    // The Hebrew block starts at U+0590 and the Greek letters lie below it, so the comparison
    // expects a glyph for Greek alone. Without this check the test could pass on fonts that
    // already held everything.
    for (const char32_t c : non_ascii(SCRIPTS))
        ASSERT_EQ(ui.gui.fonts.mono->FindGlyphNoFallback(static_cast<ImWchar>(c)) != nullptr,
                  c < 0x0590)
            << std::hex << static_cast<uint32_t>(c);  // Greek only, before
    ui.set_frame([&] {
        ImGui::Begin("w");
        ImGui::PushFont(ui.gui.fonts.mono);
        // Asked for with the mono font only, yet the loop after the frame expects the glyphs in
        // text and small as well.
        want_glyphs(ui.gui, ImGui::GetFont(), SCRIPTS);
        ImGui::TextUnformatted(SCRIPTS.data(), SCRIPTS.data() + SCRIPTS.size());
        ImGui::PopFont();
        ImGui::End();
    });
    ui.frame();
    for (const ImFont* font : {ui.gui.fonts.text, ui.gui.fonts.mono, ui.gui.fonts.small}) {
        for (const char32_t c : non_ascii(SCRIPTS)) {
            EXPECT_NE(font->FindGlyphNoFallback(static_cast<ImWchar>(c)), nullptr)
                << std::hex << static_cast<uint32_t>(c);
        }
    }
    // Met again: nothing more to add, the atlas is not built again.
    const int configs = ImGui::GetIO().Fonts->ConfigData.Size;
    // ConfigData has one entry per font source added to the atlas, so an unchanged size shows that
    // nothing was merged again.
    ui.frames(2);
    EXPECT_FALSE(fallback.has_wanted());
    EXPECT_EQ(ImGui::GetIO().Fonts->ConfigData.Size, configs);
}

// A character that no font has is looked for once, not in every frame.
TEST(GlyphFallback, ACharacterNoFontHasIsLookedForOnce) {
    test::UiHarness ui;
    GlyphFallback fallback;
    ui.use_program_fonts(fallback);
    const std::string unassigned = "\xF3\xBF\xBF\xBD";  // U+FFFFD, private use, plane 15
    fallback.want(*ui.gui.fonts.text, unassigned);
    EXPECT_TRUE(fallback.has_wanted());
    // No frame runs in this test, so add_wanted is called by hand, as UiHarness::frame() would do
    // after Render.
    fallback.add_wanted(*ImGui::GetIO().Fonts, ui.gui.fonts);
    // The font still lacks the character, but the failed search is remembered and the request is
    // dropped.
    fallback.want(*ui.gui.fonts.text, unassigned);
    EXPECT_FALSE(fallback.has_wanted());
    // é is beyond ASCII but already in the text font, so it is not wanted either.
    fallback.want(*ui.gui.fonts.text, "plain ASCII, and é");
    EXPECT_FALSE(fallback.has_wanted());
}

// The table's cells and headers ask for what they draw.
TEST(GlyphFallback, TableCellsAskForTheirCharacters) {
    test::ViewerHarness viewer;
    GlyphFallback fallback;
    viewer.ui.use_program_fonts(fallback);
    open_file(viewer.app, viewer.write("scripts.csv", "名前,値\n東京,한국\nשלום,مرحبا\n"));
    viewer.frames_until_indexed();
    viewer.ui.frames(3);
    for (const char32_t c : non_ascii("名前値東京한국שלוםمرحبا")) {
        EXPECT_NE(viewer.ui.gui.fonts.mono->FindGlyphNoFallback(static_cast<ImWchar>(c)), nullptr)
            << std::hex << static_cast<uint32_t>(c);
    }
    // find() sees only the items of the last frame, so the cell was still being drawn then.
    EXPECT_NE(viewer.ui.find("東京"), nullptr);
}

TEST(GlyphFallback, LogMessagesAskForTheirCharacters) {
    test::ViewerHarness viewer;
    GlyphFallback fallback;
    viewer.ui.use_program_fonts(fallback);
    open_file(viewer.app, viewer.write("app.log", "2024-01-01 10:00:00 INFO 東京 한국어 שלום\n"));
    viewer.frames_until_indexed();
    // In another view the text would be drawn by other code, and the check on the glyphs would say
    // nothing about log messages.
    ASSERT_EQ(viewer.app.document->view_mode, ViewMode::Logs);
    viewer.ui.frames(3);
    // Comparing with an empty vector, rather than testing empty(), makes a failure print the
    // missing code points.
    EXPECT_EQ(missing(*viewer.ui.gui.fonts.mono, "東京 한국어 שלום"), std::vector<char32_t>{});
}

TEST(GlyphFallback, SqlResultHeadersAndCellsAskForTheirCharacters) {
    test::UiHarness ui;
    GlyphFallback fallback;
    ui.use_program_fonts(fallback);
    const SqlResult result{{"名前", "値"}, {{"東京", "한국"}, {"שלום", ""}}, false, ""};
    ui.set_frame([&] {
        ImGui::SetNextWindowSize(ImVec2(400, 300));
        ImGui::Begin("w");
        sql_result_grid(ui.gui, result, 0);
        ImGui::End();
    });
    ui.frames(3);
    EXPECT_EQ(missing(*ui.gui.fonts.mono, "名前値東京한국שלום"), std::vector<char32_t>{});
}

TEST(GlyphFallback, FrequentValuesAskForTheirCharacters) {
    test::ViewerHarness viewer;
    GlyphFallback fallback;
    viewer.ui.use_program_fonts(fallback);
    open_file(viewer.app, viewer.write("data.csv", "a\n1\n"));
    viewer.frames_until_indexed();
    // The file holds only ASCII, so the values put into the panel by hand are the only source of
    // these characters.
    ColumnStats stats;
    stats.top_values = {{"مرحبا", 2}, {"ภาษาไทย", 1}};
    viewer.app.document->stats_panel = StatsPanel{0, stats, std::nullopt};
    viewer.ui.frames(3);
    EXPECT_EQ(missing(*viewer.ui.gui.fonts.text, "مرحباภาษาไทย"), std::vector<char32_t>{});
}

// Only the lines the value viewer shows ask: a line far below the view does not.
TEST(GlyphFallback, ValueViewerAsksForTheLinesItShows) {
    test::ViewerHarness viewer;
    GlyphFallback fallback;
    viewer.ui.use_program_fonts(fallback);
    // Two thousand lines separate the two texts, far more than the harness's display of 640 pixels
    // can show, so the last line stays out of view.
    std::string value = "東京 한국어\n";
    for (int i = 0; i < 2000; ++i)
        value += "x\n";
    value += "ภาษาไทย";
    viewer.app.value_viewer = ShownValue(value);
    viewer.ui.frames(4);
    ASSERT_NE(viewer.ui.find("Fermer"), nullptr);
    EXPECT_EQ(missing(*viewer.ui.gui.fonts.mono, "東京 한국어"), std::vector<char32_t>{});
    // All seven code points are still missing; one vowel sign occurs twice and is counted twice.
    EXPECT_EQ(missing(*viewer.ui.gui.fonts.mono, "ภาษาไทย").size(), 7);
}

}  // namespace
}  // namespace ostrany
