// Adversarial input for every parser and reader of the engine, and every job run on random
// binary files: NUL bytes, 0xFF, lone carriage returns, unbalanced quotes, invalid UTF-8 of every
// kind, deep JSON, huge numbers, long lines, files that shrink or are replaced under the jobs.
// Each result is checked against a plain reference written from the rules, not from the code.
#include <gtest/gtest.h>
#include <unistd.h>
#include <array>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <numeric>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/dialect.h"
#include "engine/export.h"
#include "engine/indexer.h"
#include "engine/log_json.h"
#include "engine/logs.h"
#include "engine/number.h"
#include "engine/query.h"
#include "engine/rows.h"
#include "engine/sort.h"
#include "engine/stats.h"
#include "engine/tests/row_list_util.h"
#include "engine/tests/test_util.h"
#include "engine/text.h"
#include "engine/watch.h"

namespace ostrany {
namespace {

using test::indexed_file;
using test::IndexedFile;
using test::reference_index;
using test::TempDir;
using Rows = std::vector<uint64_t>;
using Fields = std::vector<std::string>;
using Json = nlohmann::json;

// ---- Random adversarial bytes ----

// Pieces that parsers trip on, drawn more often than plain bytes.
const std::vector<std::string>& nasty_pieces() {
    // The NUL piece needs the (count, char) constructor, because a string made from the literal
    // "\0" is empty. Pieces can also join into something valid: "\xC2" followed by "\x80" is the
    // character U+0080, so broken and whole characters mix in the output.
    static const std::vector<std::string> pieces = {
        "\"", "\"\"", ",", ";", "\t", "|", "\n", "\r", "\r\n", std::string(1, '\0'),
        // Invalid UTF-8 of every kind: stray continuation bytes, overlong forms, surrogates,
        // code points past U+10FFFF, lead bytes that never lead, characters cut short.
        "\xFF", "\xFE", "\x80", "\xBF", "\xC0\xAF", "\xC1\xBF", "\xC2", "\xC3", "\xE0\x80\x80",
        "\xE0\xA0", "\xE2\x82", "\xED\xA0\x80", "\xF0\x80\x80\x80", "\xF0\x9F", "\xF4\x90\x80\x80",
        "\xF5\x80\x80\x80", "\xF8\x88\x80\x80\x80",
        // Valid characters around the edges of the ranges, a byte-order mark, white space.
        "\xC3\xA9", "\xC3\x89", "\xE2\x82\xAC", "\xED\x9F\xBF", "\xEF\xBB\xBF", "\xEF\xBF\xBD",
        "\xF0\x9F\x98\x80", "\xF4\x8F\xBF\xBF", " ", "  ", "\xC2\xA0", "\xC2\x85", "\xE3\x80\x80",
        "\xE2\x80\xA8", "\x0B", "\x0C",
        // Numbers, formulas, JSON, levels and timestamps.
        "=", "-", "+", "@", "'", ".", "e", "E", "nan", "Inf", "-inf", "1e308", "1e-400", "-0",
        "0.5", "12", "007", "{", "}", "[", "]", ":", "\\", "\\u00", "\\uD800", "true", "null",
        "level=", "ts=", "ERROR", "err", "info", "WARNING", "_", "Trace", "2024-03-01", "T", "t",
        "12:00:00", "Z", "+02:00", ".123456789", "a", "b", "x", "0", "9"};
    return pieces;
}

// A seeded source of random choices. The engine's output is fixed by the C++ standard, and plain
// modulo is used instead of a library distribution, whose results differ between implementations.
// A sequence thus depends on the seed and on the draws made before, so an extra draw anywhere
// changes the inputs that follow it in the same test.
class Fuzz {
  public:
    explicit Fuzz(uint64_t seed) : rng_(seed) {}

    // Gives a value from 0 to n - 1, and 0 for n == 0, which avoids a division by zero when a
    // caller passes an empty size. The bias of the modulo is negligible for the small ranges used
    // here.
    uint64_t below(uint64_t n) { return n == 0 ? 0 : rng_() % n; }
    // Takes one draw whatever the answer: 0 percent is never true, 100 percent is true each time.
    bool chance(uint64_t percent) { return below(100) < percent; }
    template <class T>
    const T& pick(const std::vector<T>& items) {
        // The list must not be empty: below(0) gives 0, and items[0] would then read past the end.
        return items[below(items.size())];
    }

    std::string piece() {
        // Three of the five cases take a nasty piece, so about 60 percent are nasty, 20 percent
        // are one byte of any value and 20 percent one ordinary character.
        switch (below(5)) {
            case 0:
            case 1:
            case 2:
                return pick(nasty_pieces());
            case 3:
                return std::string(1, static_cast<char>(below(256)));
            default:
                return std::string(1, "abcXYZ019 "[below(10)]);
        }
    }

    // Up to `max_pieces` pieces.
    std::string bytes(size_t max_pieces) {
        // The limit counts pieces, not bytes. The longest piece has 10 bytes, so bytes(16) gives
        // between 0 and 160 bytes, and callers must accept an empty result.
        std::string out;
        const uint64_t n = below(max_pieces + 1);
        for (uint64_t i = 0; i < n; ++i)
            out += piece();
        return out;
    }

  private:
    std::mt19937_64 rng_;
};

// ---- Reference UTF-8 ----

constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";

// Whether `have` of `len` bytes, holding the payload bits `bits`, can still become a valid
// character: their completions span one interval of code points.
bool can_complete(uint32_t bits, size_t have, size_t len) {
    // Smallest and largest code point for each encoded length; `len` must be 2, 3 or 4. The lower
    // bounds exclude overlong forms and the upper bound of four bytes excludes values past
    // U+10FFFF.
    static constexpr uint32_t FIRST[] = {0, 0, 0x80, 0x800, 0x10000};
    static constexpr uint32_t LAST[] = {0, 0, 0x7FF, 0xFFFF, 0x10FFFF};
    // Each byte still to come adds six bits, so the completions run from `bits` followed by zeros
    // to `bits` followed by ones. For E0 80 that is 0 to 0x3F, below 0x800, so it is refused; E0
    // A0 gives 0x800 to 0x83F and passes.
    const size_t missing = 6 * (len - have);
    const uint32_t lo = std::max(bits << missing, FIRST[len]);
    const uint32_t hi = std::min((bits << missing) | ((1u << missing) - 1), LAST[len]);
    // An interval is refused as surrogates when it lies wholly inside D800 to DFFF. The lead byte
    // ED alone spans D000 to DFFF and may go on, while ED A0 spans D800 to D83F and may not.
    return lo <= hi && !(lo >= 0xD800 && hi <= 0xDFFF);
}

struct Utf8Reference {
    std::string text;  // one U+FFFD per maximal invalid subpart
    // Bytes before the first invalid part, or the full length when nothing is invalid.
    size_t valid_prefix = 0;
    size_t invalid_parts = 0;
    bool last_part_cut = false;  // the last invalid part is a character the end cut short
};

// A maximal invalid subpart is the longest run of bytes that some valid character begins with
// (at least one byte).
Utf8Reference reference_utf8(std::string_view in) {
    Utf8Reference r;
    bool valid_so_far = true;
    size_t i = 0;
    while (i < in.size()) {
        const auto b = static_cast<uint8_t>(in[i]);
        // The length follows from the top bits of the lead byte. Continuation bytes and bytes from
        // F8 up get 0, which marks them as unable to begin a character.
        const size_t len = b < 0x80           ? 1
                           : (b >> 5) == 0x6  ? 2
                           : (b >> 4) == 0xE  ? 3
                           : (b >> 3) == 0x1E ? 4
                                              : 0;
        size_t have = 0;
        if (len == 1) {
            have = 1;
        } else if (len > 1 && can_complete(b & (0x7Fu >> len), 1, len)) {
            uint32_t bits = b & (0x7Fu >> len);
            have = 1;
            // The run grows while the next byte is a continuation byte and some valid character
            // still starts this way. The byte that stops it is not consumed and is judged again as
            // a possible lead: E2 82 followed by 'a' gives one U+FFFD and then 'a'.
            while (have < len && i + have < in.size()) {
                const auto c = static_cast<uint8_t>(in[i + have]);
                const uint32_t next = (bits << 6) | (c & 0x3Fu);
                if ((c & 0xC0) != 0x80 || !can_complete(next, have + 1, len))
                    break;
                bits = next;
                ++have;
            }
        }
        if (len != 0 && have == len) {
            r.text.append(in.substr(i, have));
            i += have;
            continue;
        }
        // Only the first invalid part sets the prefix; later parts must not move it.
        if (valid_so_far)
            r.valid_prefix = i;
        valid_so_far = false;
        ++r.invalid_parts;
        // Overwritten at each invalid part, so the value left describes the last one. "a" E2 82 at
        // the end sets it, as the character could have gone on; a final FF does not, because
        // `have` is 0.
        r.last_part_cut = have > 0 && i + have == in.size();
        r.text += REPLACEMENT;
        // At least one byte is passed, or a byte that can begin nothing would loop forever. E0 80
        // 80 therefore gives three replacement characters, one for each byte.
        i += std::max<size_t>(have, 1);
    }
    if (valid_so_far)
        r.valid_prefix = in.size();
    return r;
}

std::string valid_text(std::string_view bytes) {
    return reference_utf8(bytes).text;
}

// Each byte is taken as the code point of the same number, so no input is invalid. Bytes from 0x80
// up become two: E9 gives C0 | 3 = C3 and 80 | 29 = A9 in hexadecimal, the UTF-8 form of U+00E9.
std::string reference_latin1(std::string_view in) {
    std::string out;
    for (const char c : in) {
        const auto b = static_cast<uint8_t>(c);
        if (b < 0x80) {
            out += c;
        } else {
            out += static_cast<char>(0xC0 | (b >> 6));
            out += static_cast<char>(0x80 | (b & 0x3F));
        }
    }
    return out;
}

std::string reference_decode(std::string_view bytes, bool latin1) {
    return latin1 ? reference_latin1(bytes) : valid_text(bytes);
}

// The characters of valid UTF-8 text.
std::vector<std::string_view> characters(std::string_view text) {
    // Returns views into `text`, so the text has to outlive them. The length comes from the lead
    // byte with no check of the bytes behind it, which is why callers must pass valid UTF-8.
    std::vector<std::string_view> chars;
    for (size_t i = 0; i < text.size();) {
        const auto b = static_cast<uint8_t>(text[i]);
        const size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
        chars.push_back(text.substr(i, len));
        i += len;
    }
    return chars;
}

char32_t code_point(std::string_view c) {
    // Goes through uint8_t because char may be signed and would spread its sign bit over the
    // result. The view must hold one whole character: E2 82 AC gives 0x2000 | 0x80 | 0x2C =
    // U+20AC.
    const auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(c[i])); };
    switch (c.size()) {
        case 1:
            return b(0);
        case 2:
            return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
        case 3:
            return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
        default:
            return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) |
                   (b(3) & 0x3F);
    }
}

// The Unicode White_Space property.
bool reference_white_space(char32_t c) {
    static constexpr char32_t SPACES[] = {0x20,   0x85,   0xA0,   0x1680, 0x2028,
                                          0x2029, 0x202F, 0x205F, 0x3000};
    // The two ranges are tested directly and the single code points by search. U+200B and U+FEFF
    // are in neither, so a byte-order mark in the middle of a text is not trimmed.
    return (c >= 0x09 && c <= 0x0D) || (c >= 0x2000 && c <= 0x200A) ||
           std::find(std::begin(SPACES), std::end(SPACES), c) != std::end(SPACES);
}

std::string reference_trim(std::string_view text) {
    const auto chars = characters(text);
    // Both ends move by whole characters, so no multi-byte space is cut in half. The second loop
    // stops at `first`, so a text of white space alone comes out empty.
    size_t first = 0, last = chars.size();
    while (first < last && reference_white_space(code_point(chars[first])))
        ++first;
    while (last > first && reference_white_space(code_point(chars[last - 1])))
        --last;
    std::string out;
    for (size_t i = first; i < last; ++i)
        out += chars[i];
    return out;
}

// Tokens between runs of Unicode white space.
std::vector<std::string> reference_tokens(std::string_view text) {
    std::vector<std::string> tokens;
    std::string token;
    for (const auto c : characters(text)) {
        if (reference_white_space(code_point(c))) {
            if (!token.empty())
                tokens.push_back(std::move(token));
            // A moved-from string holds an unspecified value, so it is cleared before the next
            // token is collected.
            token.clear();
        } else {
            token += c;
        }
    }
    if (!token.empty())
        tokens.push_back(token);
    return tokens;
}

bool is_ascii_alnum(char c) {
    // Written out because std::isalnum depends on the locale and is undefined for negative char
    // values, which bytes from 0x80 up can have. Letters outside ASCII do not count.
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

std::string ascii_upper(std::string_view text) {
    std::string out(text);
    // Changes ASCII letters and nothing else, so the length and the byte offsets stay those of the
    // input; reference_level_word and multi-byte characters rely on that.
    for (char& c : out) {
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 32);
    }
    return out;
}

// ---- Reference number rule ----

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// An optional sign, then inf, infinity or nan in any case, or digits with at most one point and
// at least one digit, and an optional exponent; the value as strtod reads it.
std::optional<double> reference_number(std::string_view text) {
    const std::string trimmed = reference_trim(text);
    std::string_view body = trimmed;
    // Takes off one sign at most: in "--5" the second one remains, is not a digit and makes the
    // text invalid.
    if (!body.empty() && (body[0] == '+' || body[0] == '-'))
        body.remove_prefix(1);
    std::string lower(body);
    ascii_lowercase_in_place(lower);
    bool ok = lower == "inf" || lower == "infinity" || lower == "nan";
    if (!ok) {
        // Digits on both sides of the point go into one count, so "5." and ".5" pass while "."
        // alone fails.
        size_t i = 0, digits = 0;
        for (; i < body.size() && is_digit(body[i]); ++i)
            ++digits;
        if (i < body.size() && body[i] == '.') {
            for (++i; i < body.size() && is_digit(body[i]); ++i)
                ++digits;
        }
        ok = digits > 0;
        // An exponent letter must be followed by at least one digit, after an optional sign. "1e"
        // and "1e+" are refused as a whole, where strtod would quietly read the 1.
        if (ok && i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
            ++i;
            if (i < body.size() && (body[i] == '+' || body[i] == '-'))
                ++i;
            size_t exponent_digits = 0;
            for (; i < body.size() && is_digit(body[i]); ++i)
                ++exponent_digits;
            ok = exponent_digits > 0;
        }
        // The whole body has to be used up. "0x10" stops at the x and "1,5" at the comma; without
        // this test strtod would read the first as hexadecimal and the start of the second. An
        // embedded NUL is refused the same way.
        ok = ok && i == body.size();
    }
    if (!ok)
        return std::nullopt;
    // strtod gets the trimmed text with its sign, so "-0" keeps its negative zero. Values out of
    // range are still numbers: "1e999" reads as infinity and "1e-400" as 0.
    return std::strtod(trimmed.c_str(), nullptr);
}

bool same_double(std::optional<double> a, std::optional<double> b) {
    if (a.has_value() != b.has_value())
        return false;
    if (!a)
        return true;
    // NaN is unequal to itself and may carry various payload bits, so two NaN count as the same
    // before the bytes are looked at.
    if (std::isnan(*a) || std::isnan(*b))
        return std::isnan(*a) && std::isnan(*b);
    // Comparing the bytes tells 0.0 from -0.0, which == would not, and allows no rounding
    // difference.
    return std::memcmp(&*a, &*b, sizeof(double)) == 0;
}

// ---- Reference rows ----

std::string reference_prepared(std::string_view bytes, const RowIndex& index, uint64_t row) {
    const auto [start, end] = index.row_span(row);
    std::string r(bytes.substr(start, end - start));
    // The '\n' goes before the '\r', so "\r\n" is removed in full. One '\r' at most is dropped:
    // "a\r\r\n" keeps "a\r". A last line that ends in '\r' without '\n' loses it too.
    if (!r.empty() && r.back() == '\n')
        r.pop_back();
    if (!r.empty() && r.back() == '\r')
        r.pop_back();
    // A byte-order mark is removed from row 0 alone; at the start of a later row the same bytes
    // are data.
    if (row == 0 && r.starts_with("\xEF\xBB\xBF"))
        r.erase(0, 3);
    return r;
}

// Fields of a row, unquoted, not decoded.
Fields reference_split(std::string_view row, char separator) {
    return test::reference_fields(row, separator);
}

Fields reference_decoded_fields(std::string_view row, char separator, bool latin1) {
    // The row is split as bytes first and decoded afterwards. The order matters when the separator
    // is a byte from 0x80 up, which can cut a character so that its halves decode to replacement
    // characters.
    Fields fields = reference_split(row, separator);
    for (auto& field : fields)
        field = reference_decode(field, latin1);
    return fields;
}

// The same rules over the characters of decoded text.
Fields reference_split_text(std::string_view text, char32_t separator) {
    const auto chars = characters(text);
    // Starts with one field, so an empty text gives one empty field and the last field needs no
    // separator after it.
    Fields fields(1);
    auto state = test::ReferenceState::FieldStart;
    for (size_t i = 0; i < chars.size(); ++i) {
        const char32_t c = code_point(chars[i]);
        // One character at a time, by the byte rule: a stand-in byte for all but '"' and the
        // separator.
        const char as_byte = c == U'"' ? '"' : c == separator ? ',' : 'x';
        bool kept = false;
        bool ends_field = false;
        state = test::reference_step(state, as_byte, ',', kept, ends_field);
        // A character that ends a field is not added to any. One that is neither kept nor ends a
        // field, such as an opening quote, simply vanishes.
        if (ends_field)
            fields.emplace_back();
        else if (kept)
            fields.back() += chars[i];
    }
    return fields;
}

// ---- Reference dialect ----

Dialect reference_sniff(std::string_view sample) {
    std::vector<std::string_view> lines;
    size_t start = 0;
    // Looks at 20 pieces at most. Empty pieces are dropped but still use up a turn, so a sample
    // that begins with 20 line ends has no lines. A piece keeps its '\r', so "\r" alone is not
    // empty.
    for (size_t pieces = 0; pieces < 20; ++pieces) {
        const size_t end = sample.find('\n', start);
        const std::string_view piece = sample.substr(
            start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (!piece.empty())
            lines.push_back(piece);
        if (end == std::string_view::npos)
            break;
        start = end + 1;
    }
    Dialect dialect;
    const auto utf8 = reference_utf8(sample);
    // One broken character at the very end is forgiven, since the sample may have been cut there:
    // text ending in C3 stays UTF-8, while E9 followed by a space makes it Latin-1.
    dialect.latin1 = utf8.invalid_parts > 1 || (utf8.invalid_parts == 1 && !utf8.last_part_cut);
    if (lines.empty())
        return dialect;
    size_t best_score = 0;
    for (const char candidate : {',', ';', '\t', '|'}) {
        std::vector<size_t> counts;
        for (auto line : lines)
            counts.push_back(static_cast<size_t>(std::count(line.begin(), line.end(), candidate)));
        size_t score = 0;
        // The score is the best product of a count and the number of lines that share it. Counts
        // of 2, 2, 0 and 3 give 2 * 2 = 4 against 3 * 1 = 3, so the score is 4. Lines without the
        // candidate add nothing.
        for (size_t c : counts) {
            if (c != 0)
                score = std::max(
                    score, c * static_cast<size_t>(std::count(counts.begin(), counts.end(), c)));
        }
        // The comma sets the first value, and on an equal score the later candidate takes over. A
        // sample holding none of the four scores 0 each time and so ends with '|'.
        if (candidate == ',' || score >= best_score) {
            dialect.separator = static_cast<uint8_t>(candidate);
            best_score = score;
        }
    }
    // A single line cannot be compared with a second one and counts as a header.
    if (lines.size() == 1) {
        dialect.has_header = true;
        return dialect;
    }
    // A plain split that ignores quotes, so a separator inside a quoted field also divides it; the
    // header rule works on these pieces.
    const auto fields_of = [&](std::string_view line) {
        std::vector<std::string> fields(1);
        for (char c : line) {
            if (c == static_cast<char>(dialect.separator))
                fields.emplace_back();
            else
                fields.back() += c;
        }
        return fields;
    };
    // Looser and stricter than reference_number: "+-." passes because its characters are allowed,
    // "1e5" fails because of the e. Trimming '\r' matters for "\r\n" files, where the last field
    // of a line still ends with it.
    const auto numeric_looking = [](std::string field) {
        const auto blank = [](char c) {
            return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
        };
        while (!field.empty() && blank(field.back()))
            field.pop_back();
        while (!field.empty() && blank(field.front()))
            field.erase(0, 1);
        return !field.empty() && field.find_first_not_of("0123456789+-.") == std::string::npos;
    };
    const auto first = fields_of(lines[0]), second = fields_of(lines[1]);
    // Lines with different numbers of fields mean a header. Otherwise the second line needs
    // strictly more number-like fields: "name,age" over "Bob,42" is 0 against 1, a header, while
    // "1,2" over "3,4" is 2 against 2, none.
    if (first.size() != second.size()) {
        dialect.has_header = true;
    } else {
        dialect.has_header = std::count_if(second.begin(), second.end(), numeric_looking) >
                             std::count_if(first.begin(), first.end(), numeric_looking);
    }
    return dialect;
}

// ---- Reference log model ----

DateTime date_time(int year, int month, int day, int64_t nanos_of_day) {
    // Does not check the date; reference_timestamp has refused a date that is not ok() before it
    // calls this.
    const std::chrono::year_month_day ymd{std::chrono::year{year},
                                          std::chrono::month{static_cast<unsigned>(month)},
                                          std::chrono::day{static_cast<unsigned>(day)}};
    return DateTime{std::chrono::local_days{ymd}, std::chrono::nanoseconds{nanos_of_day}};
}

// YYYY-MM-DD, 'T', 't' or a space, hh:mm:ss, an optional fraction, then 'Z' or an offset
// (converted to UTC); or, as written, the same without zone and 't', or YYYY/MM/DD hh:mm:ss.
std::optional<DateTime> reference_timestamp(std::string_view text) {
    const std::string t = reference_trim(text);
    // Reads exactly `n` digits from position `at` of the trimmed text. Any other character, or the
    // end of the text, gives -1, which no digits can produce.
    const auto number = [&](size_t at, size_t n) {
        int value = 0;
        for (size_t i = at; i < at + n; ++i) {
            if (i >= t.size() || !is_digit(t[i]))
                return -1;
            value = value * 10 + (t[i] - '0');
        }
        return value;
    };
    // The length test must stay first: it makes the fixed positions 4, 7, 10, 13 and 16 exist.
    // Both date separators have to be the same, so "2024-03/01" is refused.
    if (t.size() < 19 || (t[4] != '-' && t[4] != '/') || t[7] != t[4] || t[13] != ':' ||
        t[16] != ':') {
        return std::nullopt;
    }
    const bool dashes = t[4] == '-';
    const int year = number(0, 4), month = number(5, 2), day = number(8, 2), hour = number(11, 2),
              minute = number(14, 2), second = number(17, 2);
    if (year < 0 || month < 0 || day < 0 || hour < 0 || minute < 0 || second < 0)
        return std::nullopt;
    size_t pos = 19;
    int64_t nanos = 0;
    // The point is taken only with a digit behind it and only in the dashed form. Otherwise it
    // stays in the text that is read as the zone and makes the timestamp invalid.
    if (dashes && pos + 1 < t.size() && t[pos] == '.' && is_digit(t[pos + 1])) {
        std::string digits;
        for (++pos; pos < t.size() && is_digit(t[pos]); ++pos)
            digits += t[pos];
        // Brings the fraction to nine digits: "5" is filled to 500000000 nanoseconds, and with
        // twelve digits the last three are cut, not rounded.
        digits.resize(9, '0');
        nanos = std::stoll(digits.substr(0, 9));
    }
    const std::string zone = t.substr(pos);
    int64_t offset_minutes = 0;
    bool zoned = false;
    if (dashes && (zone == "Z" || zone == "z")) {
        zoned = true;
    } else if (dashes && zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':') {
        // The zone starts at `pos` in the trimmed text, so the hours sit at pos + 1 and the
        // minutes at pos + 4, behind the colon.
        const int oh = number(pos + 1, 2), om = number(pos + 4, 2);
        if (oh < 0 || om < 0 || oh > 23 || om > 59)
            return std::nullopt;
        // The sign covers hours and minutes alike: "-05:30" is -330 minutes, not -270.
        offset_minutes = (zone[0] == '-' ? -1 : 1) * (oh * 60LL + om);
        zoned = true;
    } else if (!zone.empty()) {
        return std::nullopt;
    }
    // With a zone 'T', 't' or a space may stand between date and time; without one 't' is refused;
    // with slashes only a space will do.
    const char sep = t[10];
    const bool sep_ok = zoned    ? (sep == 'T' || sep == 't' || sep == ' ')
                        : dashes ? (sep == 'T' || sep == ' ')
                                 : sep == ' ';
    const std::chrono::year_month_day ymd{std::chrono::year{year},
                                          std::chrono::month{static_cast<unsigned>(month)},
                                          std::chrono::day{static_cast<unsigned>(day)}};
    // ok() knows the length of each month, so February 30 is refused here. Second 60 is refused as
    // well, which leaves no room for leap seconds.
    if (!sep_ok || !ymd.ok() || hour > 23 || minute > 59 || second > 59)
        return std::nullopt;
    constexpr int64_t DAY = 86'400'000'000'000LL;
    // Subtracting the offset gives UTC and can leave the day on either side. For 2024-03-01 00:30
    // at +02:00 the total is 30 - 120 = -90 minutes.
    const int64_t total =
        ((hour * 60LL + minute - offset_minutes) * 60 + second) * 1'000'000'000LL + nanos;
    // Division cuts toward zero, so negative totals are rounded down by hand: -90 minutes gives
    // day -1, and the time becomes 24:00 - 1:30 = 22:30 on February 29. The time of day thus stays
    // between 0 and one day.
    const int64_t days = total >= 0 ? total / DAY : -((-total + DAY - 1) / DAY);
    DateTime result = date_time(year, month, day, 0);
    result.date += std::chrono::days{days};
    result.time = std::chrono::nanoseconds{total - days * DAY};
    return result;
}

std::optional<LogLevel> reference_parse_level(std::string_view text) {
    static const std::map<std::string, LogLevel> words = {
        {"TRACE", LogLevel::Trace},   {"DEBUG", LogLevel::Debug}, {"INFO", LogLevel::Info},
        {"NOTICE", LogLevel::Info},   {"WARN", LogLevel::Warn},   {"WARNING", LogLevel::Warn},
        {"ERR", LogLevel::Error},     {"ERROR", LogLevel::Error}, {"FATAL", LogLevel::Error},
        {"CRITICAL", LogLevel::Error}};
    // The whole text must be one of the words, in any ASCII case. Nothing is trimmed, so "info "
    // with a trailing space is no level.
    const auto found = words.find(ascii_upper(text));
    return found == words.end() ? std::nullopt : std::optional(found->second);
}

std::optional<LogLevel> reference_level_word(std::string_view line) {
    const std::string upper = ascii_upper(line);
    // The list order decides, not the position in the line: in "info: error" ERROR is tried first
    // and wins. WARNING and ERROR stand before WARN and ERR, which they contain.
    for (std::string_view word : {"FATAL", "CRITICAL", "ERROR", "ERR", "WARNING", "WARN", "INFO",
                                  "NOTICE", "DEBUG", "TRACE"}) {
        // Looks at the first occurrence of each word and no further one. In "TERROR ERROR" the
        // first match of ERROR, and of ERR, follows the letter T, so the line has no level.
        const size_t at = upper.find(word);
        if (at == std::string::npos)
            continue;
        // Letters and digits next to the word disqualify it; other bytes, '_' included, do not.
        // "fatal_error" therefore holds FATAL standing alone, while "critical1" holds no level.
        const bool alone_before = at == 0 || !is_ascii_alnum(upper[at - 1]);
        const bool alone_after =
            at + word.size() >= upper.size() || !is_ascii_alnum(upper[at + word.size()]);
        if (alone_before && alone_after)
            return reference_parse_level(word);
    }
    return std::nullopt;
}

std::optional<DateTime> reference_leading_timestamp(std::string_view line) {
    const auto chars = characters(line);
    std::string prefix;
    // Takes the first 29 characters, not bytes, so multi-byte text keeps whole characters. A
    // fraction of nine digits fills the 29 exactly, and a zone after it is then left out of the
    // reading.
    for (size_t i = 0; i < chars.size() && i < 29; ++i)
        prefix += chars[i];
    // Longest prefix first, so that a fraction or zone is read when it is there:
    // "2024-03-01T10:00:00Z" would also parse without its Z. The unsigned counter stops at 10, and
    // a shorter prefix is not tried at all.
    for (size_t n = prefix.size(); n >= 10; --n) {
        // Skips lengths that would cut a character, because reference_timestamp trims by
        // characters and needs valid UTF-8.
        if (n < prefix.size() && (static_cast<uint8_t>(prefix[n]) & 0xC0) == 0x80)
            continue;
        if (auto t = reference_timestamp(prefix.substr(0, n)))
            return t;
    }
    return std::nullopt;
}

LogLine reference_plain(std::string_view line) {
    return {std::string(line), reference_leading_timestamp(line), reference_level_word(line)};
}

LogLine reference_key_value(std::string_view line) {
    LogLine out{std::string(line), std::nullopt, std::nullopt};
    // Tokens break at white space even inside quotes. time="2024-03-01 12:00:00" becomes two
    // tokens, and the first holds only a date, which is no timestamp by itself.
    for (const auto& token : reference_tokens(line)) {
        const size_t eq = token.find('=');
        if (eq == std::string::npos)
            continue;
        std::string key = token.substr(0, eq);
        for (char& c : key)
            c = ascii_lower(c);
        std::string_view value = std::string_view(token).substr(eq + 1);
        // Takes off any number of quotes at either end, matched or not.
        while (!value.empty() && value.front() == '"')
            value.remove_prefix(1);
        while (!value.empty() && value.back() == '"')
            value.remove_suffix(1);
        // The first value that parses is kept. A value that fails leaves the field empty, so a
        // later token with a fitting key can still fill it.
        if ((key == "ts" || key == "time" || key == "timestamp") && !out.timestamp)
            out.timestamp = reference_timestamp(value);
        else if ((key == "level" || key == "lvl" || key == "severity") && !out.level)
            out.level = reference_parse_level(value);
    }
    // What no key supplied is looked for in the whole line, by the rules for plain text.
    if (!out.level)
        out.level = reference_level_word(line);
    if (!out.timestamp)
        out.timestamp = reference_leading_timestamp(line);
    return out;
}

LogLine reference_json(std::string_view line) {
    // The JSON library takes a NUL byte for the end of its input; no JSON text holds one.
    if (line.find('\0') != std::string_view::npos)
        return reference_plain(line);
    // With exceptions off, a text that is not JSON gives a discarded value, and the line is then
    // treated as plain text.
    const Json value = Json::parse(line.begin(), line.end(), nullptr, false);
    if (value.is_discarded())
        return reference_plain(line);
    // The shown text is the JSON written out again with an indent of 2, not the line as read.
    LogLine out{value.dump(2), std::nullopt, std::nullopt};
    if (value.is_object()) {
        // The first key present ends the search even when its value is no string.
        // {"level":30,"lvl":"warn"} therefore has no level, and unlike in the key=value form the
        // text is not searched instead.
        for (const char* key : {"level", "lvl", "severity"}) {
            if (const auto found = value.find(key); found != value.end()) {
                if (found->is_string())
                    out.level = reference_parse_level(found->get<std::string>());
                break;
            }
        }
        // Same rule in this order of keys: a "timestamp" that cannot be parsed hides a good
        // "time".
        for (const char* key : {"timestamp", "time", "ts", "@timestamp"}) {
            if (const auto found = value.find(key); found != value.end()) {
                if (found->is_string())
                    out.timestamp = reference_timestamp(found->get<std::string>());
                break;
            }
        }
    }
    return out;
}

LogFormat reference_log_format(std::string_view sample) {
    const auto blank = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
    };
    std::vector<std::string_view> lines;
    size_t start = 0;
    // Blank lines do not count toward the 20, unlike in reference_sniff. With start equal to the
    // size the loop still sees the empty text behind a final '\n', and the step past the end then
    // stops it.
    while (lines.size() < 20 && start <= sample.size()) {
        size_t end = sample.find('\n', start);
        if (end == std::string_view::npos)
            end = sample.size();
        const auto line = sample.substr(start, end - start);
        if (!std::all_of(line.begin(), line.end(), blank))
            lines.push_back(line);
        start = end + 1;
    }
    if (lines.empty())
        return LogFormat::Plain;
    size_t json = 0, pairs = 0;
    for (auto line : lines) {
        auto trimmed = line;
        while (!trimmed.empty() && blank(trimmed.front()))
            trimmed.remove_prefix(1);
        while (!trimmed.empty() && blank(trimmed.back()))
            trimmed.remove_suffix(1);
        // Judged by the first and last character after trimming, without parsing. The result is
        // added as 0 or 1.
        json += trimmed.starts_with('{') && trimmed.ends_with('}');
        // A line with invalid UTF-8 cannot count as key=value, since characters() needs valid
        // text, but it still counts among the lines and may already have counted as JSON.
        if (reference_utf8(line).invalid_parts != 0)
            continue;
        size_t tokens = 0;
        for (const auto& token : reference_tokens(line)) {
            const size_t eq = token.find('=');
            // Both sides of the '=' must hold something, so "=x" and "y=" are not pairs.
            if (eq == std::string::npos || eq == 0 || eq + 1 == token.size())
                continue;
            bool key_ok = true;
            for (const auto c : characters(std::string_view(token).substr(0, eq))) {
                const bool letter_or_number = is_unicode_alphabetic_or_numeric(code_point(c));
                key_ok = key_ok && (c == "." || c == "_" || letter_or_number);
            }
            tokens += key_ok;
        }
        // One pair may be chance in free text; a line needs two to count.
        pairs += tokens >= 2;
    }
    // Half the lines are enough, and JSON is asked first: with 2 JSON lines and 2 key=value lines
    // out of 4 the format is Json.
    if (2 * json >= lines.size())
        return LogFormat::Json;
    if (2 * pairs >= lines.size())
        return LogFormat::KeyValue;
    return LogFormat::Plain;
}

// ---- Reference export ----

std::string reference_cell(std::string_view text) {
    // An apostrophe in front keeps a spreadsheet from taking the cell for a formula. A minus is
    // left alone when the text is a number: "-12.5" stays, "-abc" becomes "'-abc". A plus gets the
    // guard either way, so "+3" becomes "'+3".
    const bool guard = !text.empty() && (text[0] == '=' || text[0] == '+' || text[0] == '@' ||
                                         (text[0] == '-' && !reference_number(text)));
    const std::string cell = (guard ? "'" : "") + std::string(text);
    // Quotes are added for a comma, a quote or either line-end character. Inside them each quote
    // is doubled, so a"b is written as "a""b".
    if (cell.find_first_of("\",\n\r") == std::string::npos)
        return cell;
    std::string quoted = "\"";
    for (char c : cell) {
        quoted += c;
        if (c == '"')
            quoted += '"';
    }
    return quoted + "\"";
}

std::string reference_line(const Fields& fields) {
    std::string line;
    // The comma goes between fields whatever separator the source file uses. A row without fields
    // still gives a line end.
    for (size_t i = 0; i < fields.size(); ++i)
        line += (i > 0 ? "," : "") + reference_cell(fields[i]);
    return line + "\n";
}

// A CSV text read back: quoted fields with doubled quotes, comma separated, "\n" ended.
std::vector<Fields> read_csv(std::string_view text) {
    std::vector<Fields> rows;
    Fields fields;
    std::string field;
    bool quoted = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (quoted) {
            // The doubled quote must be tested before the closing one, or "a""b" would end after
            // the a. The bound check keeps a quote at the very end from looking past the text.
            if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
                field += '"';
                ++i;
            } else if (c == '"') {
                quoted = false;
            } else {
                field += c;
            }
        } else if (c == '"') {
            // A quote outside quotes opens a quoted part and is not kept. After the closing quote
            // the state is plain again, and the comma or line end that follows stores the field.
            quoted = true;
        } else if (c == ',' || c == '\n') {
            fields.push_back(std::move(field));
            field.clear();
            if (c == '\n') {
                rows.push_back(std::move(fields));
                fields.clear();
            }
        } else {
            field += c;
        }
    }
    // A last row without "\n" is not returned; each row made by reference_line has one.
    return rows;
}

// ---- Random files ----

std::string random_field(Fuzz& fuzz) {
    static const std::vector<std::string> numbers = {
        "0",  "-0", "12", " 12 ", "-12.5", "1e308", "-1e999", "1e-400",   "nan", "-inf", "Infinity",
        ".5", "5.", "+3", "007",  "1,5",   "0x10",  "--5",    "4.9e-324", "2.5", "-"};
    static const std::vector<std::string> words = {
        "abc",   "ABC", "Alice", "alice", "\xC3\xA9t\xC3\xA9",   "=SUM(A1)", "@user",
        "+33 6", "yes", "NON",   "Vrai",  "2024-01-15 10:30:00", "   ",      "TRUE"};
    // Three of the seven cases are raw pieces; the others are empty, a number, a word and a quoted
    // run, one case each. The quoted run may hold quotes, separators and line ends of its own.
    switch (fuzz.below(7)) {
        case 0:
            return "";
        case 1:
            return fuzz.pick(numbers);
        case 2:
            return fuzz.pick(words);
        case 3:
            return "\"" + fuzz.bytes(4) + "\"";
        default:
            return fuzz.bytes(5);
    }
}

// A field as most files hold them: words, numbers, accented letters, no quotes.
std::string plain_field(Fuzz& fuzz) {
    // None of these words holds a quote or a line end, but 'x y' holds a space, which
    // random_separator can choose as separator.
    static const std::vector<std::string> words = {
        "Paris", "12", "-3.5", "\xC3\xA9t\xC3\xA9", "\xE2\x82\xAC", "x y", "\xC2\xA9", "", "ok"};
    return fuzz.pick(words);
}

// Rows of random fields; most rows close their quotes, so that the file keeps many rows. Some
// rows are plain, as most rows of real files are.
std::string random_table(Fuzz& fuzz, size_t rows, char separator) {
    // Half the line ends are "\n". The empty one lets the next row run on in the same line, so the
    // file rarely has exactly `rows` rows and callers must ask the index.
    static const std::vector<std::string> line_ends = {"\n", "\n", "\n", "\r\n", "\r", ""};
    std::string out = fuzz.chance(20) ? "\xEF\xBB\xBF" : "";
    for (size_t r = 0; r < rows; ++r) {
        std::string row;
        const uint64_t fields = 1 + fuzz.below(5);
        const bool plain = fuzz.chance(30);
        for (uint64_t f = 0; f < fields; ++f) {
            row += (f > 0 ? std::string(1, separator) : "") +
                   (plain ? plain_field(fuzz) : random_field(fuzz));
        }
        // An odd number of quotes leaves one open, and an open quote can swallow the rows behind
        // it. Closing it in 80 percent of such cases keeps many rows and still leaves some damage.
        if (std::count(row.begin(), row.end(), '"') % 2 == 1 && fuzz.chance(80))
            row += '"';
        out += row + fuzz.pick(line_ends);
    }
    return out;
}

char random_separator(Fuzz& fuzz) {
    // Beyond the usual separators this draws a quote, a line end, NUL, a space, a letter and two
    // bytes above 0x7F. Callers cast to uint8_t, because char may be signed and 0xFF has to arrive
    // as 255.
    static const std::vector<char> separators = {',',  ',',  ';',    '\t',   '|', '"',
                                                 '\n', '\0', '\xFF', '\xA9', ' ', 'a'};
    return fuzz.pick(separators);
}

// ---- Jobs ----

Rows done_rows(Receiver<RowListEvent> receiver) {
    // Takes all messages of a job and returns its rows. The checks do not stop the test: a job
    // without a result is recorded as a failure and gives an empty list, so callers need no test
    // of their own.
    auto outcome = test::row_list_outcome(receiver);
    EXPECT_EQ(outcome.finals, 1u);
    EXPECT_TRUE(outcome.final_came_last);
    EXPECT_FALSE(outcome.cancelled);
    return outcome.done.value_or(Rows{});
}

std::optional<ColumnStats> stats_of(Receiver<StatsEvent> receiver) {
    auto events = test::drain(receiver);
    EXPECT_FALSE(events.empty());
    // Returned before the calls to back(), which need at least one event.
    if (events.empty())
        return std::nullopt;
    // Everything before the last event must be progress, so a second final message or one sent too
    // early fails here. Writing i + 1 < size() avoids an unsigned wrap.
    for (size_t i = 0; i + 1 < events.size(); ++i)
        EXPECT_TRUE(std::holds_alternative<StatsEvent::Progress>(events[i].value));
    if (auto* done = std::get_if<StatsEvent::Done>(&events.back().value))
        return done->stats;
    ADD_FAILURE() << "no Done";
    return std::nullopt;
}

// The final export event: none for Done, the text for Failed.
std::optional<std::string> export_outcome(Receiver<ExportEvent> receiver) {
    auto events = test::drain(receiver);
    EXPECT_FALSE(events.empty());
    // A closed channel without events gives a text, not an empty optional, so that callers do not
    // mistake it for Done.
    if (events.empty())
        return "no event";
    for (size_t i = 0; i + 1 < events.size(); ++i)
        EXPECT_TRUE(std::holds_alternative<ExportEvent::Progress>(events[i].value));
    if (auto* failed = std::get_if<ExportEvent::Failed>(&events.back().value))
        return failed->message;
    EXPECT_TRUE(std::holds_alternative<ExportEvent::Done>(events.back().value));
    return std::nullopt;
}

std::string read_file(const std::filesystem::path& path) {
    // Binary mode keeps the line ends as written. A file that cannot be opened reads as an empty
    // string.
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

uint64_t random_first_row(Fuzz& fuzz, uint64_t row_count) {
    // Zero is listed twice to come up more often. The last value makes any first_row + n wrap
    // around, and the values from row_count up must lead to an empty result.
    const std::vector<uint64_t> choices = {0,         0, 1, row_count / 2, row_count, row_count + 3,
                                           UINT64_MAX};
    return fuzz.pick(choices);
}

// A needle that occurs in the file now and then: a piece of one of its fields, or a nasty piece.
std::string random_needle(Fuzz& fuzz, const FileSource& source, const RowIndex& index,
                          char separator, bool latin1) {
    if (index.row_count() > 0 && fuzz.chance(70)) {
        const uint64_t row = fuzz.below(index.row_count());
        // Decoding may change the bytes, so the piece is taken from the field as the engine
        // returns it, which is the text the row search compares. Columns 0 to 2 are tried, and a
        // missing one gives no value.
        const auto field =
            field_at(source, index, row, static_cast<uint8_t>(separator), fuzz.below(3), latin1);
        if (field && !field->empty()) {
            const size_t at = fuzz.below(field->size());
            std::string needle = field->substr(at, 1 + fuzz.below(4));
            // Upper case makes a needle that a case-sensitive search will usually miss and the
            // other kind must still find.
            if (fuzz.chance(30))
                needle = ascii_upper(needle);
            return needle;
        }
    }
    return fuzz.piece();
}

Rows reference_row_search(const IndexedFile& file, char separator, size_t column,
                          std::string needle, bool case_sensitive, uint64_t first_row,
                          bool latin1) {
    Rows rows;
    if (!case_sensitive)
        ascii_lowercase_in_place(needle);
    for (uint64_t row = first_row; row < file.index->row_count(); ++row) {
        // Tested before the field is read: an empty needle matches each row from first_row on,
        // even a row that lacks the column.
        if (needle.empty()) {
            rows.push_back(row);
            continue;
        }
        auto field = field_at(*file.source, *file.index, row, static_cast<uint8_t>(separator),
                              column, latin1);
        if (!field)
            continue;
        // Lowers ASCII letters alone, in field and needle alike, so an accented capital does not
        // match its small form.
        if (!case_sensitive)
            ascii_lowercase_in_place(*field);
        if (field->find(needle) != std::string::npos)
            rows.push_back(row);
    }
    return rows;
}

// One window: every byte of a file shorter than a window is in it.
Rows reference_file_search(std::string_view bytes, const RowIndex& index, std::string needle,
                           bool case_sensitive) {
    Rows rows;
    // Find would report an empty needle at each position; here it means no result.
    if (needle.empty())
        return rows;
    std::string hay(bytes);
    if (!case_sensitive) {
        ascii_lowercase_in_place(hay);
        ascii_lowercase_in_place(needle);
    }
    // The search goes on behind the hit, so hits do not overlap: "aa" occurs once in "aaa".
    for (size_t at = hay.find(needle); at != std::string::npos;
         at = hay.find(needle, at + needle.size())) {
        const auto starts = test::starts_of(index);
        // upper_bound gives the first row that starts after the hit, and the row before it holds
        // the hit's first byte. With starts 0, 5 and 9 a hit at 5 finds the entry 9 at index 2,
        // hence row 1.
        const auto it = std::upper_bound(starts.begin(), starts.end(), at);
        const uint64_t row = static_cast<uint64_t>(it - starts.begin()) - 1;
        // Hits come in rising order, so comparing with the last row is enough to list each row
        // once.
        if (rows.empty() || rows.back() != row)
            rows.push_back(row);
    }
    return rows;
}

// The key order: numbers by value (NaN after the others, all NaN equal), then texts by bytes.
struct ReferenceKey {
    // Holds no value when the text is not a number; the key is then compared by its text.
    std::optional<double> number;
    std::string text;
};

bool reference_key_less(const ReferenceKey& a, const ReferenceKey& b) {
    // Sorting needs a strict order in which equal keys are less in neither direction. NaN breaks
    // that with a plain <, so it is put behind the other numbers and equal to itself. 0 and -0
    // also tie and keep their input order.
    if (a.number && b.number) {
        if (std::isnan(*a.number))
            return false;
        return std::isnan(*b.number) || *a.number < *b.number;
    }
    // Exactly one of the two is a number here, and the number comes first.
    if (a.number || b.number)
        return a.number.has_value();
    // std::string compares bytes as unsigned values and over the full length, so 0xFF sorts after
    // 'z' and a NUL byte does not end the text.
    return a.text < b.text;
}

Rows reference_sort(const IndexedFile& file, char separator, size_t column, const Rows& rows,
                    bool ascending, bool latin1) {
    std::map<uint64_t, ReferenceKey> keys;  // a row listed many times is read once
    std::vector<std::pair<ReferenceKey, uint64_t>> keyed;
    for (uint64_t row : rows) {
        auto [key, added] = keys.try_emplace(row);
        if (added) {
            // A missing column or a row past the end counts as an empty text. It sorts after the
            // numbers and before the other texts.
            key->second.text = field_at(*file.source, *file.index, row,
                                        static_cast<uint8_t>(separator), column, latin1)
                                   .value_or("");
            key->second.number = reference_number(key->second.text);
        }
        keyed.push_back({key->second, row});
    }
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
        return reference_key_less(a.first, b.first);
    });
    Rows sorted;
    for (const auto& [key, row] : keyed)
        sorted.push_back(row);
    // Descending order reverses the finished list, ties included. Rows 3 and 1 with equal keys,
    // listed in that order, come out as 3, 1 ascending and 1, 3 descending.
    if (!ascending)
        std::reverse(sorted.begin(), sorted.end());
    return sorted;
}

void expect_stats(const ColumnStats& stats, const IndexedFile& file, char separator, size_t column,
                  uint64_t first_row, bool latin1) {
    std::map<std::string, uint64_t> counts;
    uint64_t count = 0, numbers = 0;
    double min = 0, max = 0, sum = 0, magnitude = 0;
    for (uint64_t row = first_row; row < file.index->row_count(); ++row) {
        const auto value = field_at(*file.source, *file.index, row, static_cast<uint8_t>(separator),
                                    column, latin1);
        // A row without this column is left out of the count, while an empty field counts and is a
        // value of its own.
        if (!value)
            continue;
        ++count;
        ++counts[*value];
        if (const auto v = reference_number(*value)) {
            // Passes over NaN as soon as another number is known: for nan, 3, 1 the minimum goes
            // from nan to 3 to 1. It stays NaN if there is nothing else.
            const auto keep = [](double old, double candidate, bool smaller) {
                if (std::isnan(candidate))
                    return old;
                if (std::isnan(old))
                    return candidate;
                return (smaller ? candidate < old : candidate > old) ? candidate : old;
            };
            min = numbers == 0 ? *v : keep(min, *v, true);
            max = numbers == 0 ? *v : keep(max, *v, false);
            sum += *v;
            // The sum of absolute values sets the scale of the rounding error below. The sum
            // itself would not do, as large values of opposite sign can cancel and leave it near
            // zero.
            magnitude += std::fabs(*v);
            ++numbers;
        }
    }
    EXPECT_EQ(stats.count, count);
    // A column is numeric when it has at least one value and each counted value is a number; one
    // empty field is enough to make it text.
    EXPECT_EQ(stats.numeric, numbers > 0 && numbers == count);
    // With no numbers at all min and max must be 0, the start values above, while the mean must be
    // NaN. The comparison is by bytes, so the sign of a zero matters too.
    EXPECT_TRUE(same_double(stats.min, min)) << stats.min << " vs " << min;
    EXPECT_TRUE(same_double(stats.max, max)) << stats.max << " vs " << max;
    if (numbers == 0) {
        EXPECT_TRUE(std::isnan(stats.mean));
    } else if (std::isfinite(magnitude)) {
        // The parallel sum adds in another order: its last bits may differ.
        const double mean = sum / static_cast<double>(numbers);
        EXPECT_NEAR(stats.mean, mean, 1e-12 * magnitude / static_cast<double>(numbers) + 1e-300);
    }
    // The number of distinct values is exact only below the cap, so the test data has to stay
    // under it for the next checks to mean anything.
    ASSERT_LT(counts.size(), MAX_DISTINCT_VALUES);
    EXPECT_EQ(stats.distinct, counts.size());
    EXPECT_FALSE(stats.capped);
    std::vector<std::pair<std::string, uint64_t>> top(counts.begin(), counts.end());
    // The map lists the values in byte order, and the stable sort by count keeps that order among
    // equal counts. The cut to TOP_VALUES therefore has one right answer.
    std::stable_sort(top.begin(), top.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    top.resize(std::min<size_t>(top.size(), TOP_VALUES));
    EXPECT_EQ(stats.top_values, top);
}

// ==== Parsers and readers ====

TEST(Robustness, Utf8DecodingFollowsTheMaximalSubpartRule) {
    Fuzz fuzz(1);
    const auto check = [](const std::string& bytes) {
        const auto reference = reference_utf8(bytes);
        EXPECT_EQ(decode_utf8_lossy(as_bytes(bytes)), reference.text)
            << testing::PrintToString(bytes);
        EXPECT_EQ(valid_utf8_prefix(as_bytes(bytes)), reference.valid_prefix);
        // Starts with a letter to show that the text already there is kept and the decoded bytes
        // are added behind it.
        std::string appended = "x";
        append_utf8_lossy(appended, as_bytes(bytes));
        EXPECT_EQ(appended, "x" + reference.text);
        EXPECT_EQ(decode_latin1(as_bytes(bytes)), reference_latin1(bytes));
        // Tests the reference against itself: its own output must be valid UTF-8.
        EXPECT_EQ(reference_utf8(reference.text).invalid_parts, 0u);
    };
    // Every one- and two-byte sequence, then random runs of pieces and bytes.
    for (int a = 0; a < 256; ++a) {
        // The braces build a string of two chars, so pairs that contain NUL keep their length of
        // 2. The loops cover 65,536 strings.
        for (int b = 0; b < 256; ++b)
            check({static_cast<char>(a), static_cast<char>(b)});
    }
    for (int i = 0; i < 10'000; ++i)
        check(fuzz.bytes(12));
}

TEST(Robustness, WhiteSpaceTrimmingOnAnyText) {
    Fuzz fuzz(2);
    for (int i = 0; i < 10'000; ++i) {
        // The random bytes are decoded first, because reference_trim walks by characters and needs
        // valid UTF-8.
        const std::string text = valid_text(fuzz.bytes(10));
        EXPECT_EQ(trim_unicode_white_space(text), reference_trim(text));
    }
}

std::string number_like(Fuzz& fuzz) {
    static const std::vector<std::string> spaces = {
        " ", "\t", "\n", "\xC2\xA0", "\xE3\x80\x80", "\xC2\x85", "\x0B"};
    static const std::vector<std::string> words = {"inf", "Infinity", "NaN", "nAn",
                                                   "INF", "infinit",  "in",  "nan0"};
    // Returns up to `most` digits and possibly none, which yields forms such as "." or a lone
    // sign. Zeros are favoured, to get leading zeros and long runs of them.
    const auto digits = [&](uint64_t most) {
        std::string out;
        const uint64_t n = fuzz.below(most + 1);
        for (uint64_t i = 0; i < n; ++i)
            out += static_cast<char>('0' + (fuzz.chance(30) ? 0 : fuzz.below(10)));
        return out;
    };
    std::string s;
    if (fuzz.chance(30))
        s += fuzz.pick(spaces);
    if (fuzz.chance(40))
        s += "+-"[fuzz.below(2)];
    if (fuzz.chance(10)) {
        s += fuzz.pick(words);
    } else {
        // With up to 400 digits the value can pass the largest double, near 1.8e308, or need far
        // more digits than a double holds.
        s += digits(fuzz.chance(20) ? 400 : 20);
        if (fuzz.chance(40))
            s += "." + digits(fuzz.chance(20) ? 400 : 20);
        if (fuzz.chance(40)) {
            s += "eE"[fuzz.below(2)];
            if (fuzz.chance(50))
                s += "+-"[fuzz.below(2)];
            // The exponents sit around the limits of a double: 308 and 309 for overflow, 324 and
            // 325 for underflow. The one of twenty nines does not even fit a 64-bit integer.
            static const std::vector<std::string> exponents = {
                "", "0", "5", "308", "309", "324", "325", "400", "99999999999999999999", "0000308"};
            s += fuzz.chance(50) ? fuzz.pick(exponents) : digits(4);
        }
    }
    // The insertion may split a multi-byte space from the list above, so the result goes through
    // valid_text at the end.
    if (fuzz.chance(15))
        s.insert(fuzz.below(s.size() + 1), fuzz.piece());
    if (fuzz.chance(30))
        s += fuzz.pick(spaces);
    return valid_text(s);
}

TEST(Robustness, NumberRuleAndNearestDouble) {
    Fuzz fuzz(3);
    for (int i = 0; i < 10'000; ++i) {
        const std::string text = number_like(fuzz);
        // same_double is stricter than ==: both must agree on whether the text is a number, on the
        // sign of zero and on the last bit.
        EXPECT_TRUE(same_double(parse_number(text), reference_number(text)))
            << testing::PrintToString(text);
    }
}

TEST(Robustness, FieldSplittingFollowsTheQuoteRules) {
    Fuzz fuzz(4);
    // Kept across all iterations and filled with four old fields, so a call that appends to the
    // vector or leaves surplus entries would show.
    Fields reused = {"left", "over", "from", "before"};
    for (int i = 0; i < 10'000; ++i) {
        const std::string row = fuzz.bytes(16);
        const char separator = random_separator(fuzz);
        const auto sep = static_cast<uint8_t>(separator);
        // The raw split is done once and decoded in both ways below, since decoding must not
        // influence where the fields end.
        const Fields raw = reference_split(row, separator);
        for (const bool latin1 : {false, true}) {
            Fields decoded = raw;
            for (auto& field : decoded)
                field = reference_decode(field, latin1);
            EXPECT_EQ(split_fields(as_bytes(row), sep, latin1), decoded)
                << testing::PrintToString(row);
            split_fields_into(as_bytes(row), sep, latin1, reused);
            EXPECT_EQ(reused, decoded);
        }
        // extract_field returns undecoded bytes, so it is compared with `raw`. For a missing
        // column only the return value is checked, not what is left in `field`.
        std::string field = "stale";
        for (size_t column = 0; column <= raw.size() + 1; ++column) {
            const bool found = extract_field(as_bytes(row), sep, column, field);
            EXPECT_EQ(found, column < raw.size());
            if (found) {
                EXPECT_EQ(field, raw[column]);
            }
        }
        // One '\n' and then one '\r' are removed, in that order, the same rule reference_prepared
        // applies to rows.
        std::string_view trimmed = row;
        if (trimmed.ends_with('\n'))
            trimmed.remove_suffix(1);
        if (trimmed.ends_with('\r'))
            trimmed.remove_suffix(1);
        EXPECT_EQ(as_chars(trim_line_end(as_bytes(row))), trimmed);
        // Row 1 must keep its byte-order mark and row 0 must lose it, on the same bytes.
        EXPECT_EQ(as_chars(strip_bom(1, as_bytes(row))), row);
        EXPECT_EQ(as_chars(strip_bom(0, as_bytes(row))),
                  std::string_view(row).substr(row.starts_with("\xEF\xBB\xBF") ? 3 : 0));

        // The same rules over decoded text, with any separator character.
        static const std::vector<char32_t> characters_ = {
            U',', U';', U'\t', U'"', U'\xE9', U'\x20AC', U'\x1F600', U'\xFFFD'};
        const std::string text = valid_text(row);
        const char32_t separator_char = fuzz.pick(characters_);
        // Here the separator is a character, not a byte, so it can be one that takes several bytes
        // in UTF-8, such as U+20AC or U+1F600.
        EXPECT_EQ(split_text_fields(text, separator_char),
                  reference_split_text(text, separator_char))
            << testing::PrintToString(text);
        split_text_fields(row, separator_char);  // invalid UTF-8: only safe
    }
}

TEST(Robustness, ReadersOnRandomBinaryFiles) {
    Fuzz fuzz(5);
    TempDir dir;
    for (int round = 0; round < 12; ++round) {
        // Rounds 0, 3, 6 and 9 use loose pieces, the others tables. Both can contain separators,
        // quotes and line ends at any place.
        std::string bytes = round % 3 == 0 ? fuzz.bytes(3000) : random_table(fuzz, 400, ',');
        const auto path = dir.write("r" + std::to_string(round) + ".csv", bytes);
        const auto source = test::open_source(path);
        const RowIndex reference = reference_index(bytes);
        const RowIndex index = build_index_quiet(*source, ',');
        // Ends the test on a mismatch, because the checks below use `index` to cut the rows out of
        // `bytes` and would fail again for each row.
        ASSERT_EQ(test::starts_of(index), test::starts_of(reference));
        ASSERT_EQ(index.data_end(), reference.data_end());
        // The same file is read in chunks of various sizes. One byte per chunk puts a boundary
        // between '\r' and '\n' and between doubled quotes, so a state lost between chunks would
        // change the row starts.
        for (const uint64_t chunk : {1u, 7u, 64u, 4096u}) {
            auto [sender, receiver] = make_channel<IndexEvent>();
            EXPECT_EQ(test::starts_of(build_index(*source, ',', chunk, sender)),
                      test::starts_of(reference));
        }
        for (const uint64_t max_rows : {0u, 1u, 5u, 1000u}) {
            const RowIndex preview = read_preview(*source, ',', max_rows);
            // A preview holds the first rows up to the limit, or the whole file if that is
            // shorter; a limit of 0 gives an empty index.
            const size_t n = std::min<size_t>(max_rows, reference.row_count());
            const auto starts = test::starts_of(reference);
            EXPECT_EQ(test::starts_of(preview),
                      std::vector(starts.begin(), starts.begin() + static_cast<std::ptrdiff_t>(n)));
            EXPECT_EQ(preview.row_count(), n);
        }

        const char separator = random_separator(fuzz);
        const auto sep = static_cast<uint8_t>(separator);
        const bool latin1 = fuzz.chance(50);
        // The index was built with ',' while the fields are read with another separator. The row
        // bounds stay those of the index, so the expected fields are split from the same spans.
        const auto rows = read_row_range(*source, index, 0, index.row_count() + 2, sep, latin1);
        ASSERT_EQ(rows.size(), index.row_count());
        RowBatchReader batch;
        uint64_t next = 0;
        batch.for_each(*source, index, 0, index.row_count() + 2,
                       [&](uint64_t row, std::span<const uint8_t> prepared) {
                           // Counts up on each call, so a skipped, repeated or misplaced row is
                           // noticed. The assertion leaves just the lambda, and the check behind
                           // the loop catches calls that never came.
                           ASSERT_EQ(row, next++);
                           EXPECT_EQ(as_chars(prepared), reference_prepared(bytes, index, row));
                       });
        EXPECT_EQ(next, index.row_count());
        for (uint64_t row = 0; row < index.row_count(); ++row) {
            const std::string prepared = reference_prepared(bytes, index, row);
            const Fields fields = reference_decoded_fields(prepared, separator, latin1);
            EXPECT_EQ(rows[row].row, row);
            EXPECT_EQ(rows[row].fields, fields);
            EXPECT_EQ(line_text(*source, index, row, latin1), reference_decode(prepared, latin1));
            // The drawn column may be one or two places behind the last field, where the answer
            // has to be no value, not an empty text.
            const size_t column = fuzz.below(fields.size() + 2);
            EXPECT_EQ(field_at(*source, index, row, sep, column, latin1),
                      column < fields.size() ? std::optional(fields[column]) : std::nullopt);
        }
        EXPECT_EQ(field_at(*source, index, index.row_count(), sep, 0, latin1), std::nullopt);
        // The highest row number is used because row + 1 wraps to 0, which a careless bound check
        // would accept.
        EXPECT_EQ(line_text(*source, index, UINT64_MAX, latin1), "");
        EXPECT_TRUE(row_page(*source, index, UINT64_MAX - 1, UINT64_MAX, sep, latin1).empty());

        // Reads at any offset: the file's bytes, or an error.
        for (int i = 0; i < 200; ++i) {
            const std::vector<uint64_t> starts = {0, fuzz.below(bytes.size() + 2), UINT64_MAX - 1};
            const uint64_t start = fuzz.pick(starts);
            const uint64_t len = fuzz.chance(90) ? fuzz.below(64) : UINT64_MAX;
            const auto read = source->read_range(start, len);
            // Compares the length with the bytes left, after the start is known to be inside.
            // Adding would wrap: 3 + UINT64_MAX is 2. An empty read at the very end is inside, one
            // byte further is not.
            const bool inside = start <= bytes.size() && len <= bytes.size() - start;
            ASSERT_EQ(read.has_value(), inside);
            if (inside) {
                EXPECT_EQ(std::string(read->begin(), read->end()), bytes.substr(start, len));
            }
        }
    }
}

TEST(Robustness, DialectSniffingOnAnySample) {
    Fuzz fuzz(6);
    for (int i = 0; i < 5'000; ++i) {
        // The table's separator changes with `i`, so each of the four candidates is the real one
        // in turn.
        std::string sample =
            fuzz.chance(50) ? fuzz.bytes(60) : random_table(fuzz, 6, ",;\t|"[i % 4]);
        if (fuzz.chance(20))
            sample.resize(fuzz.below(sample.size() + 1));  // a character cut by the sample's end
        EXPECT_EQ(sniff_dialect(as_bytes(sample)), reference_sniff(sample))
            << testing::PrintToString(sample);
    }
}

TEST(Robustness, ColumnKindsOnRandomFiles) {
    Fuzz fuzz(7);
    TempDir dir;
    for (int round = 0; round < 8; ++round) {
        const char separator = random_separator(fuzz);
        auto file = indexed_file(dir, "k" + std::to_string(round) + ".csv",
                                 random_table(fuzz, 300, separator));
        const bool latin1 = fuzz.chance(30);
        for (size_t column = 0; column < 4; ++column) {
            const uint64_t first_row = random_first_row(fuzz, file.index->row_count());
            size_t counted = 0, numbers = 0, dates = 0, bools = 0;
            // The window is measured by subtraction, because first_row + KIND_SAMPLE_ROWS would
            // wrap for the highest first row. That row also fails the first condition, which
            // leaves nothing counted.
            for (uint64_t row = first_row;
                 row < file.index->row_count() && row - first_row < KIND_SAMPLE_ROWS; ++row) {
                const auto field = field_at(*file.source, *file.index, row,
                                            static_cast<uint8_t>(separator), column, latin1);
                // A missing field is treated as an empty one. Neither counts toward the share, but
                // both use up a row of the sample.
                const std::string value = field ? reference_trim(*field) : "";
                if (value.empty())
                    continue;
                ++counted;
                std::string lower = value;
                ascii_lowercase_in_place(lower);
                // Each value goes into one count at most, and the number rule is asked first.
                if (reference_number(value)) {
                    ++numbers;
                } else if (lower == "yes" || lower == "no" || lower == "oui" || lower == "non" ||
                           lower == "true" || lower == "false" || lower == "vrai" ||
                           lower == "faux") {
                    ++bools;
                } else if (reference_timestamp(value)) {
                    ++dates;
                }
            }
            // Nine tenths, rounded up: 10 values need 99 / 10 = 9, 11 values need 108 / 10 = 10,
            // and a single value needs 18 / 10 = 1.
            const size_t needed = (9 * counted + 9) / 10;
            // An empty sample must be caught first, since it needs 0 and would otherwise pass as
            // Number.
            const ColumnKind expected = counted == 0        ? ColumnKind::Text
                                        : numbers >= needed ? ColumnKind::Number
                                        : dates >= needed   ? ColumnKind::Date
                                        : bools >= needed   ? ColumnKind::Bool
                                                            : ColumnKind::Text;
            EXPECT_EQ(infer_column_kind(*file.source, *file.index, static_cast<uint8_t>(separator),
                                        column, first_row, latin1),
                      expected);
        }
    }
}

// A timestamp in one of the accepted forms, often out of range or damaged.
std::string timestamp_like(Fuzz& fuzz) {
    // Decided once for the whole timestamp: in four of five cases the parts are in range before
    // any edits, otherwise each is drawn from a range that reaches past its limits, such as months
    // 0 to 13.
    const bool sane = fuzz.chance(80);
    const auto number = [&](uint64_t low, uint64_t high, uint64_t wild, size_t width) {
        const uint64_t v = sane ? low + fuzz.below(high - low + 1) : fuzz.below(wild);
        const std::string text = std::to_string(v);
        // Pads with zeros to the width and never cuts, as the width test keeps the subtraction
        // from wrapping.
        return std::string(width > text.size() ? width - text.size() : 0, '0') + text;
    };
    const std::string date_sep = fuzz.chance(15) ? "/" : "-";
    static const std::vector<std::string> time_seps = {" ", "T", "t", "_"};
    // The day stops at 28 in the sane case, so the date exists in any month of any year.
    std::string s = number(0, 9999, 10000, 4) + date_sep + number(1, 12, 14, 2) + date_sep +
                    number(1, 28, 33, 2) + fuzz.pick(time_seps) + number(0, 23, 26, 2) + ":" +
                    number(0, 59, 62, 2) + ":" + number(0, 59, 62, 2);
    if (fuzz.chance(40)) {
        s += ".";
        // From 0 to 12 digits: none leaves a bare point, which must be refused, and more than nine
        // exceeds what nanoseconds can hold.
        const uint64_t n = fuzz.below(13);
        for (uint64_t i = 0; i < n; ++i)
            s += static_cast<char>('0' + fuzz.below(10));
    }
    static const std::vector<std::string> zones = {"Z",      "z",      "+02:00", "-05:30",
                                                   "+23:59", "-00:00", "+24:00", "+02:60",
                                                   "+02",    "+0200",  "Z ",     "ZZ"};
    if (fuzz.chance(40))
        s += fuzz.pick(zones);
    for (int edits = fuzz.chance(25) ? 1 + static_cast<int>(fuzz.below(2)) : 0; edits > 0;
         --edits) {
        // A first edit can leave the string empty. below(0) then gives 0, and erasing or inserting
        // at 0 is still allowed on an empty string.
        const size_t at = fuzz.below(s.size());
        switch (fuzz.below(3)) {
            case 0:
                s.erase(at, 1);
                break;
            case 1:
                s.insert(at, fuzz.piece());
                break;
            default:
                s.resize(at);
        }
    }
    static const std::vector<std::string> spaces = {"", "", " ", "\t", "\xC2\xA0", "\xE3\x80\x80"};
    return valid_text(fuzz.pick(spaces) + s + fuzz.pick(spaces));
}

TEST(Robustness, TimestampsFollowTheirPatterns) {
    Fuzz fuzz(8);
    for (int i = 0; i < 4'000; ++i) {
        const std::string text = timestamp_like(fuzz);
        EXPECT_EQ(parse_timestamp(text), reference_timestamp(text)) << testing::PrintToString(text);
        // As the start of a longer line, with anything after it.
        const std::string line = text + valid_text(fuzz.bytes(6));
        EXPECT_EQ(leading_timestamp(line), reference_leading_timestamp(line))
            << testing::PrintToString(line);
    }
}

// Free text with level words, key=value tokens and timestamps among adversarial bytes.
std::string log_text(Fuzz& fuzz) {
    static const std::vector<std::string> words = {"ERROR",
                                                   "error",
                                                   "Err",
                                                   "ERR",
                                                   "fatal_error",
                                                   "TERRORIST",
                                                   "INFORMATION",
                                                   "info",
                                                   "WARN",
                                                   "warning",
                                                   "NOTICE",
                                                   "debug",
                                                   "TRACE",
                                                   "CRITICAL",
                                                   "critical1",
                                                   "level=warn",
                                                   "level=\"info\"",
                                                   "lvl=DEBUG",
                                                   "LEVEL=Error",
                                                   "severity=bogus",
                                                   "ts=2024-03-01T10:00:00Z",
                                                   "time=\"2024-03-01",
                                                   "12:00:00\"",
                                                   "timestamp=2024/03/01",
                                                   "a=1",
                                                   "b=2",
                                                   "=x",
                                                   "y=",
                                                   "\xC3\xA9t\xC3\xA9=1",
                                                   "k.v_1=2",
                                                   "msg=\"hello world\""};
    std::string line;
    if (fuzz.chance(40))
        line += timestamp_like(fuzz);
    const uint64_t n = fuzz.below(8);
    for (uint64_t i = 0; i < n; ++i) {
        line += fuzz.chance(50) ? fuzz.pick(words) : fuzz.piece();
        // Four times in ten no space follows, so words grow together: "ERROR" and "info" become
        // "ERRORinfo", in which neither stands alone.
        line += fuzz.chance(60) ? " " : "";
    }
    return line;
}

std::string json_value(Fuzz& fuzz, int depth) {
    static const std::vector<std::string> scalars = {"null",
                                                     "true",
                                                     "false",
                                                     "0",
                                                     "-0",
                                                     "1.5",
                                                     "1e5",
                                                     "-12",
                                                     "18446744073709551615",
                                                     "18446744073709551616",
                                                     "-9223372036854775809",
                                                     "1E400",
                                                     "1e-400",
                                                     "0.1",
                                                     "123456789012345678901234567890",
                                                     "\"warn\"",
                                                     "\"Error\"",
                                                     "\"info \"",
                                                     "30"};
    // The last key spells "level" with an escape, so it matches after JSON decoding but not in the
    // raw text. Keys are drawn with repetition, and an object may hold the same key twice.
    static const std::vector<std::string> keys = {"level", "lvl",        "severity", "timestamp",
                                                  "time",  "@timestamp", "ts",       "msg",
                                                  "a",     "b",          "",         "le\\u0076el"};
    // From depth 4 on the two container cases are out of reach, which ends the recursion; arrays
    // and objects nest at most four deep.
    switch (fuzz.below(depth > 3 ? 4 : 6)) {
        case 0:
            return fuzz.pick(scalars);
        case 1:
            // The library's dump adds the quotes and escapes, so these strings are valid JSON
            // whatever the text contains.
            return Json(timestamp_like(fuzz)).dump();
        case 2:
            return Json(valid_text(fuzz.bytes(5))).dump();
        case 3:
            return "\"" + fuzz.bytes(3) + "\"";  // raw bytes: control bytes, invalid UTF-8
        case 4: {
            std::string out = "{";
            const uint64_t n = fuzz.below(5);
            for (uint64_t i = 0; i < n; ++i) {
                out += (i > 0 ? "," : "") + std::string("\"") + fuzz.pick(keys) + "\":";
                out += json_value(fuzz, depth + 1);
            }
            return out + "}";
        }
        default: {
            std::string out = "[";
            const uint64_t n = fuzz.below(4);
            for (uint64_t i = 0; i < n; ++i)
                out += (i > 0 ? ", " : "") + json_value(fuzz, depth + 1);
            return out + "]";
        }
    }
}

std::string json_line(Fuzz& fuzz) {
    std::string line = json_value(fuzz, 0);
    // Wraps many of the values that are not objects in one, since the level and time keys are
    // looked up in objects. front() is fine here because each case of json_value returns some
    // text.
    if (line.front() != '{' && fuzz.chance(60))
        line = "{\"level\":\"info\",\"v\":" + line + "}";
    // An inserted piece often breaks the JSON, which leads to the path that treats the line as
    // plain text.
    if (fuzz.chance(20))
        line.insert(fuzz.below(line.size() + 1), fuzz.piece());
    if (fuzz.chance(10))
        line = " \t" + line + " ";
    return valid_text(line);
}

// `text` is the line that was parsed and serves for the failure message alone; the three parts are
// checked separately to show which one differs.
void expect_log_line(const LogLine& line, const LogLine& expected, const std::string& text) {
    EXPECT_EQ(line.text, expected.text) << testing::PrintToString(text);
    EXPECT_EQ(line.level, expected.level) << testing::PrintToString(text);
    EXPECT_EQ(line.timestamp, expected.timestamp) << testing::PrintToString(text);
}

TEST(Robustness, LogLinesInEveryFormat) {
    Fuzz fuzz(9);
    for (int i = 0; i < 1'500; ++i) {
        const std::string text = valid_text(log_text(fuzz));
        EXPECT_EQ(detect_level_word(text), reference_level_word(text))
            << testing::PrintToString(text);
        expect_log_line(parse_log_line(text, LogFormat::Plain), reference_plain(text), text);
        expect_log_line(parse_log_line(text, LogFormat::KeyValue), reference_key_value(text), text);
        // Text that is mostly not JSON is parsed as JSON on purpose, to reach the fallback to
        // plain text.
        expect_log_line(parse_log_line(text, LogFormat::Json), reference_json(text), text);
        const std::string json = json_line(fuzz);
        expect_log_line(parse_log_line(json, LogFormat::Json), reference_json(json), json);
        // Raw bytes break the parsers' precondition of valid text: they must stay safe.
        const std::string raw = fuzz.bytes(20);
        // The results are dropped: for such input there is no expected value, just the demand that
        // each call returns.
        for (const LogFormat format : {LogFormat::Plain, LogFormat::KeyValue, LogFormat::Json})
            parse_log_line(raw, format);
        parse_timestamp(raw);
        parse_level(raw);
    }
}

TEST(Robustness, LogFormatDetectionOnAnySample) {
    Fuzz fuzz(10);
    for (int i = 0; i < 1'500; ++i) {
        std::string sample;
        // Up to 29 lines, more than the 20 that the reference looks at, so lines behind the limit
        // must not change the answer. With none the format is Plain.
        const uint64_t lines = fuzz.below(30);
        for (uint64_t k = 0; k < lines; ++k) {
            switch (fuzz.below(4)) {
                case 0:
                    sample += json_line(fuzz);
                    break;
                case 1:
                    sample += log_text(fuzz);
                    break;
                case 2:
                    sample += fuzz.bytes(6);
                    break;
                default:
                    // Blank lines with and without characters; both must be passed over without
                    // using up the limit.
                    sample += fuzz.chance(50) ? " \t\r" : "";
            }
            sample += "\n";
        }
        EXPECT_EQ(detect_log_format(as_bytes(sample)), reference_log_format(sample))
            << testing::PrintToString(sample);
    }
}

// Lines of megabytes made of one repeated piece: quotes, brackets, digits, level-word stems.
TEST(Robustness, HugeAndDeepLinesStaySafe) {
    constexpr size_t SIZE = 128 * 1024;
    const auto repeat = [](std::string_view piece) {
        std::string line;
        // Whole pieces are added until SIZE is reached, so the line ends on a complete piece and
        // may be a few bytes longer.
        while (line.size() < SIZE)
            line += piece;
        return line;
    };
    for (std::string_view piece : {"\"", "[", "{\"a\":", "9", "ERR", "E", ",", "\xFF", "\\u00e9",
                                   "2024-03-01 ", "level=x ", " ", "\xC3\xA9"}) {
        const std::string line = repeat(piece);
        const std::string text = valid_text(line);
        for (const LogFormat format : {LogFormat::Plain, LogFormat::KeyValue, LogFormat::Json}) {
            const LogLine parsed = parse_log_line(text, format);
            EXPECT_FALSE(parsed.text.empty());
        }
        // Repeated "ERR" or "E" makes a line full of near matches, none of which stands alone; a
        // search that starts over at each one would take very long.
        EXPECT_EQ(detect_level_word(text), reference_level_word(text));
        detect_log_format(as_bytes(line));
        sniff_dialect(as_bytes(std::string_view(line).substr(0, SNIFF_SAMPLE_BYTES)));
        // A line of quotes or commas gives the splitter one huge field or more than 130,000 empty
        // ones.
        EXPECT_EQ(split_fields(as_bytes(line), ',', false),
                  reference_decoded_fields(line, ',', false));
        parse_number(text);
        escape_csv_field(text);
    }
    // Nesting far past what is written back: the line keeps its own text.
    const std::string deep = repeat("[") + std::string(SIZE, ']');
    // The brackets are balanced, so this is valid JSON, yet the line itself must come back and not
    // an indented copy.
    EXPECT_EQ(parse_log_line(deep, LogFormat::Json).text, deep);
    const std::string digits = "{\"level\":\"warn\",\"n\":" + std::string(100'000, '7') + "}";
    EXPECT_EQ(parse_log_line(digits, LogFormat::Json).text, digits);  // beyond a double
    EXPECT_TRUE(std::isinf(*parse_number(std::string(100'000, '7'))));
    // 100,000 zeros behind the point push the value below the smallest double, and the correct
    // result is 0, not a failure.
    EXPECT_EQ(*parse_number("0." + std::string(100'000, '0') + "1"), 0.0);
}

TEST(Robustness, ExportCellsFollowTheGuardAndQuotingRules) {
    Fuzz fuzz(11);
    for (int i = 0; i < 10'000; ++i) {
        std::string text = valid_text(fuzz.bytes(6));
        // A minus in front of number-like text reaches both sides of the guard rule: "-5" stays as
        // it is, "-+5" is no number and gets the apostrophe.
        if (fuzz.chance(30))
            text = "-" + number_like(fuzz);
        EXPECT_EQ(escape_csv_field(text), reference_cell(text)) << testing::PrintToString(text);
    }
}

TEST(Robustness, ExportedRowsMatchTheirFields) {
    Fuzz fuzz(12);
    TempDir dir;
    for (int round = 0; round < 20; ++round) {
        // First a separator byte that is part of a UTF-8 character (A9 of "\xC3\xA9"): the row
        // splits inside the character, and the pieces decode to replacement characters.
        const char separator = round == 0 ? '\xA9' : random_separator(fuzz);
        // The first round has the bytes C3 A9 74 C3 A9. Cut at A9 they give C3, then 74 C3, then
        // an empty field, so the line is U+FFFD, a comma, "t" with U+FFFD, a comma and the line
        // end.
        const std::string bytes =
            round == 0 ? "\xC3\xA9t\xC3\xA9\n" : random_table(fuzz, 200, separator);
        auto file = indexed_file(dir, "e" + std::to_string(round) + ".csv", bytes);
        // The first round must read as UTF-8: as Latin-1 the lone C3 would be a character and no
        // replacement would appear.
        const bool latin1 = round > 0 && fuzz.chance(40);
        // Goes two rows past the end, where the export has to give an empty text and not even a
        // line end.
        for (uint64_t row = 0; row < file.index->row_count() + 2; ++row) {
            const std::string expected =
                row < file.index->row_count()
                    ? reference_line(reference_decoded_fields(
                          reference_prepared(bytes, *file.index, row), separator, latin1))
                    : "";
            EXPECT_EQ(render_export_row(*file.source, *file.index, row,
                                        static_cast<uint8_t>(separator), latin1),
                      expected)
                << "separator " << int(static_cast<uint8_t>(separator)) << " row "
                << testing::PrintToString(reference_prepared(bytes, *file.index, row));
        }
    }
}

// ==== Jobs on random binary files ====

struct JobFile {
    IndexedFile file;
    // The same bytes that were written to the file, so that references can work on memory and need
    // no reader of the engine.
    std::string bytes;
    char separator;
    bool latin1;
};

JobFile random_job_file(Fuzz& fuzz, const TempDir& dir, const std::string& name, size_t rows) {
    const char separator = random_separator(fuzz);
    // One file in five is a loose run of up to four pieces per requested row; the others are
    // tables built with the job's separator.
    std::string bytes =
        fuzz.chance(20) ? fuzz.bytes(rows * 4) : random_table(fuzz, rows, separator);
    auto file = indexed_file(dir, name, bytes);
    // indexed_file is done with the bytes when they are moved into the result. The braces are
    // evaluated from left to right, so the last draw comes after the others.
    return {file, std::move(bytes), separator, fuzz.chance(30)};
}

TEST(Robustness, RowSearchMatchesAPlainLoop) {
    Fuzz fuzz(13);
    TempDir dir;
    for (int round = 0; round < 10; ++round) {
        const auto job = random_job_file(fuzz, dir, "s" + std::to_string(round) + ".csv", 1500);
        for (int k = 0; k < 4; ++k) {
            const size_t column = fuzz.below(4);
            const bool case_sensitive = fuzz.chance(50);
            const uint64_t first_row = random_first_row(fuzz, job.file.index->row_count());
            // The empty needle comes first in each round, to make sure that it is covered: it has
            // to list the rows from first_row on, with or without the column.
            const std::string needle = k == 0
                                           ? ""
                                           : random_needle(fuzz, *job.file.source, *job.file.index,
                                                           job.separator, job.latin1);
            // The job gets shared handles on the file and its index and a cancel flag of its own
            // that nobody sets, so it must run to the end; done_rows also checks that it was not
            // cancelled.
            const Rows got = done_rows(spawn_row_search(
                job.file.source, job.file.index, static_cast<uint8_t>(job.separator), column,
                needle, case_sensitive, first_row, job.latin1, CancelFlag()));
            EXPECT_EQ(got, reference_row_search(job.file, job.separator, column, needle,
                                                case_sensitive, first_row, job.latin1))
                << testing::PrintToString(needle);
        }
    }
}

TEST(Robustness, FileSearchMatchesAPlainScan) {
    Fuzz fuzz(14);
    TempDir dir;
    for (int round = 0; round < 10; ++round) {
        const auto job = random_job_file(fuzz, dir, "f" + std::to_string(round) + ".csv", 1500);
        for (int k = 0; k < 4; ++k) {
            const bool case_sensitive = fuzz.chance(50);
            std::string needle = k == 0 ? "" : fuzz.bytes(2);
            // Half the needles, the first one included, are replaced by 1 to 5 bytes taken from
            // the file. They can cover a separator or a line end, which the search must treat like
            // any other byte.
            if (fuzz.chance(50) && !job.bytes.empty())  // raw bytes of the file, line ends too
                needle = job.bytes.substr(fuzz.below(job.bytes.size()), 1 + fuzz.below(5));
            const Rows got = done_rows(spawn_file_search(job.file.source, job.file.index, needle,
                                                         case_sensitive, CancelFlag()));
            // The expected rows come from the bytes in memory, while the job reads the file; the
            // index is used on both sides to turn offsets into rows.
            EXPECT_EQ(got,
                      reference_file_search(job.bytes, *job.file.index, needle, case_sensitive))
                << testing::PrintToString(needle);
        }
    }
}

TEST(Robustness, LogFilterMatchesParsingEveryLine) {
    Fuzz fuzz(15);
    TempDir dir;
    for (int round = 0; round < 8; ++round) {
        std::string bytes;
        std::vector<DateTime> times;
        for (int line = 0; line < 600; ++line) {
            switch (fuzz.below(4)) {
                case 0:
                    bytes += json_line(fuzz);
                    break;
                case 1:
                    bytes += log_text(fuzz);
                    break;
                default:
                    bytes += fuzz.bytes(8);
            }
            bytes += fuzz.chance(90) ? "\n" : "\r\n";
        }
        auto file = indexed_file(dir, "l" + std::to_string(round) + ".log", bytes);
        const bool latin1 = fuzz.chance(30);
        // Collects timestamps that occur in the file to serve as bounds. A bound then often equals
        // a line's time exactly, which tests that both ends of the range are included.
        for (uint64_t row = 0; row < file.index->row_count(); ++row) {
            for (const LogFormat format : {LogFormat::Plain, LogFormat::KeyValue}) {
                if (auto t =
                        parse_log_line(line_text(*file.source, *file.index, row, latin1), format)
                            .timestamp) {
                    times.push_back(*t);
                }
            }
        }
        for (int k = 0; k < 6; ++k) {
            const LogFormat format = std::vector{LogFormat::Json, LogFormat::KeyValue,
                                                 LogFormat::Plain}[static_cast<size_t>(k % 3)];
            std::vector<uint8_t> levels;
            for (const uint8_t code : std::array<uint8_t, 6>{0, 1, 2, 3, 4, 9}) {
                if (fuzz.chance(30))
                    levels.push_back(code);
            }
            // No bound in half the cases, and none when the file has no timestamps. The two are
            // drawn apart, so `from` may be later than `to`, and then no row can match.
            const auto bound = [&]() -> std::optional<DateTime> {
                if (times.empty() || fuzz.chance(50))
                    return std::nullopt;
                return times[fuzz.below(times.size())];
            };
            const auto from = bound(), to = bound();
            const uint64_t first_row = random_first_row(fuzz, file.index->row_count());
            Rows expected;
            for (uint64_t row = first_row; row < file.index->row_count(); ++row) {
                // Uses the engine's own line parser, so this test is about the filter giving what
                // parsing each line would give; LogLinesInEveryFormat checks the parser itself.
                const LogLine line =
                    parse_log_line(line_text(*file.source, *file.index, row, latin1), format);
                // An empty list of levels lets each line through. Otherwise a line without a level
                // is left out.
                const bool level_ok =
                    levels.empty() ||
                    (line.level && std::find(levels.begin(), levels.end(),
                                             static_cast<uint8_t>(*line.level)) != levels.end());
                // A line without a timestamp passes only if neither bound is set.
                const bool time_ok =
                    (!from && !to) || (line.timestamp && (!from || *from <= *line.timestamp) &&
                                       (!to || *line.timestamp <= *to));
                if (level_ok && time_ok)
                    expected.push_back(row);
            }
            EXPECT_EQ(done_rows(spawn_log_filter(file.source, file.index, format, levels, from, to,
                                                 first_row, latin1, CancelFlag())),
                      expected);
        }
    }
}

TEST(Robustness, StatisticsMatchAPlainCount) {
    Fuzz fuzz(16);
    TempDir dir;
    for (int round = 0; round < 10; ++round) {
        const auto job = random_job_file(fuzz, dir, "c" + std::to_string(round) + ".csv", 1500);
        for (int k = 0; k < 3; ++k) {
            const size_t column = fuzz.below(4);
            // May be 0 or 1, the middle or past the end, so the header row is sometimes counted
            // and the range is sometimes empty.
            const uint64_t first_row = random_first_row(fuzz, job.file.index->row_count());
            const auto stats = stats_of(spawn_column_stats(
                job.file.source, job.file.index, static_cast<uint8_t>(job.separator), column,
                first_row, job.latin1, CancelFlag()));
            ASSERT_TRUE(stats);
            expect_stats(*stats, job.file, job.separator, column, first_row, job.latin1);
        }
    }
}

TEST(Robustness, SortIsAStablePermutationInKeyOrder) {
    Fuzz fuzz(17);
    TempDir dir;
    for (int round = 0; round < 10; ++round) {
        const auto job = random_job_file(fuzz, dir, "o" + std::to_string(round) + ".csv", 1500);
        const uint64_t count = job.file.index->row_count();
        for (int k = 0; k < 3; ++k) {
            Rows rows;
            if (k == 0) {
                for (uint64_t row = 0; row < count; ++row)
                    rows.push_back(row);
            } else {  // any order, duplicates, rows past the end
                // Up to 2 * count + 2 entries, also when the file has no rows. Numbers from
                // `count` up stand for rows that do not exist; the sort has to keep them, ordered
                // as empty texts.
                const uint64_t n = fuzz.below(2 * count + 3);
                for (uint64_t i = 0; i < n; ++i)
                    rows.push_back(fuzz.chance(5) ? count + fuzz.below(3) : fuzz.below(count + 1));
            }
            const size_t column = fuzz.below(3);
            const bool ascending = fuzz.chance(50);
            // `rows` is passed on to the reference too, so the order of equal keys can be
            // compared, not just the set of rows.
            EXPECT_EQ(done_rows(spawn_sort(job.file.source, job.file.index,
                                           static_cast<uint8_t>(job.separator), column, rows,
                                           ascending, job.latin1, CancelFlag())),
                      reference_sort(job.file, job.separator, column, rows, ascending, job.latin1));
        }
    }
}

// Long texts sharing long prefixes, NUL bytes included, in runs longer than the sort's blocks.
TEST(Robustness, SortOfLongTextsWithCommonPrefixes) {
    Fuzz fuzz(18);
    TempDir dir;
    std::string bytes;
    const std::vector<std::string> prefixes = {std::string(70, 'p'),
                                               std::string(9, 'p'),
                                               std::string(8, 'p'),
                                               std::string(16, '\0'),
                                               "pp",
                                               "",
                                               " 1",
                                               "\xEF\xBF\xBD"};
    // Commas, quotes and line ends do not occur, so 3,000 fields make 3,000 rows of one column.
    // Tails of up to 11 characters from a set of five make texts that differ late or not at all.
    for (int row = 0; row < 3000; ++row) {
        std::string field = fuzz.pick(prefixes);
        const uint64_t tail = fuzz.below(12);
        for (uint64_t i = 0; i < tail; ++i)
            field += "\0p\x01\xFFq"[fuzz.below(5)];
        bytes += field + "\n";
    }
    auto file = indexed_file(dir, "long.csv", bytes);
    // The list is far longer than the file, so a row comes up about 23 times on average and the
    // equal keys form long runs.
    Rows rows;
    for (int i = 0; i < 70'000; ++i)
        rows.push_back(fuzz.below(file.index->row_count()));
    Rows expected = reference_sort(file, ',', 0, rows, true, false);
    EXPECT_EQ(
        done_rows(spawn_sort(file.source, file.index, ',', 0, rows, true, false, CancelFlag())),
        expected);
    // Equal keys are reversed along with the rest in descending order, so the mirrored list is the
    // exact expectation.
    std::reverse(expected.begin(), expected.end());
    EXPECT_EQ(
        done_rows(spawn_sort(file.source, file.index, ',', 0, rows, false, false, CancelFlag())),
        expected);
}

TEST(Robustness, ExportReadsBackAsTheGuardedFields) {
    Fuzz fuzz(19);
    TempDir dir;
    for (int round = 0; round < 10; ++round) {
        const auto job = random_job_file(fuzz, dir, "x" + std::to_string(round) + ".csv", 1000);
        const uint64_t count = job.file.index->row_count();
        Rows rows;
        ExportRows export_rows{ExportRows::Range{}};
        if (fuzz.chance(50)) {
            // The end is drawn without regard to the start: it may lie before it, which means no
            // rows, or up to four rows past the last one.
            const uint64_t start = fuzz.below(count + 1), end = fuzz.below(count + 5);
            export_rows.value = ExportRows::Range{start, end};
            for (uint64_t row = start; row < end; ++row)
                rows.push_back(row);
        } else {
            const uint64_t n = fuzz.below(2 * count + 2);
            for (uint64_t i = 0; i < n; ++i)
                rows.push_back(fuzz.below(count + 3));
            export_rows.value =
                ExportRows::List{std::make_shared<const std::vector<uint64_t>>(rows)};
        }
        // No header and a header without names are different cases: the first writes nothing, the
        // second writes an empty line.
        std::optional<Fields> header;
        if (fuzz.chance(50)) {
            header.emplace();
            for (uint64_t i = fuzz.below(4); i > 0; --i)
                header->push_back(valid_text(fuzz.bytes(3)));
        }
        const auto out = dir.path() / ("out" + std::to_string(round) + ".csv");
        const auto failed = export_outcome(
            spawn_export(job.file.source, job.file.index, static_cast<uint8_t>(job.separator),
                         header, export_rows, out, job.latin1, CancelFlag()));
        ASSERT_EQ(failed, std::nullopt);

        std::string expected = header ? reference_line(*header) : "";
        std::vector<Fields> expected_cells;
        // Adds the apostrophe but no quotes, because read_csv takes the quotes away and leaves the
        // apostrophe in the cell.
        const auto guarded = [](Fields fields) {
            for (auto& field : fields) {
                const bool guard =
                    !field.empty() && (field[0] == '=' || field[0] == '+' || field[0] == '@' ||
                                       (field[0] == '-' && !reference_number(field)));
                field = (guard ? "'" : "") + field;
            }
            return fields;
        };
        if (header)  // no names at all still make a line, read back as one empty cell
            expected_cells.push_back(header->empty() ? Fields{""} : guarded(*header));
        for (uint64_t row : rows) {
            // A row that does not exist adds no line, neither from a range nor from a list.
            if (row >= count)
                continue;
            const Fields fields = reference_decoded_fields(
                reference_prepared(job.bytes, *job.file.index, row), job.separator, job.latin1);
            expected += reference_line(fields);
            expected_cells.push_back(guarded(fields));
        }
        const std::string written = read_file(out);
        // The file is compared byte for byte and then read back as cells. The second check holds
        // the quoting to what a CSV reader understands, independent of reference_line.
        EXPECT_EQ(written, expected);
        EXPECT_EQ(read_csv(written), expected_cells);
        EXPECT_EQ(reference_utf8(written).invalid_parts, 0u);
    }
}

// ==== Files that change under the jobs ====

// Every job of a document on one file, each checked against what the row readers give.
struct AllJobs {
    Rows search, file_search, log_filter, sort;
    std::optional<ColumnStats> stats;
    std::optional<std::string> export_failed;
    std::string exported;
};

AllJobs run_all_jobs(const IndexedFile& file, const std::filesystem::path& out) {
    AllJobs jobs;
    // The rows go to the sort from last to first, so an unchanged list would be noticed and rows
    // with equal keys have a known input order.
    Rows all(file.index->row_count());
    std::iota(all.begin(), all.end(), 0);
    std::reverse(all.begin(), all.end());
    jobs.search = done_rows(
        spawn_row_search(file.source, file.index, ',', 1, "a", false, 0, false, CancelFlag()));
    // Holds the separator, so it can match only in the raw bytes across the end of the first
    // field, not inside any one field.
    jobs.file_search =
        done_rows(spawn_file_search(file.source, file.index, "7,", true, CancelFlag()));
    jobs.log_filter =
        done_rows(spawn_log_filter(file.source, file.index, LogFormat::Plain, {4}, std::nullopt,
                                   std::nullopt, 0, false, CancelFlag()));
    jobs.sort =
        done_rows(spawn_sort(file.source, file.index, ',', 0, all, true, false, CancelFlag()));
    jobs.stats =
        stats_of(spawn_column_stats(file.source, file.index, ',', 1, 0, false, CancelFlag()));
    // The range ends five rows behind the last one, which the export must take as the end of the
    // file, not as an error.
    const uint64_t past_the_end = file.index->row_count() + 5;
    jobs.export_failed = export_outcome(spawn_export(file.source, file.index, ',', std::nullopt,
                                                     ExportRows{ExportRows::Range{0, past_the_end}},
                                                     out, false, CancelFlag()));
    // Read after the final event was received, when the job has finished with the file.
    jobs.exported = read_file(out);
    return jobs;
}

std::string numbered_rows(size_t rows) {
    std::string bytes;
    for (size_t i = 0; i < rows; ++i) {
        // The multiplication comes first, so the numbers jump about: 0, 7919, 15838. They do not
        // repeat within the first 100,003 rows. Each third row has "xyz" and each eleventh ends in
        // " ERROR", so row 0 is "0,xyz ERROR".
        bytes += std::to_string(i * 7919 % 100'003) + "," + (i % 3 ? "abc" : "xyz") +
                 (i % 11 ? "" : " ERROR") + "\n";
    }
    return bytes;
}

TEST(Robustness, JobsOnAFileTruncatedUnderTheirIndex) {
    TempDir dir;
    const std::string bytes = numbered_rows(20'000);
    for (const size_t kept : {size_t{0}, bytes.size() / 2}) {
        // Written and indexed at full length in each round, and cut afterwards, so the index
        // points to rows that are no longer in the file.
        auto file = indexed_file(dir, "t.csv", bytes);
        std::filesystem::resize_file(file.source->path(), kept);
        const AllJobs jobs = run_all_jobs(file, dir.path() / "t-out.csv");
        // What the readers give now: rows past the new end read as empty.
        EXPECT_EQ(jobs.search, reference_row_search(file, ',', 1, "a", false, 0, false));
        Rows errors;
        for (uint64_t row = 0; row < file.index->row_count(); ++row) {
            if (line_text(*file.source, *file.index, row, false).ends_with(" ERROR"))
                errors.push_back(row);
        }
        EXPECT_EQ(jobs.log_filter, errors);
        Rows all(file.index->row_count());
        std::iota(all.begin(), all.end(), 0);
        std::reverse(all.begin(), all.end());
        EXPECT_EQ(jobs.sort, reference_sort(file, ',', 0, all, true, false));
        ASSERT_TRUE(jobs.stats);
        expect_stats(*jobs.stats, file, ',', 1, 0, false);
        // Unreadable slices of the mapping hold no occurrence.
        const Rows found = reference_file_search(bytes, *file.index, "7,", true);
        // The job may miss hits in parts it can no longer read but must not invent any, so its
        // rows have to be a subset. std::includes needs both lists in rising order, which the
        // search delivers.
        EXPECT_TRUE(std::includes(found.begin(), found.end(), jobs.file_search.begin(),
                                  jobs.file_search.end()));
        if (kept == 0) {
            EXPECT_TRUE(jobs.file_search.empty());
        }
        EXPECT_EQ(jobs.export_failed, std::nullopt);
        std::string exported;
        // Built row by row with the engine's renderer on the shortened file, so the export must
        // agree with it on rows that are gone.
        for (uint64_t row = 0; row < file.index->row_count(); ++row)
            exported += render_export_row(*file.source, *file.index, row, ',', false);
        EXPECT_EQ(jobs.exported, exported);
    }
}

TEST(Robustness, JobsOnAFileReplacedUnderThemKeepReadingTheOpenFile) {
    TempDir dir;
    auto file = indexed_file(dir, "r.csv", numbered_rows(20'000));
    const AllJobs before = run_all_jobs(file, dir.path() / "before.csv");
    // Another file moved onto the path, then the path removed: the open file stays readable.
    const auto other = dir.write("other.csv", std::string(100, '"') + "\xFF\n");
    // A rename swaps the directory entry. A descriptor that is already open goes on referring to
    // the earlier file, so the results must equal those taken before.
    std::filesystem::rename(other, file.source->path());
    const AllJobs replaced = run_all_jobs(file, dir.path() / "replaced.csv");
    std::filesystem::remove(file.source->path());
    const AllJobs removed = run_all_jobs(file, dir.path() / "removed.csv");
    for (const AllJobs* after : {&replaced, &removed}) {
        EXPECT_EQ(after->search, before.search);
        EXPECT_EQ(after->file_search, before.file_search);
        EXPECT_EQ(after->log_filter, before.log_filter);
        EXPECT_EQ(after->sort, before.sort);
        EXPECT_EQ(after->exported, before.exported);
        ASSERT_TRUE(after->stats && before.stats);
        EXPECT_EQ(after->stats->count, before.stats->count);
        EXPECT_EQ(after->stats->top_values, before.stats->top_values);
    }
    // Without these two checks the comparisons above would also pass if the jobs found nothing
    // each time.
    EXPECT_FALSE(before.search.empty());
    EXPECT_FALSE(before.log_filter.empty());
}

// A cancel at any moment, all jobs running at once: each job still ends with exactly one final
// message, last; an export that ends as cancelled leaves no file behind.
TEST(Robustness, JobsCancelledAtAnyMomentSendOneFinalMessage) {
    TempDir dir;
    auto file = indexed_file(dir, "c.csv", numbered_rows(100'000));
    Rows all(file.index->row_count());
    std::iota(all.begin(), all.end(), 0);
    // With no delay the cancel can arrive before a job has begun; after 30 ms some jobs may have
    // finished. Both endings are accepted below, and only the number and place of the final
    // messages is fixed.
    for (const int delay_ms : {0, 2, 10, 30}) {
        SCOPED_TRACE(delay_ms);
        // The same flag goes to all six jobs, so one call of cancel() must reach each of them.
        const CancelFlag cancel;
        const auto out = dir.path() / ("cancelled" + std::to_string(delay_ms) + ".csv");
        std::vector<Receiver<RowListEvent>> row_jobs;
        row_jobs.push_back(
            spawn_row_search(file.source, file.index, ',', 1, "b", false, 0, false, cancel));
        row_jobs.push_back(spawn_file_search(file.source, file.index, "9,", false, cancel));
        row_jobs.push_back(spawn_log_filter(file.source, file.index, LogFormat::Json, {4},
                                            std::nullopt, std::nullopt, 0, false, cancel));
        row_jobs.push_back(spawn_sort(file.source, file.index, ',', 0, all, false, false, cancel));
        auto stats = spawn_column_stats(file.source, file.index, ',', 0, 0, false, cancel);
        auto exported = spawn_export(
            file.source, file.index, ',', Fields{"n", "t"},
            ExportRows{ExportRows::List{std::make_shared<const std::vector<uint64_t>>(all)}}, out,
            false, cancel);
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
        cancel.cancel();

        for (auto& receiver : row_jobs) {
            // Whether the job was cancelled is not checked, since that depends on timing.
            const auto outcome = test::row_list_outcome(receiver);
            EXPECT_EQ(outcome.finals, 1u);
            EXPECT_TRUE(outcome.final_came_last);
        }
        auto stats_events = test::drain(stats);
        ASSERT_FALSE(stats_events.empty());
        EXPECT_FALSE(std::holds_alternative<StatsEvent::Progress>(stats_events.back().value));
        for (size_t i = 0; i + 1 < stats_events.size(); ++i)
            EXPECT_TRUE(std::holds_alternative<StatsEvent::Progress>(stats_events[i].value));
        const auto failed = export_outcome(std::move(exported));
        // Failing with another text than EXPORT_CANCELLED is an error. If the export was quicker
        // than the cancel, its file must be there.
        if (failed) {
            EXPECT_EQ(*failed, EXPORT_CANCELLED);
            EXPECT_FALSE(std::filesystem::exists(out));
        } else {
            EXPECT_TRUE(std::filesystem::exists(out));
        }
    }
}

// Jobs, the indexer and the file watch running while the file is cut, refilled and replaced in a
// loop: whatever they read, each sends its one final message last, and every index keeps its
// invariants.
TEST(Robustness, JobsOnAFileChangedWhileTheyRun) {
    TempDir dir;
    const std::string bytes = numbered_rows(150'000);
    auto file = indexed_file(dir, "live.csv", bytes);
    const auto path = file.source->path();
    // An index of a changing file cannot be compared with known rows, so just its shape is
    // checked: the first start is 0, the starts rise strictly, and the last row holds at least one
    // byte. An empty index must end at 0.
    const auto expect_invariants = [](const RowIndex& index) {
        if (index.row_count() == 0) {
            EXPECT_EQ(index.data_end(), 0u);
            return;
        }
        const auto starts = test::starts_of(index);
        EXPECT_EQ(starts[0], 0u);
        for (size_t i = 1; i < starts.size(); ++i)
            ASSERT_LT(starts[i - 1], starts[i]);
        EXPECT_LT(starts.back(), index.data_end());
    };

    // Atomic because the main thread sets it while the mutator reads it.
    std::atomic<bool> stop{false};
    std::thread mutator([&] {
        // The generator belongs to this thread alone, as Fuzz has no locking. The inputs repeat
        // from run to run, but the moment at which the jobs see them does not.
        Fuzz fuzz(20);
        for (int i = 0; !stop; ++i) {
            if (i % 16 == 15) {  // now and then another file at the path
                // Written under another name and then moved, so the path changes from one file to
                // the other in one step. Sources opened before keep the old file, which from then
                // on no longer changes.
                const auto next = dir.write("next.csv", bytes.substr(fuzz.below(bytes.size())));
                std::filesystem::rename(next, path);
            } else if (i % 2 == 0) {
                // The drawn length can also be larger than the file is at that moment; truncate
                // then extends it with NUL bytes.
                truncate(path.c_str(), static_cast<off_t>(fuzz.below(bytes.size())));
            } else {
                std::ofstream out(path, std::ios::binary | std::ios::app);
                const std::string junk =
                    fuzz.chance(50) ? fuzz.bytes(2000) : bytes.substr(0, 50'000);
                out.write(junk.data(), static_cast<std::streamsize>(junk.size()));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    CancelFlag watch_cancel;
    auto [watch_sender, watch_receiver] = make_channel<WatchEvent>();
    // The sender is moved into the thread and on into the job. The flag and the file are used by
    // reference, so the thread has to be joined before they go out of scope.
    std::thread watcher([&, sender = std::move(watch_sender)]() mutable {
        file_watch_job(file.source, ',', file.source->current_len(), watch_cancel,
                       std::move(sender), std::chrono::milliseconds(2));
    });

    for (int round = 0; round < 3; ++round) {
        auto opened = FileSource::open(path);
        if (!opened)
            continue;
        const std::shared_ptr<const FileSource> source = *opened;
        // Indexes in the background while the next lines index and read the same source. The two
        // may see different contents, so they are checked for their shape but not against each
        // other.
        auto indexer = spawn_default_indexer(source, ',');
        const IndexedFile live{source,
                               std::make_shared<const RowIndex>(build_index_quiet(*source, ','))};
        expect_invariants(*live.index);
        expect_invariants(read_preview(*source, ',', PREVIEW_ROWS));
        // The results are dropped, as nothing is known about the contents at this moment.
        read_row_range(*source, *live.index, 0, 2000, ',', false);
        infer_column_kind(*source, *live.index, ',', 0, 1, false);
        std::vector<uint8_t> sample(SNIFF_SAMPLE_BYTES);
        // Fails when the file is shorter than the sample right now, and the two detectors are then
        // skipped for this round.
        if (source->read_exact_at(0, sample)) {
            sniff_dialect(sample);
            detect_log_format(sample);
        }
        run_all_jobs(live, dir.path() / "live-out.csv");
        auto events = test::drain(indexer);
        ASSERT_FALSE(events.empty());
        // The indexer has to end with Done even though the file changed while it was reading.
        auto* done = std::get_if<IndexEvent::Done>(&events.back().value);
        ASSERT_NE(done, nullptr);
        expect_invariants(*done->index);
    }
    // The file stops changing first, then the watch is cancelled, and both threads are joined
    // before the locals they refer to are destroyed.
    stop = true;
    mutator.join();
    watch_cancel.cancel();
    watcher.join();
    // The watcher has ended, so whatever it sent is already in the channel and try_recv can empty
    // it without waiting.
    while (auto event = watch_receiver.try_recv()) {
        // The generic lambda fits each kind of watch event, as long as that kind carries an index.
        std::visit([&](const auto& e) { expect_invariants(*e.index); }, event->value);
    }
}

}  // namespace
}  // namespace ostrany
