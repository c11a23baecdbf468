/*
 * Extracts a level and a timestamp from log lines in JSON, key=value or plain form, guesses the
 * form from a sample, and filters the rows of a file by both. `longest_timestamp` and
 * `detect_level_word` do the scanning; the JSON and key=value paths look for named members first.
 * A key=value line falls back on the plain scan for a field it lacks, a JSON line only when it
 * does not parse at all. `log_filter_job` splits the rows into ranges, runs `filter_log_rows_fold`
 * on each with its own reader and buffers, then sends one joined list, or a cancellation.
 */
#include "engine/logs.h"

#include <algorithm>
#include <array>
#include <bit>

#include "engine/log_json.h"
#include "engine/rows.h"
#include "engine/text.h"

namespace ostrany {

namespace {

using namespace std::chrono_literals;

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// ASCII only: a byte of a multi-byte UTF-8 character is neither, so `stands_alone` takes it for a
// word boundary.
bool is_ascii_letter_or_digit(char c) {
    return is_digit(c) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// The ASCII members of Unicode White_Space.
bool is_ascii_white_space(uint8_t b) {
    return (b >= 0x09 && b <= 0x0D) || b == 0x20;
}

// Unicode white space at `pos`; advances `pos` past the character either way.
bool white_space_at(std::string_view text, size_t& pos) {
    const auto b = static_cast<uint8_t>(text[pos]);
    // ASCII bytes are settled here without decoding, the usual case in a log.
    if (b < 0x80) {
        ++pos;
        return is_ascii_white_space(b);
    }
    return is_unicode_white_space(next_code_point(text, pos));
}

size_t skip_white_space(std::string_view text, size_t pos) {
    while (pos < text.size()) {
        // `white_space_at` advances even past a character that is not white space, so it works on
        // a copy and `pos` moves only once the answer is yes.
        size_t next = pos;
        if (!white_space_at(text, next))
            break;
        pos = next;
    }
    return pos;
}

// Calls fn(token) for each run of characters between Unicode white space.
template <class Fn>
void for_each_token(std::string_view text, Fn&& fn) {
    size_t pos = 0;
    // npos means that no token is open.
    size_t start = std::string_view::npos;
    while (pos < text.size()) {
        // `pos` moves past the character before the answer is known, so its first byte is noted: a
        // token ends there, not after the white space.
        const size_t at = pos;
        if (white_space_at(text, pos)) {
            if (start != std::string_view::npos) {
                fn(text.substr(start, at - start));
                start = std::string_view::npos;
            }
        } else if (start == std::string_view::npos) {
            start = at;
        }
    }
    // A token that runs to the end of the text has no white space after it to close it.
    if (start != std::string_view::npos)
        fn(text.substr(start));
}

// ---- Timestamps ----

// The value of `count` ASCII digits of `s` at `at`, or -1.
int fixed_digits(std::string_view s, size_t at, size_t count) {
    int value = 0;
    // There is no bounds check: the caller makes sure that `at + count` lies within `s`. A sign or
    // a space counts as a failure, so a valid result is never negative.
    for (size_t i = at; i < at + count; ++i) {
        if (!is_digit(s[i]))
            return -1;
        value = value * 10 + (s[i] - '0');
    }
    return value;
}

// `length` counts bytes from the start of the text and includes the fraction and zone when they
// were read; `parse_timestamp` compares it with the whole text.
struct TimestampMatch {
    DateTime value;
    size_t length = 0;
};

// Takes a zone offset off a local time to give UTC. Offsets stay below 24 hours either way, so
// correcting by one day is enough: 00:30 on 1 January at +02:00 becomes -01:30, hence 22:30 on 31
// December.
DateTime minus_offset(DateTime t, std::chrono::minutes offset) {
    t.time -= offset;
    if (t.time < 0ns) {
        t.time += 24h;
        t.date -= std::chrono::days{1};
    } else if (t.time >= 24h) {
        t.time -= 24h;
        t.date += std::chrono::days{1};
    }
    return t;
}

// The longest timestamp that `s` begins with: RFC 3339 (converted to UTC) when a zone follows
// the time, otherwise one of the zone-less patterns, read as written. A timestamp text is
// accepted whole exactly when this match spans all of it, and the longest match is what the
// longest accepted prefix of a line holds: one scan serves both.
std::optional<TimestampMatch> longest_timestamp(std::string_view s) {
    constexpr size_t SECONDS_END = 19;  // YYYY-MM-DD HH:MM:SS
    // Makes every fixed index below, up to s[18], valid to read.
    if (s.size() < SECONDS_END)
        return std::nullopt;
    const char date_sep = s[4];
    // Both date separators must be the same, so 2024-01/02 is refused.
    if ((date_sep != '-' && date_sep != '/') || s[7] != date_sep || s[13] != ':' || s[16] != ':')
        return std::nullopt;
    const bool slashes = date_sep == '/';  // YYYY/MM/DD HH:MM:SS, nothing more
    const char time_sep = s[10];
    if (slashes ? time_sep != ' ' : (time_sep != 'T' && time_sep != 't' && time_sep != ' '))
        return std::nullopt;
    const int year = fixed_digits(s, 0, 4), month = fixed_digits(s, 5, 2),
              day = fixed_digits(s, 8, 2), hour = fixed_digits(s, 11, 2),
              minute = fixed_digits(s, 14, 2), second = fixed_digits(s, 17, 2);
    // Digits that failed to parse arrive as -1 and must be refused before the casts to unsigned
    // below. Second 60 is refused as well. The upper bounds of month and day are left to
    // `date.ok()`.
    if (year < 0 || month < 0 || day < 0 || hour < 0 || hour > 23 || minute < 0 || minute > 59 ||
        second < 0 || second > 59) {
        return std::nullopt;
    }
    const std::chrono::year_month_day date{std::chrono::year{year},
                                           std::chrono::month{static_cast<unsigned>(month)},
                                           std::chrono::day{static_cast<unsigned>(day)}};
    // Refuses month 0, month 13 and days the month lacks, such as 30 February, leap years
    // included.
    if (!date.ok())
        return std::nullopt;

    size_t end = SECONDS_END;
    int64_t nanos = 0;
    // `end` moves only if a digit follows the dot. In "10:00:00. Done" the match stops before the
    // dot, which is then ordinary text.
    if (!slashes && end < s.size() && s[end] == '.') {
        size_t k = end + 1;
        int digits = 0;
        for (; k < s.size() && is_digit(s[k]); ++k, ++digits) {
            // Digits past the ninth are consumed but dropped, so the value is cut to nanoseconds,
            // not rounded, and `nanos` cannot overflow.
            if (digits < 9)
                nanos = nanos * 10 + (s[k] - '0');
        }
        if (digits > 0) {
            // Scales a short fraction to nanoseconds: ".25" gives 25 after two digits, then seven
            // multiplications by ten make it 250000000.
            for (; digits < 9; ++digits)
                nanos *= 10;
            end = k;
        }
    }
    const DateTime written{std::chrono::local_days{date},
                           std::chrono::hours{hour} + std::chrono::minutes{minute} +
                               std::chrono::seconds{second} + std::chrono::nanoseconds{nanos}};

    if (!slashes && end < s.size()) {
        if (s[end] == 'Z' || s[end] == 'z')
            return TimestampMatch{written, end + 1};
        // An offset such as +02:00 takes six bytes; the length test comes first so that s[end + 3]
        // is within the text.
        if ((s[end] == '+' || s[end] == '-') && end + 6 <= s.size() && s[end + 3] == ':') {
            const int oh = fixed_digits(s, end + 1, 2), om = fixed_digits(s, end + 4, 2);
            // An offset out of range, such as +25:00, is not an error: the match falls through to
            // the zone-less form and ends before the sign. `parse_timestamp` then refuses the
            // text, while `leading_timestamp` takes the time as written.
            if (oh >= 0 && oh <= 23 && om >= 0 && om <= 59) {
                std::chrono::minutes offset = std::chrono::hours{oh} + std::chrono::minutes{om};
                if (s[end] == '-')
                    offset = -offset;
                return TimestampMatch{minus_offset(written, offset), end + 6};
            }
        }
    }
    if (time_sep == 't')  // RFC 3339 only
        return std::nullopt;
    return TimestampMatch{written, end};
}

// Byte length of the first `chars` characters of `text`.
size_t prefix_bytes(std::string_view text, size_t chars) {
    size_t pos = 0;
    for (size_t n = 0; n < chars && pos < text.size(); ++n) {
        // ASCII characters take one byte and need no decoding.
        if (static_cast<uint8_t>(text[pos]) < 0x80) {
            ++pos;
        } else {
            next_code_point(text, pos);
        }
    }
    return pos;
}

// ---- Levels ----

struct LevelWord {
    // Must be in upper case: `word_at` compares it with upper-cased bytes, and the table of first
    // letters is built from it.
    std::string_view word;
    LogLevel level;
};

// In the order free text is searched for them.
constexpr LevelWord LEVEL_WORDS[] = {
    {"FATAL", LogLevel::Error}, {"CRITICAL", LogLevel::Error}, {"ERROR", LogLevel::Error},
    {"ERR", LogLevel::Error},   {"WARNING", LogLevel::Warn},   {"WARN", LogLevel::Warn},
    {"INFO", LogLevel::Info},   {"NOTICE", LogLevel::Info},    {"DEBUG", LogLevel::Debug},
    {"TRACE", LogLevel::Trace},
};
constexpr size_t LEVEL_WORD_COUNT = std::size(LEVEL_WORDS);
// The length of "ERR". `detect_level_word` stops when fewer bytes than this remain, so a shorter
// word added to the table would require lowering it.
constexpr size_t SHORTEST_LEVEL_WORD = 3;

// For each byte, the level words (one bit each) that begin with it in either case.
constexpr std::array<uint16_t, 256> LEVEL_WORD_STARTS = [] {
    // Bit k stands for LEVEL_WORDS[k], so 16 bits leave room for sixteen words. 'E' and 'e' both
    // hold bits 2 and 3, for ERROR and ERR.
    std::array<uint16_t, 256> starts{};
    for (size_t k = 0; k < LEVEL_WORD_COUNT; ++k) {
        const auto upper = static_cast<uint8_t>(LEVEL_WORDS[k].word[0]);
        starts[upper] |= static_cast<uint16_t>(1u << k);
        // Setting bit 5 gives the lower-case form of an ASCII letter.
        starts[upper | 0x20] |= static_cast<uint16_t>(1u << k);
    }
    return starts;
}();

// `word` (upper case) at `at` in `line`, in any ASCII case.
bool word_at(std::string_view line, size_t at, std::string_view word) {
    // `at` must not exceed the line's size, or the unsigned subtraction would wrap and let the
    // loop read past the end.
    if (line.size() - at < word.size())
        return false;
    for (size_t j = 0; j < word.size(); ++j) {
        // Clearing bit 5 upper-cases an ASCII letter and turns no other byte into one.
        if ((static_cast<uint8_t>(line[at + j]) & 0xDF) != static_cast<uint8_t>(word[j]))
            return false;
    }
    return true;
}

// True when no ASCII letter or digit touches the word on either side. "[error]" and "my_error"
// pass, since '_' is a boundary; "errors" and "error2" do not.
bool stands_alone(std::string_view line, size_t at, size_t length) {
    if (at > 0 && is_ascii_letter_or_digit(line[at - 1]))
        return false;
    return at + length >= line.size() || !is_ascii_letter_or_digit(line[at + length]);
}

// ---- Parsing a line ----

struct Wanted {
    // Both fields are wanted by default; the filter switches off the one it has no test for, which
    // saves its scan.
    bool level = true;
    bool timestamp = true;
};

// An empty field means that it was not wanted, not found, or not readable; callers cannot tell
// these apart.
struct LogFields {
    std::optional<DateTime> timestamp;
    std::optional<LogLevel> level;
};

LogFields plain_fields(std::string_view line, Wanted wanted) {
    LogFields fields;
    if (wanted.level)
        fields.level = detect_level_word(line);
    if (wanted.timestamp)
        fields.timestamp = leading_timestamp(line);
    return fields;
}

template <size_t N>
bool is_any_of(std::string_view key, const std::string_view (&names)[N]) {
    for (std::string_view name : names) {
        if (ascii_iequals(key, name))
            return true;
    }
    return false;
}

// The order of these keys has no effect: the first pair in the line whose value parses wins,
// whichever key it uses. The JSON keys, in contrast, are listed by preference.
constexpr std::string_view KEY_VALUE_TIME_KEYS[] = {"ts", "time", "timestamp"};
constexpr std::string_view KEY_VALUE_LEVEL_KEYS[] = {"level", "lvl", "severity"};

// Reads the pairs in line order, then searches the whole line for a wanted field that no pair
// supplied. "level=info msg=ERROR" gives Info, as the pair comes before the word search.
LogFields key_value_fields(std::string_view line, Wanted wanted) {
    LogFields fields;
    for_each_token(line, [&](std::string_view token) {
        // Splits at the first '=', so the value may hold others.
        const size_t eq = token.find('=');
        if (eq == std::string_view::npos)
            return;
        const std::string_view key = token.substr(0, eq);
        std::string_view value = token.substr(eq + 1);
        // Each end is stripped on its own, because splitting on white space can leave a quoted
        // value with just one of its quotes.
        while (!value.empty() && value.front() == '"')
            value.remove_prefix(1);
        while (!value.empty() && value.back() == '"')
            value.remove_suffix(1);
        // A value that does not parse leaves the field empty, so a later pair with a matching key
        // can still fill it.
        if (wanted.timestamp && !fields.timestamp && is_any_of(key, KEY_VALUE_TIME_KEYS)) {
            fields.timestamp = parse_timestamp(value);
        } else if (wanted.level && !fields.level && is_any_of(key, KEY_VALUE_LEVEL_KEYS)) {
            fields.level = parse_level(value);
        }
    });
    if (wanted.level && !fields.level)
        fields.level = detect_level_word(line);
    if (wanted.timestamp && !fields.timestamp)
        fields.timestamp = leading_timestamp(line);
    return fields;
}

// The level and timestamp of a line the reader has just read as JSON.
LogFields member_fields(const JsonLineReader& reader, Wanted wanted) {
    // A member that is missing, is not a string or does not parse leaves its field empty, with no
    // search of the rest of the line: a numeric "ts" gives no timestamp, and a word like ERROR
    // inside a message gives no level.
    LogFields fields;
    if (wanted.level) {
        const auto member = reader.level_member();
        if (member.is_string)
            fields.level = parse_level(member.text);
    }
    if (wanted.timestamp) {
        const auto member = reader.time_member();
        if (member.is_string)
            fields.timestamp = parse_timestamp(member.text);
    }
    return fields;
}

// Lines longer than this do not leave their buffers to the next line.
constexpr size_t KEPT_READER_BYTES = 64 * 1024;

// Builds the display form of a JSON line: pretty-printed text when it parses and can be written,
// otherwise the line as it stands. A line that is not JSON gets its fields from the plain scan.
LogLine json_line(std::string_view line) {
    // One reader a thread, so that its buffers are reused from line to line without locking.
    thread_local JsonLineReader reader;
    LogLine result;
    if (reader.read(line, true)) {
        const LogFields fields = member_fields(reader, Wanted{});
        result.timestamp = fields.timestamp;
        result.level = fields.level;
        // A value too deep or too large to write keeps the fields already found; assigning the raw
        // line replaces whatever `write` may have left in the text.
        if (!reader.write(result.text))
            result.text = std::string(line);
    } else {
        const LogFields fields = plain_fields(line, Wanted{});
        result = LogLine{std::string(line), fields.timestamp, fields.level};
    }
    // Must come after the last use of the reader. By now the result holds no view into its
    // buffers, so they can be dropped.
    if (line.size() > KEPT_READER_BYTES)
        reader = JsonLineReader{};
    return result;
}

LogFields log_fields(std::string_view line, LogFormat format, Wanted wanted, JsonLineReader& json) {
    switch (format) {
        case LogFormat::Json:
            // The filter needs only the fields, so the value is not kept for writing.
            if (!json.read(line, false))
                return plain_fields(line, wanted);
            return member_fields(json, wanted);
        case LogFormat::KeyValue:
            return key_value_fields(line, wanted);
        case LogFormat::Plain:
            break;
    }
    return plain_fields(line, wanted);
}

// ---- Format detection ----

bool is_blank_byte(uint8_t b) {
    // Narrower than `is_ascii_white_space`: the vertical tab, 0x0B, is not blank here.
    return b == ' ' || b == '\t' || b == '\n' || b == '\f' || b == '\r';
}

// Looks only at the outermost braces and does not parse, so "{x}" counts, while a valid JSON array
// does not.
bool looks_like_json(std::string_view line) {
    size_t start = 0, end = line.size();
    while (start < end && is_blank_byte(static_cast<uint8_t>(line[start])))
        ++start;
    while (end > start && is_blank_byte(static_cast<uint8_t>(line[end - 1])))
        --end;
    return end > start && line[start] == '{' && line[end - 1] == '}';
}

// key=value: the first '=' is neither the first nor the last character, and every character
// before it is a letter, a digit, '.' or '_'.
bool is_key_value_token(std::string_view token) {
    // '=' is ASCII, so this byte search cannot land inside a multi-byte character.
    const size_t eq = token.find('=');
    if (eq == std::string_view::npos || eq == 0 || eq + 1 == token.size())
        return false;
    size_t pos = 0;
    while (pos < eq) {
        // Steps by whole characters, so accented and other non-ASCII letters are allowed in a key.
        const char32_t c = next_code_point(token, pos);
        if (c != U'.' && c != U'_' && !is_unicode_alphabetic_or_numeric(c))
            return false;
    }
    return true;
}

bool looks_like_key_value(std::string_view line) {
    // A line with invalid UTF-8 never counts, and the tokens below are decoded from valid text
    // only.
    if (valid_utf8_prefix(as_bytes(line)) != line.size())
        return false;
    int pairs = 0;
    for_each_token(line, [&](std::string_view token) { pairs += is_key_value_token(token); });
    // One pair is not enough: "retry with x=1" stays plain, "x=1 y=2" counts.
    return pairs >= 2;
}

}  // namespace

std::string_view log_level_text(LogLevel level) {
    switch (level) {
        case LogLevel::Trace:
            return "TRACE";
        case LogLevel::Debug:
            return "DEBUG";
        case LogLevel::Info:
            return "INFO";
        case LogLevel::Warn:
            return "WARN";
        case LogLevel::Error:
            // Error leaves the switch for the final return, which also covers any value the cases
            // do not name.
            break;
    }
    return "ERROR";
}

std::optional<DateTime> parse_timestamp(std::string_view text) {
    text = trim_unicode_white_space(text);
    const auto match = longest_timestamp(text);
    // Text left over after the timestamp makes the whole value invalid: "2024-01-01 10:00:00 x"
    // matches 19 of its 21 bytes and is refused.
    if (!match || match->length != text.size())
        return std::nullopt;
    return match->value;
}

// The whole text must be one of the words, in any ASCII case, and is not trimmed first. "notice"
// gives Info and "critical" gives Error.
std::optional<LogLevel> parse_level(std::string_view text) {
    for (const LevelWord& word : LEVEL_WORDS) {
        if (ascii_iequals(text, word.word))
            return word.level;
    }
    return std::nullopt;
}

// The word earliest in LEVEL_WORDS wins, not the one earliest in the line: "INFO retry after
// ERROR" gives Error. As only a word's first occurrence counts, "errors ERROR" gives nothing: the
// first one is followed by 's', and the second is not examined.
std::optional<LogLevel> detect_level_word(std::string_view line) {
    // One pass notes each word's first occurrence; only that one may be accepted.
    constexpr size_t NONE = LEVEL_WORD_COUNT;
    // Bit k is set once LEVEL_WORDS[k] has occurred, whether or not it stood alone.
    uint32_t seen = 0;
    size_t best = NONE;
    // Adding on the left avoids the wrap that subtracting from the size of a very short line would
    // cause.
    for (size_t i = 0; i + SHORTEST_LEVEL_WORD <= line.size(); ++i) {
        uint32_t candidates = LEVEL_WORD_STARTS[static_cast<uint8_t>(line[i])] & ~seen;
        while (candidates != 0) {
            const auto k = static_cast<size_t>(std::countr_zero(candidates));
            // Clears the lowest set bit, the one just taken.
            candidates &= candidates - 1;
            const std::string_view word = LEVEL_WORDS[k].word;
            if (!word_at(line, i, word))
                continue;
            seen |= 1u << k;
            if (k < best && stands_alone(line, i, word.size()))
                best = k;
            // Settled once every word that could outrank the best has been examined.
            const uint32_t outranking = (1u << best) - 1;
            // With ERROR as best, at index 2, the mask is 0b11: the scan may stop only after FATAL
            // and CRITICAL have both been seen. With FATAL the mask is 0 and it stops at once.
            // With no best yet, index 10 gives a mask of all ten words.
            if ((seen & outranking) == outranking)
                return best == NONE ? std::nullopt : std::optional(LEVEL_WORDS[best].level);
        }
    }
    return best == NONE ? std::nullopt : std::optional(LEVEL_WORDS[best].level);
}

std::optional<DateTime> leading_timestamp(std::string_view line) {
    // Every prefix of 10 bytes or more ending on a character boundary would be tried, longest
    // first, each trimmed of white space: the first success is the longest timestamp that
    // starts after the leading white space and ends within the prefix.
    const std::string_view prefix = line.substr(0, prefix_bytes(line, TIMESTAMP_PREFIX_CHARS));
    if (prefix.size() < MIN_TIMESTAMP_BYTES)
        return std::nullopt;
    // White space is skipped after the cut, so it uses up part of the prefix. What follows the
    // timestamp is ignored, unlike in `parse_timestamp`.
    const auto match = longest_timestamp(prefix.substr(skip_white_space(prefix, 0)));
    if (!match)
        return std::nullopt;
    return match->value;
}

LogLine parse_log_line(std::string_view line, LogFormat format) {
    // Only JSON lines may have their text rewritten; the other formats copy the line unchanged.
    if (format == LogFormat::Json)
        return json_line(line);
    const LogFields fields = format == LogFormat::KeyValue ? key_value_fields(line, Wanted{})
                                                           : plain_fields(line, Wanted{});
    return LogLine{std::string(line), fields.timestamp, fields.level};
}

// The lines returned are views into `sample`, which must outlive them. They are not trimmed, so a
// '\r' before the line feed stays.
std::vector<std::string_view> first_nonblank_lines(std::span<const uint8_t> sample, size_t n) {
    std::vector<std::string_view> lines;
    const std::string_view text = as_chars(sample);
    size_t start = 0;
    // `start` may equal the size, where `substr` still gives a valid empty line that is skipped as
    // blank; the next step then goes past the size and ends the loop.
    while (lines.size() < n && start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos)
            end = text.size();
        const std::string_view line = text.substr(start, end - start);
        for (char c : line) {
            if (!is_blank_byte(static_cast<uint8_t>(c))) {
                lines.push_back(line);
                break;
            }
        }
        start = end + 1;
    }
    return lines;
}

LogFormat detect_log_format(std::span<const uint8_t> sample) {
    const auto lines = first_nonblank_lines(sample, SNIFF_LINES);
    // Without this return, an empty sample would pass the test below as 0 >= 0 and be called JSON.
    if (lines.empty())
        return LogFormat::Plain;
    const auto json = std::count_if(lines.begin(), lines.end(), looks_like_json);
    // At least half the lines must agree: 2 of 4, but 3 of 5. JSON is tested first and so wins a
    // tie with key=value.
    if (2 * static_cast<size_t>(json) >= lines.size())
        return LogFormat::Json;
    const auto pairs = std::count_if(lines.begin(), lines.end(), looks_like_key_value);
    if (2 * static_cast<size_t>(pairs) >= lines.size())
        return LogFormat::KeyValue;
    return LogFormat::Plain;
}

// ---- Log filter job ----

std::vector<uint64_t> filter_log_rows_fold(const LogFilterRun& run, WorkRange range) {
    std::vector<uint64_t> passed;

    uint32_t level_codes = 0;
    for (uint8_t code : run.levels) {
        // Shifting a 32-bit value by 32 or more is undefined, so such codes are left out.
        if (code < 32)
            level_codes |= 1u << code;
    }
    // Tests the list rather than the mask: a list holding only codes of 32 or more lets no line
    // through, instead of switching the level test off.
    const Wanted wanted{.level = !run.levels.empty(), .timestamp = run.from || run.to};
    const auto level_passes = [&](std::optional<LogLevel> level) {
        // A line with no level fails whenever levels are asked for.
        return level && (level_codes >> static_cast<uint8_t>(*level) & 1u);
    };
    const auto time_passes = [&](std::optional<DateTime> t) {
        // Both bounds are inclusive and either may be absent. A line with no timestamp fails as
        // soon as one is set.
        return t && (!run.from || *run.from <= *t) && (!run.to || *t <= *run.to);
    };
    // Only the fields a test needs are parsed; the level first, as it is the cheaper test.
    JsonLineReader json;
    const auto line_passes = [&](std::string_view line) {
        // For plain lines the two scans are separate, so a failed level test spares the timestamp
        // scan. The other formats get both fields from one call.
        if (run.format == LogFormat::Plain) {
            return (!wanted.level || level_passes(detect_level_word(line))) &&
                   (!wanted.timestamp || time_passes(leading_timestamp(line)));
        }
        const LogFields fields = log_fields(line, run.format, wanted, json);
        return (!wanted.level || level_passes(fields.level)) &&
               (!wanted.timestamp || time_passes(fields.timestamp));
    };

    // With nothing to test, the rows are listed without reading the file.
    if (!wanted.level && !wanted.timestamp) {
        // Every line passes, whatever it holds.
        for (uint64_t row = range.start; row < range.end; ++row)
            passed.push_back(row);
    } else {
        RowBatchReader reader;
        std::string decoded;
        reader.for_each(run.source, run.index, range.start, range.end,
                        [&](uint64_t row, std::span<const uint8_t> bytes) {
                            std::string_view line = as_chars(bytes);
                            // Valid UTF-8 is scanned in place; only Latin-1 or invalid bytes are
                            // decoded into a copy.
                            if (run.latin1 || valid_utf8_prefix(bytes) != bytes.size()) {
                                // The buffer is reused for each row, so `line` may point into it
                                // only until the next one.
                                decoded.clear();
                                append_decoded(decoded, bytes, run.latin1);
                                line = decoded;
                            }
                            if (line_passes(line))
                                passed.push_back(row);
                        });
        if (run.finished)
            run.finished->finish(range.start, range.end);
    }
    return passed;
}

void log_filter_job(std::shared_ptr<const FileSource> source, std::shared_ptr<const RowIndex> index,
                    LogFormat format, std::vector<uint8_t> levels, std::optional<DateTime> from,
                    std::optional<DateTime> to, uint64_t first_row, bool latin1, CancelFlag cancel,
                    const Sender<RowListEvent>& sender, SharedRows kept) {
    run_job_within_memory("le filtre", sender, [&] {
        const uint64_t row_count = index->row_count();
        const auto ranges = work_ranges(first_row, row_count);
        // `run` holds a pointer to this object, so it must outlive the mapping of the ranges
        // below.
        const FinishedRows finished(*source, *index, first_row, row_count);
        const LogFilterRun run{.source = *source,
                               .index = *index,
                               .format = format,
                               .levels = std::move(levels),
                               .from = from,
                               .to = to,
                               .latin1 = latin1,
                               .finished = &finished};
        // The subtraction is unsigned and would wrap to a huge total if `first_row` were past the
        // last row.
        WorkPass<RowListEvent> pass(cancel, sender,
                                    first_row < row_count ? row_count - first_row : 0);
        auto lists = map_work_units<void>(pass, std::span(ranges), [&](const WorkRange& range) {
            return filter_log_rows_fold(run, range);
        });
        // Checked before joining, so that lists left incomplete by a cancellation are not sent as
        // a finished result.
        if (pass.cancelled()) {
            sender.send(RowListEvent{RowListEvent::Cancelled{}});
            return;
        }
        sender.send(RowListEvent{RowListEvent::Done{join_row_lists(kept, first_row, lists)}});
    });
}

Receiver<RowListEvent> spawn_log_filter(std::shared_ptr<const FileSource> source,
                                        std::shared_ptr<const RowIndex> index, LogFormat format,
                                        std::vector<uint8_t> levels, std::optional<DateTime> from,
                                        std::optional<DateTime> to, uint64_t first_row, bool latin1,
                                        CancelFlag cancel, SharedRows kept) {
    auto [sender, receiver] = make_channel<RowListEvent>();
    // The job may outlive this call, so the closure owns everything it uses. It is mutable because
    // it moves its captures on into the job.
    spawn_joinable([source = std::move(source), index = std::move(index), format,
                    levels = std::move(levels), from, to, first_row, latin1,
                    cancel = std::move(cancel), sender = std::move(sender),
                    kept = std::move(kept)]() mutable {
        log_filter_job(std::move(source), std::move(index), format, std::move(levels), from, to,
                       first_row, latin1, std::move(cancel), sender, std::move(kept));
    });
    // A name from a structured binding is not moved implicitly on return, so the move is spelled
    // out.
    return std::move(receiver);
}

}  // namespace ostrany
