#include "app/toolkit/glyph_fallback.h"

#include <climits>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "app/toolkit/font_match.h"
#include "engine/text.h"

namespace ostrany {

namespace {

// Below the CJK blocks a script's letters are few and live together: the whole 128-character
// block of a missing letter is added at once, so that a text in Arabic or Thai rebuilds the
// atlas once or twice, not for every new letter. Ideographs and syllables come one by one.
constexpr char32_t BLOCKWISE_BELOW = 0x2E80;
constexpr char32_t BLOCK = 128;

struct Face {
    std::string file;
    int index = 0;
    friend auto operator<=>(const Face&, const Face&) = default;
};

// The system font that fontconfig prefers for `c` among those that have it, with the characters
// of [first, end) it has.
struct Found {
    Face face;
    std::vector<char32_t> characters;
};

std::optional<Found> face_for(FcConfig* config, char32_t c, char32_t first, char32_t end) {
    FcPattern* pattern = FcPatternCreate();
    FcCharSet* wanted = FcCharSetCreate();
    FcCharSetAddChar(wanted, c);
    FcPatternAddCharSet(pattern, FC_CHARSET, wanted);
    FcCharSetDestroy(wanted);
    FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>("sans-serif"));
    FcPatternAddBool(pattern, FC_SCALABLE, FcTrue);
    FcPattern* match = best_match(config, pattern);
    if (match == nullptr)
        return std::nullopt;
    std::optional<Found> found;
    FcCharSet* has = nullptr;
    FcChar8* file = nullptr;
    int index = 0;
    if (FcPatternGetCharSet(match, FC_CHARSET, 0, &has) == FcResultMatch &&
        FcCharSetHasChar(has, c) && FcPatternGetString(match, FC_FILE, 0, &file) == FcResultMatch) {
        FcPatternGetInteger(match, FC_INDEX, 0, &index);
        found = Found{Face{reinterpret_cast<const char*>(file), index}, {}};
        for (char32_t k = first; k < end; ++k) {
            if (FcCharSetHasChar(has, k))
                found->characters.push_back(k);
        }
    }
    FcPatternDestroy(match);
    return found;
}

// A font file's bytes; none when it cannot be read whole or is too large for the atlas.
std::optional<std::vector<char>> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    const std::streamoff size = in.tellg();
    if (!in || size <= 0 || size > INT_MAX)
        return std::nullopt;
    std::vector<char> bytes(static_cast<size_t>(size));
    in.seekg(0);
    if (!in.read(bytes.data(), size))
        return std::nullopt;
    return bytes;
}

// Sorted characters as ImGui's zero-ended list of inclusive ranges.
std::vector<ImWchar> ranges_of(const std::set<char32_t>& characters) {
    std::vector<ImWchar> ranges;
    for (const char32_t c : characters) {
        if (!ranges.empty() && ranges.back() + 1 == c)
            ranges.back() = static_cast<ImWchar>(c);
        else
            ranges.insert(ranges.end(), {static_cast<ImWchar>(c), static_cast<ImWchar>(c)});
    }
    ranges.push_back(0);
    return ranges;
}

}  // namespace

GlyphFallback::~GlyphFallback() {
    if (config_ != nullptr)
        FcConfigDestroy(config_);
}

void GlyphFallback::want(const ImFont& font, std::string_view text) {
    size_t pos = 0;
    while (pos < text.size()) {
        if (static_cast<unsigned char>(text[pos]) < 0x80) {  // the fonts have ASCII
            ++pos;
            continue;
        }
        const char32_t c = next_code_point(text, pos);
        if (c <= IM_UNICODE_CODEPOINT_MAX && !looked_for_.contains(c) &&
            font.FindGlyphNoFallback(static_cast<ImWchar>(c)) == nullptr) {
            wanted_.insert(c);
        }
    }
}

bool GlyphFallback::add_wanted(ImFontAtlas& atlas, const Fonts& fonts) {
    if (wanted_.empty())
        return false;
    if (config_ == nullptr)
        config_ = FcInitLoadConfigAndFonts();
    std::map<Face, std::set<char32_t>> by_face;
    for (const char32_t c : wanted_) {
        if (looked_for_.contains(c))
            continue;
        const char32_t first = c < BLOCKWISE_BELOW ? c - c % BLOCK : c;
        const char32_t end = c < BLOCKWISE_BELOW ? first + BLOCK : c + 1;
        looked_for_.insert(c);
        const auto found = config_ ? face_for(config_, c, first, end) : std::nullopt;
        if (!found)
            continue;
        // Characters of the block that this font lacks may come from another when met.
        for (const char32_t k : found->characters) {
            looked_for_.insert(k);
            by_face[found->face].insert(k);
        }
    }
    wanted_.clear();
    // Sizes first: adding fonts moves the atlas's configurations the fonts point to.
    std::vector<std::pair<ImFont*, float>> sized;
    for (ImFont* target : {fonts.text, fonts.mono, fonts.small}) {
        if (target != nullptr)
            sized.emplace_back(target, target->FontSize);
    }
    bool added = false;
    for (const auto& [face, characters] : by_face) {
        const auto data = read_file(face.file);
        if (!data)
            continue;
        const ImWchar* ranges = ranges_.emplace_back(ranges_of(characters)).data();
        for (const auto& [target, size] : sized) {
            // The atlas frees each font's data: one copy per font.
            void* copy = IM_ALLOC(data->size());
            std::memcpy(copy, data->data(), data->size());
            ImFontConfig config;
            config.MergeMode = true;
            config.DstFont = target;
            config.FontNo = face.index;
            atlas.AddFontFromMemoryTTF(copy, static_cast<int>(data->size()), size, &config, ranges);
            added = true;
        }
    }
    return added && atlas.Build();
}

void want_glyphs(const GuiContext& gui, const ImFont* font, std::string_view text) {
    if (gui.fonts.fallback != nullptr && font != nullptr)
        gui.fonts.fallback->want(*font, text);
}

}  // namespace ostrany
