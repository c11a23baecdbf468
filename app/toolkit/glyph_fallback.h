// Characters that the interface fonts lack, drawn with a system font that has them, chosen by
// fontconfig. While a frame is drawn, text from files notes the characters it needs; between
// frames those glyphs are merged into the fonts and the atlas is built again. Nothing is looked
// up at start-up: a file of Latin text costs nothing.
#pragma once

#include <fontconfig/fontconfig.h>
#include <imgui.h>

#include <deque>
#include <set>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "app/toolkit/gui.h"

namespace ostrany {

class GlyphFallback {
  public:
    GlyphFallback() = default;
    ~GlyphFallback();
    GlyphFallback(const GlyphFallback&) = delete;
    GlyphFallback& operator=(const GlyphFallback&) = delete;

    // Notes the characters of `text` (UTF-8) that `font` cannot draw and that were not looked
    // for already.
    void want(const ImFont& font, std::string_view text);
    bool has_wanted() const { return !wanted_.empty(); }
    // Between frames, the atlas unlocked: merges the glyphs of the wanted characters that a
    // system font has into the text, monospace and small fonts and builds the atlas again.
    // True when it was rebuilt: its texture must then be uploaded again.
    bool add_wanted(ImFontAtlas& atlas, const Fonts& fonts);

  private:
    FcConfig* config_ = nullptr;
    std::set<char32_t> wanted_;
    std::unordered_set<char32_t> looked_for_;
    std::deque<std::vector<ImWchar>> ranges_;  // the atlas keeps pointers to them
};

// gui.fonts.fallback->want(font, text) when the shell set a fallback up; `font` is the one the
// text is drawn with.
void want_glyphs(const GuiContext& gui, const ImFont* font, std::string_view text);

}  // namespace ostrany
