// Text helpers shared by the engine: decoding bytes, Unicode white space, ASCII case folding.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace ostrany {

inline std::string_view as_chars(std::span<const uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}
inline std::span<const uint8_t> as_bytes(std::string_view text) {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// UTF-8 decoding: valid text is copied as is; every maximal invalid subpart becomes one U+FFFD.
void append_utf8_lossy(std::string& out, std::span<const uint8_t> bytes);
std::string decode_utf8_lossy(std::span<const uint8_t> bytes);

// Every byte is the character of the same code point (0x80-0x9F are C1 controls).
void append_latin1(std::string& out, std::span<const uint8_t> bytes);
std::string decode_latin1(std::span<const uint8_t> bytes);

// Latin-1 or UTF-8, as a document's flag says.
inline void append_decoded(std::string& out, std::span<const uint8_t> bytes, bool latin1) {
    latin1 ? append_latin1(out, bytes) : append_utf8_lossy(out, bytes);
}
inline std::string decode_text(std::span<const uint8_t> bytes, bool latin1) {
    std::string out;
    append_decoded(out, bytes, latin1);
    return out;
}

// Length of the valid UTF-8 prefix of `bytes`.
size_t valid_utf8_prefix(std::span<const uint8_t> bytes);

// Decodes one UTF-8 character of valid text at `pos`, advancing it.
char32_t next_code_point(std::string_view text, size_t& pos);

// Unicode White_Space property.
bool is_unicode_white_space(char32_t c);
// Unicode Alphabetic (letters, letter numbers and the other alphabetic marks) or numeric
// (a number general category).
bool is_unicode_alphabetic_or_numeric(char32_t c);

// `text` without leading and trailing Unicode white space (text must be valid UTF-8).
std::string_view trim_unicode_white_space(std::string_view text);

// `text` as a JSON string: quotes and backslashes escaped, \b \f \n \r \t, other control
// characters as \u00xx, everything else (DEL and UTF-8 included) as it is.
void append_json_string(std::string& out, std::string_view text);

inline char ascii_lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
}
// 'A'-'Z' to 'a'-'z' in place; no other byte changes.
void ascii_lowercase_in_place(std::span<uint8_t> bytes);
inline void ascii_lowercase_in_place(std::string& text) {
    ascii_lowercase_in_place(std::span(reinterpret_cast<uint8_t*>(text.data()), text.size()));
}
inline std::string ascii_lowercase(std::string_view text) {
    std::string lower(text);
    ascii_lowercase_in_place(lower);
    return lower;
}
bool ascii_iequals(std::string_view a, std::string_view b);

// 1234567 -> "1 234 567".
std::string format_thousands(uint64_t n);

}  // namespace ostrany
