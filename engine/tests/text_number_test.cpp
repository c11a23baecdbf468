/*
 * Pins down the text and number rules with tables of inputs and expected results: decoding UTF-8
 * and Latin-1, trimming white space, recognising and parsing numbers, classifying characters and
 * folding ASCII case. Most cases sit on an edge, such as a cut sequence, an exponent out of range
 * or a letter outside ASCII. Where two functions must agree, as parse_number and is_number do,
 * both are run on the same input.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "engine/number.h"
#include "engine/text.h"

namespace ostrany {
namespace {

// A view, not a copy, so the text must outlive the span. The length comes from the string_view, so
// NUL bytes inside a std::string are kept.
std::span<const uint8_t> bytes_of(std::string_view s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

TEST(DecodeUtf8, OneReplacementPerMaximalInvalidSubpart) {
    const std::string R = "\xEF\xBF\xBD";
    struct Case {
        std::string in, out;
    };
    // A cut sequence becomes one replacement as far as its bytes were valid, and a byte that can't
    // continue it starts afresh: E2 82 41 gives one replacement and then "A". In F4 90 80 80 the
    // second byte is already out of range, so each of the four bytes is replaced by itself. The
    // case with a NUL needs its explicit length, or the literal would end there.
    const std::vector<Case> cases = {
        {"plain", "plain"},
        {"\xC3\xA9t\xC3\xA9", "été"},
        {"\xFF", R},
        {"a\xC3", "a" + R},  // cut two-byte sequence
        {"\xE2\x82", R},     // cut three-byte sequence: one subpart
        {"\xE2\x82\x41", R + "A"},
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        {"\xF0\x9F\x98", R},
        {"\xED\xA0\x80", R + R + R},          // surrogate: E0..9F range refused at the 2nd byte
        {"\xC0\xAF", R + R},                  // overlong
        {"\xF4\x90\x80\x80", R + R + R + R},  // above U+10FFFF
        {"\x80\x80", R + R},
        {std::string("a\0b", 3), std::string("a\0b", 3)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(decode_utf8_lossy(bytes_of(c.in)), c.out) << c.in;
}

TEST(DecodeLatin1, EveryByteIsItsCodePoint) {
    // The literal is split because a hex escape takes in every hex digit after it, and "a" is one.
    EXPECT_EQ(decode_latin1(bytes_of("\xE9\x80\xFF"
                                     "a")),
              "é\xC2\x80ÿa");
}

TEST(TrimWhiteSpace, UnicodeWhiteSpace) {
    EXPECT_EQ(trim_unicode_white_space(" \t12\xC2\xA0"), "12");
    // U+3000 and U+202F go from the ends, while the space between x and y stays.
    EXPECT_EQ(trim_unicode_white_space("\xE3\x80\x80x y\xE2\x80\xAF"), "x y");
    EXPECT_EQ(trim_unicode_white_space("   "), "");
    EXPECT_EQ(trim_unicode_white_space("é"), "é");
    EXPECT_EQ(trim_unicode_white_space("\x0B a \r\n"), "a");
    EXPECT_EQ(trim_unicode_white_space(" \xC2\x85x\xC2\x85 \xC2\xA0"), "x");
    // U+0085 is white space only as the pair C2 85. A lone 85 is no valid UTF-8 and must not be
    // taken for it, nor may the cut E2 at the end be trimmed.
    EXPECT_EQ(trim_unicode_white_space(" \x85x\xE2"), "\x85x\xE2");  // invalid bytes stay
}

TEST(NumberRule, AcceptedAndRefused) {
    struct Case {
        const char* text;
        std::optional<double> value;
    };
    const double inf = std::numeric_limits<double>::infinity();
    // Results beyond the range of a double are accepted, as infinity when too large and 0 when too
    // small. The size of the exponent alone doesn't decide: 0.000e999999999999 is still 0. White
    // space is allowed around a number but not inside, and grouping marks, hex and digits outside
    // ASCII are refused.
    const std::vector<Case> cases = {
        {"5", 5},
        {"5.", 5},
        {".5", 0.5},
        {"5.25", 5.25},
        {"-3", -3},
        {"+3", 3},
        {" 42 ", 42},
        {"\xC2\xA0"
         "7\t",
         7},
        {"1e3", 1000},
        {"1E+3", 1000},
        {"2.5e-1", 0.25},
        {"inf", inf},
        {"-Infinity", -inf},
        {"INF", inf},
        {"1e400", inf},
        {"-1e400", -inf},
        {"1e-400", 0},
        {"0.000e999999999999", 0},
        {"0.000e-999999999999", 0},
        {"1000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
         "0000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
         "0000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
         "0000000000000000000000000000000000000000000000000000000000000000000000000000000000000",
         inf},  // 340 digits, no exponent
        {"0.0000000000000000000000000000000000000000000000000000000000000000000000000000000000"
         "000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
         "000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
         "000000000000000000000000000000000000000000000000000000000000000000000000000000000001",
         0},
        {"-00012e-400", 0},
        {"00012e400", inf},
        {"007", 7},
        {".", std::nullopt},
        {"", std::nullopt},
        {"  ", std::nullopt},
        {"1,5", std::nullopt},
        {"1 000", std::nullopt},
        {"0x10", std::nullopt},
        {"--1", std::nullopt},
        {"+-1", std::nullopt},
        {"1e", std::nullopt},
        {"1e+", std::nullopt},
        {"e5", std::nullopt},
        {"1.2.3", std::nullopt},
        {"infinit", std::nullopt},
        {"nan1", std::nullopt},
        {"1_000", std::nullopt},
        {"١", std::nullopt},
    };
    for (const auto& c : cases) {
        auto v = parse_number(c.text);
        // An ASSERT, because the comparison below reads both optionals.
        ASSERT_EQ(v.has_value(), c.value.has_value()) << c.text;
        EXPECT_EQ(is_number(c.text), c.value.has_value()) << c.text;
        if (v) {
            // Negative zero equals zero here, so the row "-00012e-400" says nothing about the sign
            // of the result.
            EXPECT_EQ(*v, *c.value) << c.text;
        }
    }
    // Kept out of the table because NaN never equals itself, so the comparison there would fail. A
    // sign and mixed case are accepted.
    auto nan = parse_number("-NaN");
    ASSERT_TRUE(nan.has_value());
    EXPECT_TRUE(std::isnan(*nan));
    EXPECT_TRUE(is_number("-NaN"));
}

TEST(UnicodeClasses, AlphabeticOrNumeric) {
    struct Case {
        char32_t c;
        bool expected;
    };
    // U+0947 and U+0301 are both nonspacing marks, yet only the first counts, so the general
    // category isn't enough to decide.
    const std::vector<Case> cases = {
        {U'a', true},       {U'É', true},  {U'٣', true},  // Arabic-Indic digit (Nd)
        {U'Ⅻ', true},       {U'½', true},                 // letter number, other number
        {U'\u093E', true},                                // Devanagari vowel sign AA (Mc)
        {U'\u0947', true},                                // Devanagari vowel sign E (Mn)
        {U'Ⓐ', true},                                     // circled letter (So)
        {U'\u0301', false},                               // combining acute: a mark only
        {U'-', false},      {U' ', false}, {U'€', false}, {U'.', false},
    };
    for (const auto& c : cases) {
        // The cast makes a failure print the code point as a number.
        EXPECT_EQ(is_unicode_alphabetic_or_numeric(c.c), c.expected) << static_cast<uint32_t>(c.c);
    }
}

TEST(AsciiFolding, OnlyAsciiLetters) {
    EXPECT_TRUE(ascii_iequals("ÉtéABC", "ÉtéabC"));
    // The two letters are C3 89 and C3 A9 in UTF-8. They differ by 0x20, just like ASCII cases, so
    // folding bytes without checking for A to Z would wrongly match them.
    EXPECT_FALSE(ascii_iequals("É", "é"));
    std::string s = "MiXeD É";
    ascii_lowercase_in_place(s);
    EXPECT_EQ(s, "mixed É");
    // Every byte value, long enough for the 16-byte steps and their tail.
    std::string all;
    // 263 bytes make sixteen full steps of 16 and a tail of 7, with the values starting again at 0
    // after 255.
    for (int b = 0; b < 256 + 7; ++b)
        all.push_back(static_cast<char>(b % 256));
    std::string folded = all;
    ascii_lowercase_in_place(folded);
    // The one-byte ascii_lower serves as the reference for the in-place version.
    for (size_t i = 0; i < all.size(); ++i)
        EXPECT_EQ(folded[i], ascii_lower(all[i])) << i;
}

}  // namespace
}  // namespace ostrany
