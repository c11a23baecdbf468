// fontconfig's choice of a font, shared by the interface fonts and the glyph fallback.
#pragma once

#include <fontconfig/fontconfig.h>

namespace ostrany {

// The system font fontconfig prefers for `pattern` once its defaults are filled in, or null.
// Takes `pattern`; the caller destroys the match.
inline FcPattern* best_match(FcConfig* config, FcPattern* pattern) {
    FcConfigSubstitute(config, pattern, FcMatchPattern);
    FcDefaultSubstitute(pattern);
    FcResult result = FcResultNoMatch;
    FcPattern* match = FcFontMatch(config, pattern, &result);
    FcPatternDestroy(pattern);
    return match;
}

}  // namespace ostrany
