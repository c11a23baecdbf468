// Shared pieces of the robustness tests, which feed adversarial input to every parser and reader
// of the engine, and run every job on random binary files: NUL bytes, 0xFF, lone carriage
// returns, unbalanced quotes, invalid UTF-8 of every kind, deep JSON, huge numbers, long lines,
// files that shrink or are replaced under the jobs. Each result is checked against a plain
// reference written from the rules, not from the code: the references used by several test
// files are here, with the random inputs and the job helpers.
#pragma once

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

namespace ostrany::robustness {

using test::indexed_file;
using test::IndexedFile;
using test::reference_index;
using test::reference_prepared;
using test::TempDir;
using Rows = std::vector<uint64_t>;
using Fields = std::vector<std::string>;
using Json = nlohmann::json;

// ---- Random adversarial bytes ----

// Pieces that parsers trip on, drawn more often than plain bytes.
inline const std::vector<std::string>& nasty_pieces() {
    // The NUL piece is built with a length, because a "\0" literal would convert to an empty
    // string.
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

class Fuzz {
  public:
    explicit Fuzz(uint64_t seed) : rng_(seed) {}

    // A bound of 0 gives 0 and draws nothing, which avoids a modulo by zero. Otherwise the result
    // lies in 0 to n - 1.
    uint64_t below(uint64_t n) { return n == 0 ? 0 : rng_() % n; }
    bool chance(uint64_t percent) { return below(100) < percent; }
    template <class T>
    const T& pick(const std::vector<T>& items) {
        // The list must not be empty, since below(0) would still give index 0. The result refers
        // into `items`, so it lives only as long as the list does.
        return items[below(items.size())];
    }

    std::string piece() {
        // Three draws in five take a nasty piece, one takes any byte value, and one takes one of
        // the ten plain characters.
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
        std::string out;
        // The bound counts pieces, not bytes: a piece can be several bytes long, so the result can
        // be longer than `max_pieces`. An empty result is possible.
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
inline bool can_complete(uint32_t bits, size_t have, size_t len) {
    // Both tables are indexed by the length in bytes. The entries for 0 and 1 are fillers, as
    // callers pass lengths from 2 to 4.
    static constexpr uint32_t FIRST[] = {0, 0, 0x80, 0x800, 0x10000};
    static constexpr uint32_t LAST[] = {0, 0, 0x7FF, 0xFFFF, 0x10FFFF};
    const size_t missing = 6 * (len - have);
    // Filling the missing bits with zeros and then with ones gives the lowest and highest
    // reachable code points, cut to the range allowed for this length. For 0xC0, bits 0 of length
    // 2 reach 0 to 0x3F, but the range begins at 0x80, so lo exceeds hi and the overlong form is
    // refused.
    const uint32_t lo = std::max(bits << missing, FIRST[len]);
    const uint32_t hi = std::min((bits << missing) | ((1u << missing) - 1), LAST[len]);
    // Only an interval wholly inside the surrogates is refused. 0xED alone reaches 0xD000 to
    // 0xDFFF and may go on; 0xED 0xA0 reaches 0xD800 to 0xD83F and may not, while 0xED 0x9F
    // reaches 0xD7C0 to 0xD7FF and may.
    return lo <= hi && !(lo >= 0xD800 && hi <= 0xDFFF);
}

struct Utf8Reference {
    std::string text;  // one U+FFFD per maximal invalid subpart
    // Offset of the first invalid part, or the whole size when there is none.
    size_t valid_prefix = 0;
    size_t invalid_parts = 0;
    // It stays false when the last bad byte cannot begin a character: input ending in 0xE2 0x82
    // sets it, input ending in 0xFF does not.
    bool last_part_cut = false;  // the last invalid part is a character the end cut short
};

// A maximal invalid subpart is the longest run of bytes that some valid character begins with
// (at least one byte).
inline Utf8Reference reference_utf8(std::string_view in) {
    Utf8Reference r;
    bool valid_so_far = true;
    size_t i = 0;
    while (i < in.size()) {
        const auto b = static_cast<uint8_t>(in[i]);
        // Length 0 marks bytes that lead nothing: continuation bytes (0x80 to 0xBF) and 0xF8
        // upwards. Leads such as 0xC0 or 0xF5 get a length here and are refused by can_complete.
        const size_t len = b < 0x80           ? 1
                           : (b >> 5) == 0x6  ? 2
                           : (b >> 4) == 0xE  ? 3
                           : (b >> 3) == 0x1E ? 4
                                              : 0;
        size_t have = 0;
        if (len == 1) {
            have = 1;
        } else if (len > 1 && can_complete(b & (0x7Fu >> len), 1, len)) {
            // The mask keeps the payload of the lead byte: 0x1F for two bytes, 0x0F for three,
            // 0x07 for four.
            uint32_t bits = b & (0x7Fu >> len);
            have = 1;
            while (have < len && i + have < in.size()) {
                const auto c = static_cast<uint8_t>(in[i + have]);
                const uint32_t next = (bits << 6) | (c & 0x3Fu);
                // The byte that breaks the run is not counted, so the outer loop reads it again as
                // a possible lead. In 0xF0 0x80 0x80 0x80 the second byte already fails, and each
                // of the four bytes becomes its own invalid part; 0xE2 0x82 at the end is a single
                // part.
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
        // Only the first invalid part sets the prefix; later ones must not move it.
        if (valid_so_far)
            r.valid_prefix = i;
        valid_so_far = false;
        ++r.invalid_parts;
        // This is overwritten for each invalid part, so the last one decides. Valid text after a
        // part also leaves it false, because the part then does not reach the end.
        r.last_part_cut = have > 0 && i + have == in.size();
        r.text += REPLACEMENT;
        // At least one byte is skipped even when `have` is 0; without that the loop would never
        // end.
        i += std::max<size_t>(have, 1);
    }
    if (valid_so_far)
        r.valid_prefix = in.size();
    return r;
}

inline std::string valid_text(std::string_view bytes) {
    return reference_utf8(bytes).text;
}

inline std::string reference_latin1(std::string_view in) {
    std::string out;
    for (const char c : in) {
        const auto b = static_cast<uint8_t>(c);
        if (b < 0x80) {
            out += c;
        } else {
            // Latin-1 bytes are the code points up to 0xFF, so two bytes are enough: 0xE9 becomes
            // 0xC3 0xA9.
            out += static_cast<char>(0xC0 | (b >> 6));
            out += static_cast<char>(0x80 | (b & 0x3F));
        }
    }
    return out;
}

inline std::string reference_decode(std::string_view bytes, bool latin1) {
    return latin1 ? reference_latin1(bytes) : valid_text(bytes);
}

// The characters of valid UTF-8 text.
inline std::vector<std::string_view> characters(std::string_view text) {
    // The views point into `text`, which must outlive them.
    std::vector<std::string_view> chars;
    for (size_t i = 0; i < text.size();) {
        const auto b = static_cast<uint8_t>(text[i]);
        // The length comes from the lead byte alone and continuation bytes are not checked, which
        // holds only for valid input. Run other bytes through valid_text first.
        const size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
        chars.push_back(text.substr(i, len));
        i += len;
    }
    return chars;
}

inline char32_t code_point(std::string_view c) {
    // The cast to uint8_t comes first because char may be signed, and a negative value would
    // spread ones over the higher bits.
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
inline bool reference_white_space(char32_t c) {
    static constexpr char32_t SPACES[] = {0x20,   0x85,   0xA0,   0x1680, 0x2028,
                                          0x2029, 0x202F, 0x205F, 0x3000};
    return (c >= 0x09 && c <= 0x0D) || (c >= 0x2000 && c <= 0x200A) ||
           std::find(std::begin(SPACES), std::end(SPACES), c) != std::end(SPACES);
}

inline std::string reference_trim(std::string_view text) {
    const auto chars = characters(text);
    // Whole characters are tested, not bytes: U+00A0 is 0xC2 0xA0 in UTF-8, and its second byte
    // alone could belong to another character.
    size_t first = 0, last = chars.size();
    while (first < last && reference_white_space(code_point(chars[first])))
        ++first;
    // The bound on `first` stops the scan on text that is all white space, which gives an empty
    // result.
    while (last > first && reference_white_space(code_point(chars[last - 1])))
        --last;
    std::string out;
    for (size_t i = first; i < last; ++i)
        out += chars[i];
    return out;
}

inline std::string ascii_upper(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        // Bytes of longer characters lie outside 'a' to 'z', so accented letters stay as they are
        // and the length never changes.
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 32);
    }
    return out;
}

// ---- Reference number rule ----

inline bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// An optional sign, then inf, infinity or nan in any case, or digits with at most one point and
// at least one digit, and an optional exponent; the value as strtod reads it.
inline std::optional<double> reference_number(std::string_view text) {
    // The trimmed copy must stay alive: `body` is a view into it, and strtod needs its terminating
    // NUL.
    const std::string trimmed = reference_trim(text);
    std::string_view body = trimmed;
    // The sign is dropped only for the check of the form; strtod reads it again from `trimmed`. A
    // second sign, as in "--5", then fails as a non-digit.
    if (!body.empty() && (body[0] == '+' || body[0] == '-'))
        body.remove_prefix(1);
    std::string lower(body);
    ascii_lowercase_in_place(lower);
    bool ok = lower == "inf" || lower == "infinity" || lower == "nan";
    if (!ok) {
        size_t i = 0, digits = 0;
        for (; i < body.size() && is_digit(body[i]); ++i)
            ++digits;
        if (i < body.size() && body[i] == '.') {
            for (++i; i < body.size() && is_digit(body[i]); ++i)
                ++digits;
        }
        // Digits on either side of the point are enough, so ".5" and "5." pass while "." does not.
        ok = digits > 0;
        if (ok && i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
            ++i;
            if (i < body.size() && (body[i] == '+' || body[i] == '-'))
                ++i;
            size_t exponent_digits = 0;
            for (; i < body.size() && is_digit(body[i]); ++i)
                ++exponent_digits;
            // An exponent without digits refuses the whole text: strtod would read "5e" as 5 and
            // stop at the letter.
            ok = exponent_digits > 0;
        }
        // The text must be used up to its end. "0x10" stops at the 'x' and is refused, although
        // strtod would read it as 16; an embedded NUL is refused in the same way.
        ok = ok && i == body.size();
    }
    if (!ok)
        return std::nullopt;
    // Numbers beyond the range of a double are still numbers: "1e999" gives infinity.
    return std::strtod(trimmed.c_str(), nullptr);
}

inline bool same_double(std::optional<double> a, std::optional<double> b) {
    if (a.has_value() != b.has_value())
        return false;
    if (!a)
        return true;
    // Any NaN equals any other, whatever its sign or payload bits.
    if (std::isnan(*a) || std::isnan(*b))
        return std::isnan(*a) && std::isnan(*b);
    // Comparing bytes tells 0.0 from -0.0, which == would take as equal, and allows no rounding
    // difference.
    return std::memcmp(&*a, &*b, sizeof(double)) == 0;
}

// ---- Reference rows ----

// Fields of a row, unquoted, not decoded.
inline Fields reference_split(std::string_view row, char separator) {
    return test::reference_fields(row, separator);
}

inline Fields reference_decoded_fields(std::string_view row, char separator, bool latin1) {
    // The row is split as raw bytes and decoded afterwards. A separator such as 0xA9 can be the
    // second byte of a character (0xC3 0xA9); the lone 0xC3 left in the field then decodes to
    // U+FFFD.
    Fields fields = reference_split(row, separator);
    for (auto& field : fields)
        field = reference_decode(field, latin1);
    return fields;
}

// ---- Reference log model ----

inline DateTime date_time(int year, int month, int day, int64_t nanos_of_day) {
    const std::chrono::year_month_day ymd{std::chrono::year{year},
                                          std::chrono::month{static_cast<unsigned>(month)},
                                          std::chrono::day{static_cast<unsigned>(day)}};
    // local_days carries no time zone, so the date is taken as given. The date should be a real
    // one; reference_timestamp tests ymd.ok() before it calls this.
    return DateTime{std::chrono::local_days{ymd}, std::chrono::nanoseconds{nanos_of_day}};
}

// YYYY-MM-DD, 'T', 't' or a space, hh:mm:ss, an optional fraction, then 'Z' or an offset
// (converted to UTC); or, as written, the same without zone and 't', or YYYY/MM/DD hh:mm:ss.
inline std::optional<DateTime> reference_timestamp(std::string_view text) {
    const std::string t = reference_trim(text);
    // Reads exactly `n` digits from position `at`, and gives -1 if one is missing or is not a
    // digit.
    const auto number = [&](size_t at, size_t n) {
        int value = 0;
        for (size_t i = at; i < at + n; ++i) {
            if (i >= t.size() || !is_digit(t[i]))
                return -1;
            value = value * 10 + (t[i] - '0');
        }
        return value;
    };
    // The length test comes first, as it makes the fixed positions up to 18 readable. Both date
    // separators must be the same, so "2024-03/01" is refused.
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
    // A point without a digit after it is not taken as a fraction; it stays in the zone part and
    // is refused there. Dates with slashes have no fraction.
    if (dashes && pos + 1 < t.size() && t[pos] == '.' && is_digit(t[pos + 1])) {
        std::string digits;
        for (++pos; pos < t.size() && is_digit(t[pos]); ++pos)
            digits += t[pos];
        // Short fractions are padded to nanoseconds and long ones are cut, not rounded: ".5"
        // becomes 500000000, and a tenth digit is dropped.
        digits.resize(9, '0');
        nanos = std::stoll(digits.substr(0, 9));
    }
    const std::string zone = t.substr(pos);
    int64_t offset_minutes = 0;
    bool zoned = false;
    if (dashes && (zone == "Z" || zone == "z")) {
        zoned = true;
    } else if (dashes && zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':') {
        const int oh = number(pos + 1, 2), om = number(pos + 4, 2);
        if (oh < 0 || om < 0 || oh > 23 || om > 59)
            return std::nullopt;
        // The sign covers hours and minutes together: "-02:30" is -150 minutes.
        offset_minutes = (zone[0] == '-' ? -1 : 1) * (oh * 60LL + om);
        zoned = true;
    } else if (!zone.empty()) {
        return std::nullopt;
    }
    const char sep = t[10];
    // The separator can be judged only now, because 't' is allowed only when a zone follows.
    const bool sep_ok = zoned    ? (sep == 'T' || sep == 't' || sep == ' ')
                        : dashes ? (sep == 'T' || sep == ' ')
                                 : sep == ' ';
    const std::chrono::year_month_day ymd{std::chrono::year{year},
                                          std::chrono::month{static_cast<unsigned>(month)},
                                          std::chrono::day{static_cast<unsigned>(day)}};
    // ymd.ok() refuses days such as 30 February. A second of 60 is refused too.
    if (!sep_ok || !ymd.ok() || hour > 23 || minute > 59 || second > 59)
        return std::nullopt;
    constexpr int64_t DAY = 86'400'000'000'000LL;
    const int64_t total =
        ((hour * 60LL + minute - offset_minutes) * 60 + second) * 1'000'000'000LL + nanos;
    // Division rounds towards zero, so negative totals are rounded down by hand to keep the time
    // of day from 0 up to less than a day. 2024-03-01T00:30:00+02:00 gives -5400 seconds, hence
    // day -1 and 81000 seconds: 22:30 on 29 February.
    const int64_t days = total >= 0 ? total / DAY : -((-total + DAY - 1) / DAY);
    DateTime result = date_time(year, month, day, 0);
    result.date += std::chrono::days{days};
    result.time = std::chrono::nanoseconds{total - days * DAY};
    return result;
}

// ---- Random files ----

inline std::string random_field(Fuzz& fuzz) {
    static const std::vector<std::string> numbers = {
        "0",  "-0", "12", " 12 ", "-12.5", "1e308", "-1e999", "1e-400",   "nan", "-inf", "Infinity",
        ".5", "5.", "+3", "007",  "1,5",   "0x10",  "--5",    "4.9e-324", "2.5", "-"};
    static const std::vector<std::string> words = {
        "abc",   "ABC", "Alice", "alice", "\xC3\xA9t\xC3\xA9",   "=SUM(A1)", "@user",
        "+33 6", "yes", "NON",   "Vrai",  "2024-01-15 10:30:00", "   ",      "TRUE"};
    // Three draws in seven fall to the default. The quoted case can hold more quotes inside, so
    // its field is not always well formed.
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
inline std::string plain_field(Fuzz& fuzz) {
    static const std::vector<std::string> words = {
        "Paris", "12", "-3.5", "\xC3\xA9t\xC3\xA9", "\xE2\x82\xAC", "x y", "\xC2\xA9", "", "ok"};
    // The words hold no line ends or quotes, but some separators can still split them: a space
    // splits "x y", and 'a' splits "Paris".
    return fuzz.pick(words);
}

// Rows of random fields; most rows close their quotes, so that the file keeps many rows. Some
// rows are plain, as most rows of real files are.
inline std::string random_table(Fuzz& fuzz, size_t rows, char separator) {
    // Repeated entries raise the odds of "\n" to one half. The empty end glues a row to the next
    // one, or leaves the file without a final line end.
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
        // An odd number of quotes can leave a field open, which would take in the rows after it.
        // One such row in five stays open on purpose.
        if (std::count(row.begin(), row.end(), '"') % 2 == 1 && fuzz.chance(80))
            row += '"';
        out += row + fuzz.pick(line_ends);
    }
    return out;
}

inline char random_separator(Fuzz& fuzz) {
    // Besides the usual separators there are ones that clash with the format itself: the quote,
    // the line feed, NUL, and bytes found in text or inside UTF-8 characters.
    static const std::vector<char> separators = {',',  ',',  ';',    '\t',   '|', '"',
                                                 '\n', '\0', '\xFF', '\xA9', ' ', 'a'};
    return fuzz.pick(separators);
}

// ---- Jobs ----

inline Rows done_rows(Receiver<RowListEvent> receiver) {
    auto outcome = test::row_list_outcome(receiver);
    // EXPECT is used because the ASSERT macros need a function that returns void. After a failed
    // check the caller still gets a list, empty if there was no Done.
    EXPECT_EQ(outcome.finals, 1u);
    EXPECT_TRUE(outcome.final_came_last);
    EXPECT_FALSE(outcome.cancelled);
    return outcome.done.value_or(Rows{});
}

inline std::optional<ColumnStats> stats_of(Receiver<StatsEvent> receiver) {
    auto job = test::drain_job(receiver);
    EXPECT_EQ(job.finals, 1u);
    EXPECT_TRUE(job.final_came_last);
    if (auto* done = job.final ? std::get_if<StatsEvent::Done>(&job.final->value) : nullptr)
        return done->stats;
    // A job that ends without Done both fails the test and returns nothing, so callers must test
    // the result before they use it.
    ADD_FAILURE() << "no Done";
    return std::nullopt;
}

// The final export event: none for Done, the text for Failed.
inline std::optional<std::string> export_outcome(Receiver<ExportEvent> receiver) {
    auto job = test::drain_job(receiver);
    EXPECT_EQ(job.finals, 1u);
    EXPECT_TRUE(job.final_came_last);
    // A missing final event is given as a text, so that it cannot be mistaken for success, which
    // is nullopt.
    if (!job.final)
        return "no event";
    if (auto* failed = std::get_if<ExportEvent::Failed>(&job.final->value))
        return failed->message;
    return std::nullopt;
}

inline std::string read_file(const std::filesystem::path& path) {
    // Binary mode keeps carriage returns and other bytes unchanged. A file that cannot be opened
    // reads as an empty string.
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline uint64_t random_first_row(Fuzz& fuzz, uint64_t row_count) {
    // The choices sit on the edges: the start (twice as likely), the middle, just past the last
    // row, well past it, and the largest value, where adding to the row number would wrap.
    const std::vector<uint64_t> choices = {0,         0, 1, row_count / 2, row_count, row_count + 3,
                                           UINT64_MAX};
    return fuzz.pick(choices);
}

inline Rows reference_row_search(const IndexedFile& file, char separator, size_t column,
                                 std::string needle, bool case_sensitive, uint64_t first_row,
                                 bool latin1) {
    Rows rows;
    if (!case_sensitive)
        ascii_lowercase_in_place(needle);
    for (uint64_t row = first_row; row < file.index->row_count(); ++row) {
        // An empty needle matches each row from `first_row` on, even one that lacks the column, so
        // this test must come before the field is read.
        if (needle.empty()) {
            rows.push_back(row);
            continue;
        }
        // Fields are read through field_at, not split again here, so this reference covers the
        // matching and the choice of rows. A row without the column is skipped.
        auto field = field_at(*file.source, *file.index, row, static_cast<uint8_t>(separator),
                              column, latin1);
        if (!field)
            continue;
        if (!case_sensitive)
            ascii_lowercase_in_place(*field);
        if (field->find(needle) != std::string::npos)
            rows.push_back(row);
    }
    return rows;
}

// One window: every byte of a file shorter than a window is in it.
inline Rows reference_file_search(std::string_view bytes, const RowIndex& index, std::string needle,
                                  bool case_sensitive) {
    Rows rows;
    // An empty needle finds nothing here, unlike in reference_row_search. The return also protects
    // the loop below, which would not advance by a needle of size 0.
    if (needle.empty())
        return rows;
    std::string hay(bytes);
    if (!case_sensitive) {
        ascii_lowercase_in_place(hay);
        ascii_lowercase_in_place(needle);
    }
    // The search goes on after the end of each match, so matches never overlap: "aa" is found once
    // in "aaa". Positions in `hay` serve as file offsets, so folding case must not change the
    // length.
    for (size_t at = hay.find(needle); at != std::string::npos;
         at = hay.find(needle, at + needle.size())) {
        const auto starts = test::starts_of(index);
        // The row is the last one that starts at or before the match. With starts 0, 5 and 9, a
        // match at 5 or 7 finds the start 9 at index 2, hence row 1. A match across a line end
        // belongs to the row where it begins.
        const auto it = std::upper_bound(starts.begin(), starts.end(), at);
        const uint64_t row = static_cast<uint64_t>(it - starts.begin()) - 1;
        // Matches come in rising order, so comparing with the last row is enough to list each row
        // once.
        if (rows.empty() || rows.back() != row)
            rows.push_back(row);
    }
    return rows;
}

// The key order: numbers by value (NaN after the others, all NaN equal), then texts by bytes.
struct ReferenceKey {
    // Empty when the text is not a number. Two numbers are compared by this value alone, so "1"
    // and "1.0" are equal keys.
    std::optional<double> number;
    std::string text;
};

inline bool reference_key_less(const ReferenceKey& a, const ReferenceKey& b) {
    if (a.number && b.number) {
        // NaN is never less than another number, and any other number is less than NaN. Plain <
        // would make NaN equal to every number, which breaks the strict weak order that sorting
        // needs.
        if (std::isnan(*a.number))
            return false;
        return std::isnan(*b.number) || *a.number < *b.number;
    }
    // Here at most one key is a number, and that one comes first.
    if (a.number || b.number)
        return a.number.has_value();
    return a.text < b.text;
}

inline Rows reference_sort(const IndexedFile& file, char separator, size_t column, const Rows& rows,
                           bool ascending, bool latin1) {
    std::map<uint64_t, ReferenceKey> keys;  // a row listed many times is read once
    std::vector<std::pair<ReferenceKey, uint64_t>> keyed;
    for (uint64_t row : rows) {
        auto [key, added] = keys.try_emplace(row);
        if (added) {
            // A row without the column gets an empty text, so it sorts after all the numbers and
            // before the other texts.
            key->second.text = field_at(*file.source, *file.index, row,
                                        static_cast<uint8_t>(separator), column, latin1)
                                   .value_or("");
            key->second.number = reference_number(key->second.text);
        }
        keyed.push_back({key->second, row});
    }
    // The sort is stable: equal keys keep the order in which `rows` lists them.
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
        return reference_key_less(a.first, b.first);
    });
    Rows sorted;
    for (const auto& [key, row] : keyed)
        sorted.push_back(row);
    // Descending order is the exact reverse of ascending order, so ties are reversed too: rows 1
    // and 2 with equal keys come out as 2, 1. A stable sort with the comparison turned round would
    // keep 1, 2.
    if (!ascending)
        std::reverse(sorted.begin(), sorted.end());
    return sorted;
}

inline void expect_stats(const ColumnStats& stats, const IndexedFile& file, char separator,
                         size_t column, uint64_t first_row, bool latin1) {
    std::map<std::string, uint64_t> counts;
    uint64_t count = 0, numbers = 0;
    // The minimum and maximum stay 0 when the column has no number, and the checks below expect
    // exactly that.
    double min = 0, max = 0, sum = 0, magnitude = 0;
    for (uint64_t row = first_row; row < file.index->row_count(); ++row) {
        const auto value = field_at(*file.source, *file.index, row, static_cast<uint8_t>(separator),
                                    column, latin1);
        if (!value)
            continue;
        // Only rows that have the column are counted. An empty field is a value like any other,
        // and since it is not a number it makes the column not numeric.
        ++count;
        ++counts[*value];
        if (const auto v = reference_number(*value)) {
            // NaN gives way to any other number, so the result is NaN only if all the numbers are:
            // NaN, 3, 2 gives a minimum of 2. On a tie the older value stays, which matters for 0
            // and -0 because the check compares bits.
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
            magnitude += std::fabs(*v);
            ++numbers;
        }
    }
    EXPECT_EQ(stats.count, count);
    EXPECT_EQ(stats.numeric, numbers > 0 && numbers == count);
    EXPECT_TRUE(same_double(stats.min, min)) << stats.min << " vs " << min;
    EXPECT_TRUE(same_double(stats.max, max)) << stats.max << " vs " << max;
    // The mean is compared only when the sum of absolute values is finite. An infinity, a NaN or
    // an overflow such as 1e308 added twice leaves it unchecked.
    if (numbers == 0) {
        EXPECT_TRUE(std::isnan(stats.mean));
    } else if (std::isfinite(magnitude)) {
        // The parallel sum adds in another order: its last bits may differ.
        const double mean = sum / static_cast<double>(numbers);
        // The tolerance follows the mean of the absolute values, not the mean itself: large values
        // of opposite sign can cancel to almost nothing and still leave a large rounding error.
        // The last term keeps it above zero when all the values are 0.
        EXPECT_NEAR(stats.mean, mean, 1e-12 * magnitude / static_cast<double>(numbers) + 1e-300);
    }
    // The checks below hold only under the limit on distinct values, so a test that reaches it
    // stops here; its files must stay small enough.
    ASSERT_LT(counts.size(), MAX_DISTINCT_VALUES);
    EXPECT_EQ(stats.distinct, counts.size());
    EXPECT_FALSE(stats.capped);
    std::vector<std::pair<std::string, uint64_t>> top(counts.begin(), counts.end());
    // The map lists values in byte order and the stable sort keeps that order among equal counts,
    // so ties are expected by bytes.
    std::stable_sort(top.begin(), top.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    // The minimum stops resize from filling a short list up with empty pairs.
    top.resize(std::min<size_t>(top.size(), TOP_VALUES));
    EXPECT_EQ(stats.top_values, top);
}

// An indexed file with the exact bytes written to it, and the separator and decoding to read it
// with.
struct JobFile {
    IndexedFile file;
    std::string bytes;
    char separator;
    bool latin1;
};

inline JobFile random_job_file(Fuzz& fuzz, const TempDir& dir, const std::string& name,
                               size_t rows) {
    const char separator = random_separator(fuzz);
    // One file in five is a plain run of random pieces, in which the separator may not occur at
    // all.
    std::string bytes =
        fuzz.chance(20) ? fuzz.bytes(rows * 4) : random_table(fuzz, rows, separator);
    // The file is written and indexed before `bytes` is moved into the result.
    auto file = indexed_file(dir, name, bytes);
    return {file, std::move(bytes), separator, fuzz.chance(30)};
}

inline std::string number_like(Fuzz& fuzz) {
    static const std::vector<std::string> spaces = {
        " ", "\t", "\n", "\xC2\xA0", "\xE3\x80\x80", "\xC2\x85", "\x0B"};
    static const std::vector<std::string> words = {"inf", "Infinity", "NaN", "nAn",
                                                   "INF", "infinit",  "in",  "nan0"};
    const auto digits = [&](uint64_t most) {
        std::string out;
        const uint64_t n = fuzz.below(most + 1);
        // Zeros are drawn more often than the other digits, so leading and trailing runs of them
        // are common. The result may be empty.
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
        // Up to 400 digits goes past the largest double, which has 309 digits before the point, so
        // overflow happens without an exponent too.
        s += digits(fuzz.chance(20) ? 400 : 20);
        if (fuzz.chance(40))
            s += "." + digits(fuzz.chance(20) ? 400 : 20);
        if (fuzz.chance(40)) {
            s += "eE"[fuzz.below(2)];
            if (fuzz.chance(50))
                s += "+-"[fuzz.below(2)];
            // The exponents surround the limits of a double. The empty one makes a form to refuse,
            // and the one with twenty nines does not fit in 64 bits.
            static const std::vector<std::string> exponents = {
                "", "0", "5", "308", "309", "324", "325", "400", "99999999999999999999", "0000308"};
            s += fuzz.chance(50) ? fuzz.pick(exponents) : digits(4);
        }
    }
    // The position can be any byte, the end included, so the insertion can cut a multi-byte space
    // in two or add invalid bytes.
    if (fuzz.chance(15))
        s.insert(fuzz.below(s.size() + 1), fuzz.piece());
    if (fuzz.chance(30))
        s += fuzz.pick(spaces);
    // Repairs whatever the insertion broke, because reference_number trims by characters and needs
    // valid text.
    return valid_text(s);
}

}  // namespace ostrany::robustness
