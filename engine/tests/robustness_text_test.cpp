// Adversarial input against plain references: UTF-8 decoding, white space and the number rule.
#include "engine/tests/robustness_util.h"

namespace ostrany {
namespace {

using namespace robustness;

TEST(Robustness, Utf8DecodingFollowsTheMaximalSubpartRule) {
    // The seed is fixed, so each run draws the same inputs and a failure can be repeated.
    Fuzz fuzz(1);
    const auto check = [](const std::string& bytes) {
        const auto reference = reference_utf8(bytes);
        EXPECT_EQ(decode_utf8_lossy(as_bytes(bytes)), reference.text)
            << testing::PrintToString(bytes);
        EXPECT_EQ(valid_utf8_prefix(as_bytes(bytes)), reference.valid_prefix);
        // Starting from "x" shows that the call adds to the string and keeps what it already held.
        std::string appended = "x";
        append_utf8_lossy(appended, as_bytes(bytes));
        EXPECT_EQ(appended, "x" + reference.text);
        EXPECT_EQ(decode_latin1(as_bytes(bytes)), reference_latin1(bytes));
        // The decoded text must itself be valid UTF-8, so a second pass finds nothing to replace.
        EXPECT_EQ(reference_utf8(reference.text).invalid_parts, 0u);
    };
    // Every one- and two-byte sequence, then random runs of pieces and bytes.
    for (int a = 0; a < 256; ++a) {
        // The braces build a string from two characters, so a NUL byte counts as content and does
        // not end it.
        for (int b = 0; b < 256; ++b)
            check({static_cast<char>(a), static_cast<char>(b)});
    }
    for (int i = 0; i < 10'000; ++i)
        check(fuzz.bytes(12));
}

TEST(Robustness, WhiteSpaceTrimmingOnAnyText) {
    Fuzz fuzz(2);
    for (int i = 0; i < 10'000; ++i) {
        // The bytes are repaired first because reference_trim walks characters by their lead
        // bytes.
        const std::string text = valid_text(fuzz.bytes(10));
        EXPECT_EQ(trim_unicode_white_space(text), reference_trim(text));
    }
}

TEST(Robustness, NumberRuleAndNearestDouble) {
    Fuzz fuzz(3);
    for (int i = 0; i < 10'000; ++i) {
        const std::string text = number_like(fuzz);
        EXPECT_TRUE(same_double(parse_number(text), reference_number(text)))
            << testing::PrintToString(text);
    }
}

}  // namespace
}  // namespace ostrany
