// Adversarial input against plain references: timestamps, log lines, format detection and the log
// filter.
#include "engine/tests/robustness_util.h"

namespace ostrany {
namespace {

using namespace robustness;

// Tokens between runs of Unicode white space.
std::vector<std::string> reference_tokens(std::string_view text) {
    // A token is closed by the white space after it, and empty ones are dropped, so "a  b" gives
    // "a" and "b" however wide the gap is.
    std::vector<std::string> tokens;
    std::string token;
    for (const auto c : characters(text)) {
        if (reference_white_space(code_point(c))) {
            if (!token.empty())
                tokens.push_back(std::move(token));
            // A string that was moved from has an unspecified value, so it must be cleared before
            // the next token grows in it.
            token.clear();
        } else {
            token += c;
        }
    }
    // The last token has no white space behind it to close it.
    if (!token.empty())
        tokens.push_back(token);
    return tokens;
}

// Only ASCII counts. The bytes of a letter such as é are not alphanumeric here, so a level word
// right next to one still stands alone.
bool is_ascii_alnum(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The whole text must be one of the words, in any ASCII case. Nothing is trimmed, so "info " with
// its trailing space gives no level.
std::optional<LogLevel> reference_parse_level(std::string_view text) {
    static const std::map<std::string, LogLevel> words = {
        {"TRACE", LogLevel::Trace},   {"DEBUG", LogLevel::Debug}, {"INFO", LogLevel::Info},
        {"NOTICE", LogLevel::Info},   {"WARN", LogLevel::Warn},   {"WARNING", LogLevel::Warn},
        {"ERR", LogLevel::Error},     {"ERROR", LogLevel::Error}, {"FATAL", LogLevel::Error},
        {"CRITICAL", LogLevel::Error}};
    const auto found = words.find(ascii_upper(text));
    return found == words.end() ? std::nullopt : std::optional(found->second);
}

// The order of the list decides, not the position in the line: "INFO after ERROR" and "ERROR after
// INFO" both give Error. A word counts only if no ASCII letter or digit touches it.
std::optional<LogLevel> reference_level_word(std::string_view line) {
    const std::string upper = ascii_upper(line);
    for (std::string_view word : {"FATAL", "CRITICAL", "ERROR", "ERR", "WARNING", "WARN", "INFO",
                                  "NOTICE", "DEBUG", "TRACE"}) {
        // Only the first occurrence of each word is looked at. In "TERROR ERROR" both ERROR and
        // ERR are first found at 1, inside TERROR, so the line has no level although ERROR stands
        // alone later.
        const size_t at = upper.find(word);
        if (at == std::string::npos)
            continue;
        // An underscore doesn't join words: in "fatal_error" FATAL stands alone and gives Error,
        // while "critical1" has a digit right after the word and gives nothing.
        const bool alone_before = at == 0 || !is_ascii_alnum(upper[at - 1]);
        const bool alone_after =
            at + word.size() >= upper.size() || !is_ascii_alnum(upper[at + word.size()]);
        if (alone_before && alone_after)
            return reference_parse_level(word);
    }
    return std::nullopt;
}

// Takes at most 29 characters from the start of the line and tries ever shorter prefixes of them,
// down to 10 bytes. A shorter line gives no timestamp.
std::optional<DateTime> reference_leading_timestamp(std::string_view line) {
    const auto chars = characters(line);
    std::string prefix;
    for (size_t i = 0; i < chars.size() && i < 29; ++i)
        prefix += chars[i];
    // The longest prefix goes first, so that a fraction or zone is not lost to a shorter prefix
    // that also parses.
    for (size_t n = prefix.size(); n >= 10; --n) {
        // Bytes of the form 10xxxxxx continue a UTF-8 character, so a cut in front of one would
        // split it. With é as C3 A9, A9 & C0 is 80 and that cut is skipped. The full length always
        // ends on a whole character.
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

// The first key whose value parses wins: "severity=bogus level=warn" gives Warn, because the bogus
// value leaves the level empty. What no key supplied is then looked for in the whole line,
// separately for level and timestamp.
LogLine reference_key_value(std::string_view line) {
    LogLine out{std::string(line), std::nullopt, std::nullopt};
    // Quotes don't hold a token together. A value such as "2024-03-01 12:00:00" is split at its
    // space, and only the part up to there belongs to the key.
    for (const auto& token : reference_tokens(line)) {
        const size_t eq = token.find('=');
        if (eq == std::string::npos)
            continue;
        std::string key = token.substr(0, eq);
        for (char& c : key)
            c = ascii_lower(c);
        std::string_view value = std::string_view(token).substr(eq + 1);
        // Quotes are removed from each end independently and however many there are, since
        // splitting at white space often leaves a value with a quote on one side only.
        while (!value.empty() && value.front() == '"')
            value.remove_prefix(1);
        while (!value.empty() && value.back() == '"')
            value.remove_suffix(1);
        if ((key == "ts" || key == "time" || key == "timestamp") && !out.timestamp)
            out.timestamp = reference_timestamp(value);
        else if ((key == "level" || key == "lvl" || key == "severity") && !out.level)
            out.level = reference_parse_level(value);
    }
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
    // With no callback and exceptions turned off, a text that doesn't parse comes back as a
    // discarded value instead of a throw.
    const Json value = Json::parse(line.begin(), line.end(), nullptr, false);
    if (value.is_discarded())
        return reference_plain(line);
    // The text is the value written out again with an indent of 2, not the original line. A valid
    // value that is no object, such as an array, keeps an empty level and timestamp; it does not
    // fall back to the plain search.
    LogLine out{value.dump(2), std::nullopt, std::nullopt};
    if (value.is_object()) {
        // The first key present decides, even when its value is useless: {"level":30,"lvl":"warn"}
        // gives no level. This differs from key=value lines, where a later key can still fill the
        // gap.
        for (const char* key : {"level", "lvl", "severity"}) {
            if (const auto found = value.find(key); found != value.end()) {
                if (found->is_string())
                    out.level = reference_parse_level(found->get<std::string>());
                break;
            }
        }
        // The order of this list decides, not the order in the object, so "time" beats "ts"
        // wherever the two stand.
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

// Judges by the first 20 lines that aren't blank. JSON is tested before key=value, so a sample of
// one line of each kind is taken for JSON.
LogFormat reference_log_format(std::string_view sample) {
    const auto blank = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
    };
    std::vector<std::string_view> lines;
    size_t start = 0;
    // After the last line `start` becomes size + 1, which ends the loop. `start` equal to size is
    // still allowed and yields an empty piece, which is dropped as blank.
    while (lines.size() < 20 && start <= sample.size()) {
        size_t end = sample.find('\n', start);
        if (end == std::string_view::npos)
            end = sample.size();
        const auto line = sample.substr(start, end - start);
        if (!std::all_of(line.begin(), line.end(), blank))
            lines.push_back(line);
        start = end + 1;
    }
    // With no lines, 2 * 0 >= 0 would hold below and an empty sample would pass for JSON.
    if (lines.empty())
        return LogFormat::Plain;
    size_t json = 0, pairs = 0;
    for (auto line : lines) {
        auto trimmed = line;
        while (!trimmed.empty() && blank(trimmed.front()))
            trimmed.remove_prefix(1);
        while (!trimmed.empty() && blank(trimmed.back()))
            trimmed.remove_suffix(1);
        // Only the outer braces are checked and nothing is parsed. The count comes before the
        // UTF-8 check, so a line with invalid bytes can still count as JSON, but not as pairs.
        json += trimmed.starts_with('{') && trimmed.ends_with('}');
        if (reference_utf8(line).invalid_parts != 0)
            continue;
        size_t tokens = 0;
        for (const auto& token : reference_tokens(line)) {
            const size_t eq = token.find('=');
            // Both sides of the first '=' must hold something, so "=x" and "y=" don't count.
            if (eq == std::string::npos || eq == 0 || eq + 1 == token.size())
                continue;
            bool key_ok = true;
            // Keys may use letters and digits of any script, dots and underscores: "k.v_1" passes,
            // "@timestamp" does not.
            for (const auto c : characters(std::string_view(token).substr(0, eq))) {
                const bool letter_or_number = is_unicode_alphabetic_or_numeric(code_point(c));
                key_ok = key_ok && (c == "." || c == "_" || letter_or_number);
            }
            tokens += key_ok;
        }
        // One pair could be chance, so a line needs two: "a=1 b=2" counts, "a=1" alone doesn't.
        pairs += tokens >= 2;
    }
    // Half is enough: 3 lines of 6 pass, 2 of 5 don't, as 4 < 5.
    if (2 * json >= lines.size())
        return LogFormat::Json;
    if (2 * pairs >= lines.size())
        return LogFormat::KeyValue;
    return LogFormat::Plain;
}

// A timestamp in one of the accepted forms, often out of range or damaged.
std::string timestamp_like(Fuzz& fuzz) {
    // Drawn once for the whole timestamp: either every number is in range or every number comes
    // from the wild range. Sane days stop at 28 so that they exist in every month.
    const bool sane = fuzz.chance(80);
    // Both limits are included, and the result is padded with zeros to the width, so 3 becomes
    // "03". The wild limit is excluded: a month drawn below 14 can be 0 or 13.
    const auto number = [&](uint64_t low, uint64_t high, uint64_t wild, size_t width) {
        const uint64_t v = sane ? low + fuzz.below(high - low + 1) : fuzz.below(wild);
        const std::string text = std::to_string(v);
        return std::string(width > text.size() ? width - text.size() : 0, '0') + text;
    };
    const std::string date_sep = fuzz.chance(15) ? "/" : "-";
    static const std::vector<std::string> time_seps = {" ", "T", "t", "_"};
    std::string s = number(0, 9999, 10000, 4) + date_sep + number(1, 12, 14, 2) + date_sep +
                    number(1, 28, 33, 2) + fuzz.pick(time_seps) + number(0, 23, 26, 2) + ":" +
                    number(0, 59, 62, 2) + ":" + number(0, 59, 62, 2);
    if (fuzz.chance(40)) {
        s += ".";
        // Between 0 and 12 digits, so the dot may also stand without any digit behind it.
        const uint64_t n = fuzz.below(13);
        for (uint64_t i = 0; i < n; ++i)
            s += static_cast<char>('0' + fuzz.below(10));
    }
    // Some offsets exceed 23 hours or 59 minutes, lack the colon or have something after them. The
    // reference decides which of them count.
    static const std::vector<std::string> zones = {"Z",      "z",      "+02:00", "-05:30",
                                                   "+23:59", "-00:00", "+24:00", "+02:60",
                                                   "+02",    "+0200",  "Z ",     "ZZ"};
    if (fuzz.chance(40))
        s += fuzz.pick(zones);
    for (int edits = fuzz.chance(25) ? 1 + static_cast<int>(fuzz.below(2)) : 0; edits > 0;
         --edits) {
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
    // The edits can insert bytes that aren't valid UTF-8, while the parsers expect valid text.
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
    // Next to real level words stand near misses that contain one, such as TERRORIST and
    // INFORMATION, keys with no usable value, and a quoted time broken into two entries.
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
        // Without the space two pieces run together, so a level word may lose its edge and no
        // longer stand alone.
        line += fuzz.chance(60) ? " " : "";
    }
    return line;
}

// Returns JSON text that isn't always valid. Objects and arrays are only drawn up to depth 3, so
// the recursion ends with plain values at depth 4 at the latest.
std::string json_value(Fuzz& fuzz, int depth) {
    // The long integers sit at the limits: the largest unsigned 64-bit value, one above it, and
    // one below the smallest signed one. 1E400 is too large for a double and 1e-400 too small.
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
    // The last key spells "level" with an escape, so it is found only once escapes are decoded.
    // Keys are drawn independently, so an object can hold the same one twice.
    static const std::vector<std::string> keys = {"level", "lvl",        "severity", "timestamp",
                                                  "time",  "@timestamp", "ts",       "msg",
                                                  "a",     "b",          "",         "le\\u0076el"};
    switch (fuzz.below(depth > 3 ? 4 : 6)) {
        case 0:
            return fuzz.pick(scalars);
        case 1:
            return Json(timestamp_like(fuzz)).dump();
        case 2:
            // dump() throws on invalid UTF-8, so the bytes are made valid first; it then adds the
            // quotes and escapes.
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
    // front() is fine here because json_value never returns an empty string. Wrapping the value
    // gives more lines the object form, the only one that can carry a level.
    if (line.front() != '{' && fuzz.chance(60))
        line = "{\"level\":\"info\",\"v\":" + line + "}";
    // The insertion may also land at the very end, hence size + 1. It often breaks the JSON, which
    // leads into the plain fallback.
    if (fuzz.chance(20))
        line.insert(fuzz.below(line.size() + 1), fuzz.piece());
    if (fuzz.chance(10))
        line = " \t" + line + " ";
    return valid_text(line);
}

// `text` is the input and only serves the failure message.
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
        // Most of these texts aren't JSON, so this mainly checks the fallback to plain parsing;
        // json_line below covers the parsed side.
        expect_log_line(parse_log_line(text, LogFormat::Json), reference_json(text), text);
        const std::string json = json_line(fuzz);
        expect_log_line(parse_log_line(json, LogFormat::Json), reference_json(json), json);
        // Raw bytes break the parsers' precondition of valid text: they must stay safe.
        const std::string raw = fuzz.bytes(20);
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
        // Up to 29 lines, so some samples go past the 20 that detection looks at, and 0 lines
        // gives an empty sample.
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
                    // Blank and empty lines, which must neither count as lines nor use up the
                    // limit of 20.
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
        // The line ends at the first length that reaches SIZE, so it may run over by part of a
        // piece. An empty piece would never get there.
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
        EXPECT_EQ(detect_level_word(text), reference_level_word(text));
        detect_log_format(as_bytes(line));
        sniff_dialect(as_bytes(std::string_view(line).substr(0, SNIFF_SAMPLE_BYTES)));
        // The splitter is given the raw line, invalid bytes included, unlike the log parsers
        // above, which get the text made valid.
        EXPECT_EQ(split_fields(as_bytes(line), ',', false),
                  reference_decoded_fields(line, ',', false));
        parse_number(text);
        escape_csv_field(text);
    }
    // Nesting far past what is written back: the line keeps its own text.
    const std::string deep = repeat("[") + std::string(SIZE, ']');
    // A one-byte piece makes repeat stop exactly at SIZE, so the 131,072 opening brackets are all
    // closed. A value that was written back would come out indented and differ from the input.
    EXPECT_EQ(parse_log_line(deep, LogFormat::Json).text, deep);
    const std::string digits = "{\"level\":\"warn\",\"n\":" + std::string(100'000, '7') + "}";
    EXPECT_EQ(parse_log_line(digits, LogFormat::Json).text, digits);  // beyond a double
    // Overflow must still give a number, infinity, and not an empty result; in the same way the
    // tiny fraction below rounds to 0.0.
    EXPECT_TRUE(std::isinf(*parse_number(std::string(100'000, '7'))));
    EXPECT_EQ(*parse_number("0." + std::string(100'000, '0') + "1"), 0.0);
}

TEST(Robustness, LogFilterMatchesParsingEveryLine) {
    Fuzz fuzz(15);
    TempDir dir;
    for (int round = 0; round < 8; ++round) {
        std::string bytes;
        // Timestamps found in the file itself serve as filter bounds, so a bound often equals a
        // line's time exactly and shows whether the limits are included.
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
        // The random bytes can hold line breaks of their own, so the rows are counted by the index
        // and not taken as the 600 pieces written.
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
            // Six rounds take each of the three formats twice.
            const LogFormat format = std::vector{LogFormat::Json, LogFormat::KeyValue,
                                                 LogFormat::Plain}[static_cast<size_t>(k % 3)];
            std::vector<uint8_t> levels;
            // 9 lies outside the run 0 to 4. A list with only 9 is not empty, so it must turn rows
            // away and not act like a missing filter.
            for (const uint8_t code : std::array<uint8_t, 6>{0, 1, 2, 3, 4, 9}) {
                if (fuzz.chance(30))
                    levels.push_back(code);
            }
            const auto bound = [&]() -> std::optional<DateTime> {
                if (times.empty() || fuzz.chance(50))
                    return std::nullopt;
                return times[fuzz.below(times.size())];
            };
            // The two bounds are drawn independently, so `from` can be later than `to`; then no
            // row may pass.
            const auto from = bound(), to = bound();
            const uint64_t first_row = random_first_row(fuzz, file.index->row_count());
            Rows expected;
            for (uint64_t row = first_row; row < file.index->row_count(); ++row) {
                const LogLine line =
                    parse_log_line(line_text(*file.source, *file.index, row, latin1), format);
                // An empty list accepts every row, even one without a level. Any other list
                // rejects rows that have none.
                const bool level_ok =
                    levels.empty() ||
                    (line.level && std::find(levels.begin(), levels.end(),
                                             static_cast<uint8_t>(*line.level)) != levels.end());
                // Both limits are included. As soon as one of them is set, a line without a
                // timestamp is rejected.
                const bool time_ok =
                    (!from && !to) || (line.timestamp && (!from || *from <= *line.timestamp) &&
                                       (!to || *line.timestamp <= *to));
                if (level_ok && time_ok)
                    expected.push_back(row);
            }
            // The expected rows come from parse_log_line itself, so this checks the job's
            // filtering and row range. The parser is held against independent references in
            // LogLinesInEveryFormat.
            EXPECT_EQ(done_rows(spawn_log_filter(file.source, file.index, format, levels, from, to,
                                                 first_row, latin1, CancelFlag())),
                      expected);
        }
    }
}

}  // namespace
}  // namespace ostrany
