#include "app/toolkit/fonts.h"

#include <fontconfig/fontconfig.h>

#include <optional>
#include <string>

#include "app/toolkit/font_match.h"

namespace ostrany {

namespace {

// Scripts and symbols drawn with the text fonts from the start; others in a file come from the
// system's fonts when met (glyph_fallback.h). The ranges must outlive the atlas build.
const ImWchar TEXT_RANGES[] = {
    0x0020,  0x052F,   // Latin, IPA, combining marks, Greek, Cyrillic
    0x1E00,  0x1EFF,   // Latin extended additional
    0x2000,  0x27BF,   // punctuation, currencies, arrows, maths, technical, shapes, dingbats
    0xFFFD,  0xFFFD,   // replacement character
    0x1F300, 0x1F5FF,  // pictographs (🔍 📅)
    0,
};
const ImWchar SYMBOL_RANGES[] = {
    0x2000, 0x27BF, 0x1F300, 0x1F5FF, 0,
};
const ImWchar HEADING_RANGES[] = {0x0020, 0x007E, 0};

// The file of `family`, or of fontconfig's substitute when `exact` is false.
std::optional<std::string> find_font_file(FcConfig* config, const char* family, bool exact) {
    FcPattern* pattern = FcNameParse(reinterpret_cast<const FcChar8*>(family));
    if (pattern == nullptr)
        return std::nullopt;
    FcPattern* match = best_match(config, pattern);
    if (match == nullptr)
        return std::nullopt;
    std::optional<std::string> file;
    FcChar8* path = nullptr;
    FcChar8* matched_family = nullptr;
    if (FcPatternGetString(match, FC_FILE, 0, &path) == FcResultMatch &&
        FcPatternGetString(match, FC_FAMILY, 0, &matched_family) == FcResultMatch) {
        const bool same = std::string(reinterpret_cast<const char*>(matched_family)) == family;
        if (same || !exact)
            file = reinterpret_cast<const char*>(path);
    }
    FcPatternDestroy(match);
    return file;
}

ImFont* add_font(ImFontAtlas& atlas, const std::optional<std::string>& file, float size,
                 const ImWchar* ranges, const std::optional<std::string>& symbols) {
    if (!file)
        return nullptr;
    ImFont* font = atlas.AddFontFromFileTTF(file->c_str(), size, nullptr, ranges);
    if (font != nullptr && symbols) {
        ImFontConfig merge;
        merge.MergeMode = true;
        atlas.AddFontFromFileTTF(symbols->c_str(), size, &merge, SYMBOL_RANGES);
    }
    return font;
}

}  // namespace

Fonts load_fonts(ImFontAtlas& atlas) {
    FcConfig* config = FcInitLoadConfigAndFonts();
    const auto sans = find_font_file(config, "DejaVu Sans", false);
    const auto mono = find_font_file(config, "DejaVu Sans Mono", false);
    const auto symbols = find_font_file(config, "Symbola", true);
    if (config != nullptr)
        FcConfigDestroy(config);

    Fonts fonts;
    fonts.text = add_font(atlas, sans, TEXT_FONT_SIZE, TEXT_RANGES, symbols);
    if (fonts.text == nullptr)
        fonts.text = atlas.AddFontDefault();
    fonts.mono = add_font(atlas, mono, TEXT_FONT_SIZE, TEXT_RANGES, symbols);
    fonts.heading = add_font(atlas, sans, HEADING_FONT_SIZE, HEADING_RANGES, std::nullopt);
    fonts.small = add_font(atlas, sans, SMALL_FONT_SIZE, TEXT_RANGES, symbols);
    return fonts;
}

}  // namespace ostrany
