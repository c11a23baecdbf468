/*
 * Converts raw bytes to UTF-8 text, then classifies, trims, escapes and case-folds it. Decoding
 * alternates between two scanners: one skips runs of ASCII, the other checks a single sequence
 * wherever a run stops, so plain text costs little. Input that is not valid UTF-8 becomes
 * replacement characters or is widened as Latin-1, and trimming relies on that, since it decodes
 * characters from both ends. The functions keep no state between calls; the appending ones add to
 * the caller's string and leave what it already holds.
 */
#include "engine/text.h"

#include <emmintrin.h>
#include <utf8proc.h>

#include <algorithm>
#include <cstring>

namespace ostrany {

namespace {

// Length of the valid UTF-8 sequence at `p`, or the length of its maximal invalid subpart
// as a negative number (at least 1 byte).
inline int utf8_sequence(const uint8_t* p, const uint8_t* end) {
    // Reads the first byte unconditionally, so callers must ensure p < end.
    const uint8_t b0 = p[0];
    if (b0 < 0x80)
        return 1;
    int need;
    // Only the second byte has a narrower range, set by the lead byte: E0 and F0 raise the minimum
    // to refuse overlong forms, ED lowers the maximum to refuse surrogates, and F4 lowers it to
    // stop at U+10FFFF.
    uint8_t lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        if (b0 == 0xE0)
            lo = 0xA0;
        if (b0 == 0xED)
            hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        if (b0 == 0xF0)
            lo = 0x90;
        if (b0 == 0xF4)
            hi = 0x8F;
    } else {
        // Stray continuation bytes, the overlong leads C0 and C1, and F5 to FF cannot begin a
        // sequence, so each is one invalid byte by itself.
        return -1;
    }
    // Counts the bytes accepted so far, and the offending byte is not among them: E2 82 41 gives
    // -2, so the 41 is decoded afresh as 'A'. A sequence cut off by the end of input is reported
    // the same way.
    int have = 1;
    for (int i = 0; i < need; ++i) {
        if (p + have >= end)
            return -have;
        const uint8_t b = p[have];
        const uint8_t l = i == 0 ? lo : 0x80, h = i == 0 ? hi : 0xBF;
        if (b < l || b > h)
            return -have;
        ++have;
    }
    return have;
}

// Number of leading bytes below 0x80. The word loop stops at the first group of eight with a high
// bit set; the byte loop then finds the exact place in it, and also handles a tail shorter than
// eight.
inline size_t ascii_run(const uint8_t* p, size_t n) {
    size_t i = 0;
    while (i + 8 <= n) {
        uint64_t word;
        std::memcpy(&word, p + i, 8);
        if (word & 0x8080808080808080ull)
            break;
        i += 8;
    }
    while (i < n && p[i] < 0x80)
        ++i;
    return i;
}

}  // namespace

size_t valid_utf8_prefix(std::span<const uint8_t> bytes) {
    const uint8_t* p = bytes.data();
    const uint8_t* end = p + bytes.size();
    size_t pos = 0;
    while (pos < bytes.size()) {
        pos += ascii_run(p + pos, bytes.size() - pos);
        if (pos >= bytes.size())
            break;
        const int len = utf8_sequence(p + pos, end);
        if (len < 0)
            return pos;
        pos += static_cast<size_t>(len);
    }
    return bytes.size();
}

void append_utf8_lossy(std::string& out, std::span<const uint8_t> bytes) {
    const uint8_t* p = bytes.data();
    const uint8_t* end = p + bytes.size();
    while (p < end) {
        const size_t valid = valid_utf8_prefix({p, static_cast<size_t>(end - p)});
        out.append(reinterpret_cast<const char*>(p), valid);
        p += valid;
        if (p >= end)
            break;
        // The prefix ended before the input did, so this result is negative, and negating it moves
        // p forward by at least one byte.
        const int len = utf8_sequence(p, end);
        out.append("\xEF\xBF\xBD");
        p += -len;
    }
}

std::string decode_utf8_lossy(std::span<const uint8_t> bytes) {
    std::string out;
    out.reserve(bytes.size());
    append_utf8_lossy(out, bytes);
    return out;
}

void append_latin1(std::string& out, std::span<const uint8_t> bytes) {
    size_t i = 0;
    while (i < bytes.size()) {
        const size_t run = ascii_run(bytes.data() + i, bytes.size() - i);
        out.append(reinterpret_cast<const char*>(bytes.data() + i), run);
        i += run;
        if (i >= bytes.size())
            break;
        // Bytes from 0x80 up take two bytes in UTF-8: E9 gives C0|3 = C3, then 80|29 = A9.
        const uint8_t b = bytes[i++];
        out.push_back(static_cast<char>(0xC0 | (b >> 6)));
        out.push_back(static_cast<char>(0x80 | (b & 0x3F)));
    }
}

std::string decode_latin1(std::span<const uint8_t> bytes) {
    std::string out;
    out.reserve(bytes.size());
    append_latin1(out, bytes);
    return out;
}

char32_t next_code_point(std::string_view text, size_t& pos) {
    utf8proc_int32_t cp = 0;
    const auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + pos),
                                    static_cast<utf8proc_ssize_t>(text.size() - pos), &cp);
    // An undecodable byte still advances pos, so a loop over the text cannot stall on it.
    if (n <= 0) {
        ++pos;
        return 0xFFFD;
    }
    pos += static_cast<size_t>(n);
    return static_cast<char32_t>(cp);
}

bool is_unicode_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

namespace {

struct CodePointRange {
    char32_t first;
    char32_t last;
};

constexpr CodePointRange OTHER_ALPHABETIC[] = {
#include "engine/other_alphabetic.inc"
};

// Finds the first range starting after c; only the one before it can contain c. This needs the
// ranges sorted by first and not overlapping; last is inclusive.
bool is_other_alphabetic(char32_t c) {
    const auto* it =
        std::upper_bound(std::begin(OTHER_ALPHABETIC), std::end(OTHER_ALPHABETIC), c,
                         [](char32_t v, const CodePointRange& r) { return v < r.first; });
    return it != std::begin(OTHER_ALPHABETIC) && c <= (it - 1)->last;
}

}  // namespace

bool is_unicode_alphabetic_or_numeric(char32_t c) {
    switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
        case UTF8PROC_CATEGORY_LU:
        case UTF8PROC_CATEGORY_LL:
        case UTF8PROC_CATEGORY_LT:
        case UTF8PROC_CATEGORY_LM:
        case UTF8PROC_CATEGORY_LO:
        case UTF8PROC_CATEGORY_ND:
        case UTF8PROC_CATEGORY_NL:
        case UTF8PROC_CATEGORY_NO:
            return true;
        default:
            return is_other_alphabetic(c);
    }
}

std::string_view trim_unicode_white_space(std::string_view text) {
    // ASCII bytes are told apart without decoding: this runs on every value sampled.
    const auto ascii_space = [](uint8_t b) { return b == ' ' || (b >= 0x09 && b <= 0x0D); };
    size_t start = 0;
    while (start < text.size()) {
        const auto b = static_cast<uint8_t>(text[start]);
        if (b < 0x80) {
            if (!ascii_space(b))
                break;
            ++start;
            continue;
        }
        // Decoding advances a copy, so start stays on the character when it is not white space.
        size_t next = start;
        if (!is_unicode_white_space(next_code_point(text, next)))
            break;
        start = next;
    }
    size_t end = text.size();
    while (end > start) {
        const auto b = static_cast<uint8_t>(text[end - 1]);
        if (b < 0x80) {
            if (!ascii_space(b))
                break;
            --end;
            continue;
        }
        // Step back to the first byte of the last character.
        size_t first = end - 1;
        // Continuation bytes have the form 10xxxxxx. For a trailing E2 80 83 (U+2003) this goes
        // back two bytes to E2, and all three are dropped together. The bound keeps it from
        // entering what was trimmed in front.
        while (first > start && (static_cast<uint8_t>(text[first]) & 0xC0) == 0x80)
            --first;
        size_t probe = first;
        if (!is_unicode_white_space(next_code_point(text, probe)))
            break;
        end = first;
    }
    return text.substr(start, end - start);
}

void append_json_string(std::string& out, std::string_view text) {
    static constexpr char HEX[] = "0123456789abcdef";
    out += '"';
    // Start of the bytes not yet copied. Unescaped stretches are appended whole when an escape
    // interrupts them, and the last one after the loop.
    size_t run = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        // Unsigned, so that UTF-8 bytes from 0x80 up do not compare as below 0x20.
        const auto b = static_cast<uint8_t>(text[i]);
        if (b >= 0x20 && b != '"' && b != '\\')
            continue;
        out.append(text, run, i - run);
        run = i + 1;
        switch (b) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                out += "\\u00";
                out += HEX[b >> 4];
                out += HEX[b & 0xF];
        }
    }
    out.append(text, run, text.size() - run);
    out += '"';
}

void ascii_lowercase_in_place(std::span<uint8_t> bytes) {
    // 16 bytes at a time, shifted so that 'A'..'Z' land on the 26 smallest signed bytes.
    const __m128i shift = _mm_set1_epi8(static_cast<char>(0x80 - 'A'));
    // SSE2 compares bytes as signed only. Adding 0x3F takes 'A' to -128 and 'Z' to -103, both
    // under the limit of -102, while '[' lands on -102 and '@' on 127, so neither matches.
    const __m128i limit = _mm_set1_epi8(static_cast<char>(-128 + 26));
    const __m128i to_lower = _mm_set1_epi8(0x20);
    uint8_t* p = bytes.data();
    const size_t n = bytes.size();
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        const __m128i upper = _mm_cmplt_epi8(_mm_add_epi8(v, shift), limit);
        // The mask is all ones for capitals and zero elsewhere, so 0x20 is added to capitals
        // alone.
        v = _mm_add_epi8(v, _mm_and_si128(upper, to_lower));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p + i), v);
    }
    for (; i < n; ++i)
        p[i] = static_cast<uint8_t>(ascii_lower(static_cast<char>(p[i])));
}

// Folds only A-Z; other bytes, those of accented letters included, must match exactly.
bool ascii_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower(a[i]) != ascii_lower(b[i]))
            return false;
    }
    return true;
}

std::string format_thousands(uint64_t n) {
    const std::string digits = std::to_string(n);
    std::string out;
    out.reserve(digits.size() + digits.size() / 3);
    for (size_t i = 0; i < digits.size(); ++i) {
        const size_t from_right = digits.size() - i;
        // A space goes before a digit when a multiple of three digits remains, itself included: in
        // 1234 that is the 2. The i > 0 test keeps 123 from starting with a space.
        if (i > 0 && from_right % 3 == 0)
            out.push_back(' ');
        out.push_back(digits[i]);
    }
    return out;
}

}  // namespace ostrany
