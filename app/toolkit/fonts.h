// The fonts of the interface, found through fontconfig: DejaVu Sans for text, DejaVu Sans Mono
// for data, Symbola merged into both for the symbols DejaVu lacks (⏺ 🔍 📅). Other scripts
// are added when text needs them (glyph_fallback.h).
#pragma once

#include <imgui.h>

#include "app/toolkit/gui.h"

namespace ostrany {

inline constexpr float TEXT_FONT_SIZE = 15.0f;
inline constexpr float HEADING_FONT_SIZE = 28.0f;
inline constexpr float SMALL_FONT_SIZE = 12.5f;

// Adds the fonts to `atlas` (which the caller then builds); a family that cannot be found is
// replaced by fontconfig's nearest, and without any font file by ImGui's default font.
Fonts load_fonts(ImFontAtlas& atlas);

}  // namespace ostrany
