/*
 * Checks that the embedded icon decodes and that the loaded fonts have their sizes and the
 * interface's symbols.
 */
#include <gtest/gtest.h>

#include "app/toolkit/fonts.h"
#include "app/toolkit/icon.h"

namespace ostrany {
namespace {

TEST(Icon, EmbeddedPngDecodesTo256By256Rgba) {
    auto icon = decode_icon({ICON_PNG, ICON_PNG_SIZE});
    ASSERT_TRUE(icon.has_value());
    EXPECT_EQ(icon->width, 256);
    EXPECT_EQ(icon->height, 256);
    EXPECT_EQ(icon->rgba.size(), 256u * 256u * 4u);
}

TEST(Icon, UndecodableBytesGiveNoIcon) {
    // Begins with the first four bytes of the PNG signature, but the next four are wrong.
    const uint8_t garbage[] = {0x89, 'P', 'N', 'G', 0, 1, 2, 3};
    EXPECT_FALSE(decode_icon(garbage).has_value());
    EXPECT_FALSE(decode_icon({}).has_value());
}

// The symbols of the interface must draw, not fall back to "?".
TEST(Fonts, TextAndMonospaceFontsHoldTheInterfaceSymbols) {
    ImFontAtlas atlas;
    const Fonts fonts = load_fonts(atlas);
    // Glyphs can be looked up only after the atlas is built.
    ASSERT_TRUE(atlas.Build());
    ASSERT_NE(fonts.text, nullptr);
    ASSERT_NE(fonts.mono, nullptr);
    ASSERT_NE(fonts.heading, nullptr);
    EXPECT_EQ(fonts.heading->FontSize, HEADING_FONT_SIZE);
    for (ImFont* font : {fonts.text, fonts.mono}) {
        EXPECT_EQ(font->FontSize, TEXT_FONT_SIZE);
        // Two symbols lie above U+FFFF: a 16-bit ImWchar would cut U+1F50D to U+F50D and look up
        // another character.
        for (ImWchar c : {U'é', U'…', U'·', U'⌘', U'⇧', U'✕', U'▾', U'⏺', U'🔍', U'📅', U'\uFFFD'})
            EXPECT_NE(font->FindGlyphNoFallback(c), nullptr) << "U+" << std::hex << c;
    }
}

}  // namespace
}  // namespace ostrany
