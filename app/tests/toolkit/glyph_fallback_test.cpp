#include "app/toolkit/glyph_fallback.h"

#include <gtest/gtest.h>

#include "app/tests/viewer_harness.h"
#include "engine/text.h"

namespace ostrany {
namespace {

constexpr std::string_view SCRIPTS =
    "中文 日本語のテキスト 한국어 العربية עברית ภาษาไทย हिन्दी Ελληνικά";

std::vector<char32_t> non_ascii(std::string_view text) {
    std::vector<char32_t> out;
    size_t pos = 0;
    while (pos < text.size()) {
        const char32_t c = next_code_point(text, pos);
        if (c >= 0x80)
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
    for (const char32_t c : non_ascii(SCRIPTS))
        ASSERT_EQ(ui.gui.fonts.mono->FindGlyphNoFallback(static_cast<ImWchar>(c)) != nullptr,
                  c < 0x0590)
            << std::hex << static_cast<uint32_t>(c);  // Greek only, before
    ui.set_frame([&] {
        ImGui::Begin("w");
        ImGui::PushFont(ui.gui.fonts.mono);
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
    fallback.add_wanted(*ImGui::GetIO().Fonts, ui.gui.fonts);
    fallback.want(*ui.gui.fonts.text, unassigned);
    EXPECT_FALSE(fallback.has_wanted());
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
    EXPECT_NE(viewer.ui.find("東京"), nullptr);
}

}  // namespace
}  // namespace ostrany
