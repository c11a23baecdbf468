/*
 * Pins down how log text becomes a time, a level and a format. The tests go from single pieces,
 * such as a timestamp or a level word, up to parse_log_line for the plain, key=value and JSON
 * formats, and to the choice of a format from the first lines of the data. In the tables of input
 * and expected result, an empty optional means that the input is refused or nothing was found. The
 * search for a leading timestamp is also compared with a plain version written out here, on fixed
 * and on random lines.
 */
#include "engine/logs.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <random>

#include "engine/text.h"

namespace ostrany {
namespace {

using namespace std::chrono;

// Builds the expected values. A DateTime takes the day and the time since midnight separately, the
// latter summed into nanoseconds. Nothing is range-checked here, so callers have to pass a real
// date and time.
DateTime at(int y, unsigned m, unsigned d, int h, int mi, int s, int64_t ns = 0) {
    return DateTime{local_days{year{y} / month{m} / day{d}},
                    hours{h} + minutes{mi} + seconds{s} + nanoseconds{ns}};
}

// The span owns nothing, so the string has to live as long as the bytes are used. A temporary
// passed within a call lasts until the full expression ends.
std::span<const uint8_t> bytes_of(std::string_view s) {
    return as_bytes(s);
}

TEST(ParseTimestamp, PatternsAndRfc3339) {
    struct Case {
        std::string text;
        std::optional<DateTime> value;
    };
    // The offset is subtracted from the written time: 01:00 at +02:00 is 23:00 the day before, 29
    // February in 2024, and 23:30 at -01:15 is 00:45 on the next day. The slash form takes neither
    // a fraction nor a zone.
    const std::vector<Case> cases = {
        // The five patterns, read as written.
        {"2024-03-01T12:34:56.5", at(2024, 3, 1, 12, 34, 56, 500'000'000)},
        {"2024-03-01 12:34:56.123456789", at(2024, 3, 1, 12, 34, 56, 123'456'789)},
        {"2024-03-01T12:34:56", at(2024, 3, 1, 12, 34, 56)},
        {"2024-03-01 12:34:56", at(2024, 3, 1, 12, 34, 56)},
        {"2024/03/01 12:34:56", at(2024, 3, 1, 12, 34, 56)},
        // Only the first nine digits of a fraction count.
        {"2024-03-01 12:34:56.1234567891234", at(2024, 3, 1, 12, 34, 56, 123'456'789)},
        // RFC 3339: converted to UTC, across a day or a year when the offset says so.
        {"2024-03-01T12:00:00Z", at(2024, 3, 1, 12, 0, 0)},
        {"2024-03-01t12:00:00z", at(2024, 3, 1, 12, 0, 0)},
        {"2024-03-01 12:00:00.25+02:00", at(2024, 3, 1, 10, 0, 0, 250'000'000)},
        {"2024-03-01T01:00:00+02:00", at(2024, 2, 29, 23, 0, 0)},
        {"2023-12-31T23:30:00-01:15", at(2024, 1, 1, 0, 45, 0)},
        {"2024-03-01T12:00:00-00:00", at(2024, 3, 1, 12, 0, 0)},
        // Unicode white space around the text is trimmed.
        {" \t2024-03-01 12:34:56\xC2\xA0", at(2024, 3, 1, 12, 34, 56)},
        {"\xE3\x80\x80"
         "2024-03-01T12:00:00Z\n",
         at(2024, 3, 1, 12, 0, 0)},
        {"2024-03-01 12:34:56 ", at(2024, 3, 1, 12, 34, 56)},
        {"2024-02-29 00:00:00", at(2024, 2, 29, 0, 0, 0)},
        {"0000-01-01 00:00:00", at(0, 1, 1, 0, 0, 0)},
        // Refused.
        {"", std::nullopt},
        {"2024-03-01", std::nullopt},  // a date alone
        {"2024-03-01 12:34", std::nullopt},
        {"2024-03-01 12:34:56.", std::nullopt},
        {"2024-03-01 12:34:56 x", std::nullopt},
        {"2024-03-01t12:34:56", std::nullopt},  // lower-case t needs a zone
        {"2024/03/01 12:34:56.5", std::nullopt},
        {"2024/03/01T12:34:56", std::nullopt},
        {"2024/03/01 12:34:56Z", std::nullopt},
        {"2024-03/01 12:34:56", std::nullopt},
        {"2023-02-29 12:00:00", std::nullopt},
        {"2024-13-01 12:00:00", std::nullopt},
        {"2024-00-01 12:00:00", std::nullopt},
        {"2024-03-01 24:00:00", std::nullopt},
        {"2024-03-01 12:60:00", std::nullopt},
        {"2024-03-01 12:00:60", std::nullopt},
        {"2024-3-01 12:00:00", std::nullopt},
        {"2024-03-01  12:00:00", std::nullopt},
        {"2024-03-01T12:00:00+24:00", std::nullopt},
        {"2024-03-01T12:00:00+2:00", std::nullopt},
        {"2024-03-01T12:00:00+02:60", std::nullopt},
        {"2024-03-01T12:00:00+0200", std::nullopt},
        {"+2024-03-01 12:00:00", std::nullopt},
        {"2024-03-01\xC2\xA0"
         "12:00:00",
         std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_timestamp(c.text), c.value) << c.text;
}

TEST(DateTime, ComparesInTimeOrder) {
    // The day decides before the time of day: the last nanosecond of 1 March sorts before midnight
    // of 2 March although its time part is larger.
    EXPECT_LT(at(2024, 3, 1, 23, 59, 59, 999'999'999), at(2024, 3, 2, 0, 0, 0));
    EXPECT_LT(at(2024, 3, 1, 12, 0, 0, 1), at(2024, 3, 1, 12, 0, 1));
    // An offset is not kept in the value, so 14:00 at +02:00 equals a plain 12:00.
    EXPECT_EQ(at(2024, 3, 1, 12, 0, 0), *parse_timestamp("2024-03-01T14:00:00+02:00"));
}

TEST(ParseLevel, WholeWordAnyCase) {
    struct Case {
        std::string_view text;
        std::optional<LogLevel> level;
    };
    // Words without a level of the same name are mapped: notice to Info, fatal and critical to
    // Error. Surrounding space is not trimmed here, unlike in parse_timestamp.
    const std::vector<Case> cases = {
        {"TRACE", LogLevel::Trace},
        {"debug", LogLevel::Debug},
        {"Info", LogLevel::Info},
        {"notice", LogLevel::Info},
        {"Warning", LogLevel::Warn},
        {"WARN", LogLevel::Warn},
        {"err", LogLevel::Error},
        {"ERROR", LogLevel::Error},
        {"Fatal", LogLevel::Error},
        {"critical", LogLevel::Error},
        {" info", std::nullopt},
        {"info ", std::nullopt},
        {"", std::nullopt},
        {"verbose", std::nullopt},
        {"INFORMATION", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_level(c.text), c.level) << c.text;
    EXPECT_EQ(log_level_text(LogLevel::Trace), "TRACE");
    EXPECT_EQ(log_level_text(LogLevel::Warn), "WARN");
    // Pins the number behind Error, so a renumbering of the enum that moves it fails here.
    EXPECT_EQ(static_cast<int>(LogLevel::Error), 4);
}

TEST(DetectLevelWord, FirstOccurrenceOfEachWordOnly) {
    struct Case {
        std::string_view line;
        std::optional<LogLevel> level;
    };
    // Place in the line does not decide between words: DEBUG then ERROR and ERROR then DEBUG both
    // give Error. A word counts if no ASCII letter or digit touches its first occurrence, so INFO2
    // INFO finds nothing, as the first INFO runs into the 2. An underscore does not join words,
    // which is why fatal_error matches.
    const std::vector<Case> cases = {
        {"INFORMATION only", std::nullopt},
        {"fatal_error in module", LogLevel::Error},
        {"DEBUG then ERROR", LogLevel::Error},
        {"ERROR then DEBUG", LogLevel::Error},
        {"TERRORIST then ERROR", std::nullopt},  // first ERROR and ERR both inside a word
        {"TERRORIST then ERROR and WARN", LogLevel::Warn},
        {"[warn] disk", LogLevel::Warn},
        {"warning: disk", LogLevel::Warn},
        {"WARNINGS and WARN", std::nullopt},  // WARN first seen inside WARNINGS
        {"x=1 err=2", LogLevel::Error},
        {"INFO2 INFO", std::nullopt},
        {"4INFO", std::nullopt},
        {"\xC3\xA9INFO\xC3\xA9", LogLevel::Info},  // non-ASCII neighbours do not join a word
        {"trace", LogLevel::Trace},
        {"notice me", LogLevel::Info},
        {"CRITICAL and FATAL", LogLevel::Error},
        {"", std::nullopt},
        {"ER", std::nullopt},
        {"nothing here", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(detect_level_word(c.line), c.level) << c.line;
}

// The rule as stated: every prefix length from 29 characters down to 10 bytes, longest first.
std::optional<DateTime> reference_leading_timestamp(std::string_view line) {
    // pos moves in bytes while the loop counts code points, so a three-byte space uses up one
    // character of the limit but three bytes of the line.
    size_t pos = 0;
    for (size_t chars = 0; chars < TIMESTAMP_PREFIX_CHARS && pos < line.size(); ++chars)
        next_code_point(line, pos);
    const std::string_view prefix = line.substr(0, pos);
    // The longest prefix has to go first: the first 19 characters of 2024-03-01 12:00:00.5 already
    // parse, and starting there would lose the half second. A prefix below the minimum length
    // skips the loop.
    for (size_t n = prefix.size(); n >= MIN_TIMESTAMP_BYTES; --n) {
        // A byte of the form 10xxxxxx at n means the cut would split a character. The length test
        // comes first because prefix[n] is out of range when n equals the size.
        if (n < prefix.size() && (static_cast<uint8_t>(prefix[n]) & 0xC0) == 0x80)
            continue;
        if (auto t = parse_timestamp(prefix.substr(0, n)))
            return t;
    }
    return std::nullopt;
}

TEST(LeadingTimestamp, Table) {
    struct Case {
        std::string line;
        std::optional<DateTime> value;
    };
    // 2024-03-01T12:00:00.123456789 is 19 + 1 + 9 = 29 characters, so the +02:00 after it falls
    // outside and the time stays 12:00. Without the fraction the zone ends at character 25 and
    // gives 10:00. With the three-byte space in front, 28 characters are left, enough for eight
    // fraction digits, hence 123'456'780. Where the rest spoils the parse, as with ,123 or .Z, the
    // cut falls back to the 19 characters of date and time.
    const std::vector<Case> cases = {
        {"2024-03-01 12:00:00 INFO started", at(2024, 3, 1, 12, 0, 0)},
        {"[2024-03-01 12:00:00] INFO", std::nullopt},
        {"  2024-03-01 12:00:00 x", at(2024, 3, 1, 12, 0, 0)},
        // Nine-digit fraction and a zone: cut before the zone, read as written.
        {"2024-03-01T12:00:00.123456789+02:00 x", at(2024, 3, 1, 12, 0, 0, 123'456'789)},
        {"2024-03-01T12:00:00+02:00 x", at(2024, 3, 1, 10, 0, 0)},
        {"2024-03-01T12:00:00.5Z: y", at(2024, 3, 1, 12, 0, 0, 500'000'000)},
        {"2024-03-01 12:00:00,123 INFO", at(2024, 3, 1, 12, 0, 0)},
        {"2024-03-01 12:00:00.Z", at(2024, 3, 1, 12, 0, 0)},
        {"2024/03/01 12:00:00.5", at(2024, 3, 1, 12, 0, 0)},
        {"2024-03-01", std::nullopt},
        {"short", std::nullopt},
        {"", std::nullopt},
        // 29 characters, not bytes: the three-byte space counts as one, the fraction is cut.
        {"\xE3\x80\x80"
         "2024-03-01 12:00:00.123456789 x",
         at(2024, 3, 1, 12, 0, 0, 123'456'780)},
        {"\xC3\xA9\xC3\xA9 2024-03-01 12:00:00", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(leading_timestamp(c.line), c.value) << c.line;
        // Holds the reference to the same table, so the random test below compares against a
        // version that is itself checked.
        EXPECT_EQ(reference_leading_timestamp(c.line), c.value) << c.line;
    }
}

TEST(LeadingTimestamp, SameAsTryingEveryPrefix) {
    // The lists mix good pieces with bad ones, such as 30 February, hour 24 or the incomplete
    // offset +02, since both versions have to agree on refusals as well. They allow 8 * 4 * 5 * 4
    // * 6 * 9 * 5 = 172,800 combinations, of which the loop draws 20,000, possibly with repeats.
    const std::vector<std::string> leads = {"",         " ", "  ",      "\t", "\xE3\x80\x80",
                                            "\xC2\xA0", "x", "\xC3\xA9"};
    const std::vector<std::string> dates = {"2024-03-01", "2024/03/01", "2024-02-30", "2024-3-01"};
    const std::vector<std::string> seps = {"T", "t", " ", "  ", "_"};
    const std::vector<std::string> times = {"12:34:56", "23:59:59", "24:00:00", "12:34"};
    const std::vector<std::string> fractions = {
        "", ".", ".5", ".123456789", ".1234567891234", ".12\xC3\xA9"};
    const std::vector<std::string> zones = {"",      "Z",      "z",   "+02:00", "-11:30",
                                            "+2:00", "+24:00", "+02", " "};
    const std::vector<std::string> tails = {"", " INFO x", "\xC3\xA9\xC3\xA9", "]",
                                            "  \xE2\x80\x83"};
    std::mt19937 rng(42);
    auto pick = [&](const std::vector<std::string>& v) { return v[rng() % v.size()]; };
    for (int i = 0; i < 20'000; ++i) {
        const std::string line = pick(leads) + pick(dates) + pick(seps) + pick(times) +
                                 pick(fractions) + pick(zones) + pick(tails);
        ASSERT_EQ(leading_timestamp(line), reference_leading_timestamp(line)) << line;
    }
}

TEST(ParseLogLine, Plain) {
    // The text stays the whole line: time and level are read from it and not cut out. Where
    // nothing is found, both fields stay empty and the line is still returned.
    const LogLine line = parse_log_line("2024-03-01 12:00:00 INFO started", LogFormat::Plain);
    EXPECT_EQ(line.text, "2024-03-01 12:00:00 INFO started");
    EXPECT_EQ(line.timestamp, at(2024, 3, 1, 12, 0, 0));
    EXPECT_EQ(line.level, LogLevel::Info);
    const LogLine bare = parse_log_line("just words", LogFormat::Plain);
    EXPECT_EQ(bare.text, "just words");
    EXPECT_FALSE(bare.timestamp);
    EXPECT_FALSE(bare.level);
}

TEST(ParseLogLine, KeyValue) {
    struct Case {
        std::string line;
        std::optional<DateTime> timestamp;
        std::optional<LogLevel> level;
    };
    // The first token in line order with a known key and a readable value wins: level=verbose is
    // passed over for level=error, and severity=debug beats the later lvl=error. Keys ignore case,
    // and quotes around a value are dropped, even a doubled one.
    const std::vector<Case> cases = {
        {"level=warn ts=2024-03-01T10:00:00Z msg=x", at(2024, 3, 1, 10, 0, 0), LogLevel::Warn},
        {"LEVEL=Error", std::nullopt, LogLevel::Error},
        {"level=\"info\" x=1", std::nullopt, LogLevel::Info},
        {"Time=\"\"2024-03-01T10:00:00Z\"", at(2024, 3, 1, 10, 0, 0), std::nullopt},
        {"level=verbose level=error", std::nullopt, LogLevel::Error},
        {"severity=debug lvl=error", std::nullopt, LogLevel::Debug},
        // A quoted value holding a space is two tokens: the date alone does not parse, and the
        // free-text rules apply to the whole line.
        {"2024-03-01 09:00:00 time=\"2024-03-01 10:00:00\" WARN", at(2024, 3, 1, 9, 0, 0),
         LogLevel::Warn},
        {"ts=bad timestamp=2024-03-01T10:00:00+01:00", at(2024, 3, 1, 9, 0, 0), std::nullopt},
        {"ts=2024-03-01T10:00:00Z ts=2024-03-02T10:00:00Z", at(2024, 3, 1, 10, 0, 0), std::nullopt},
        {"msg=ERROR", std::nullopt, LogLevel::Error},              // free-text fallback
        {"level=\xE2\x80\x83warn", std::nullopt, LogLevel::Warn},  // em space splits tokens
        {"=warn level=", std::nullopt, LogLevel::Warn},
    };
    for (const auto& c : cases) {
        const LogLine line = parse_log_line(c.line, LogFormat::KeyValue);
        EXPECT_EQ(line.text, c.line);
        EXPECT_EQ(line.timestamp, c.timestamp) << c.line;
        EXPECT_EQ(line.level, c.level) << c.line;
    }
}

TEST(ParseLogLine, JsonFields) {
    struct Case {
        std::string line;
        std::optional<DateTime> timestamp;
        std::optional<LogLevel> level;
    };
    // Unlike in key=value lines, the order of keys is fixed: lvl beats an earlier severity, and
    // time beats an earlier ts. The first key present settles the field even when its value is no
    // string, so a numeric level yields nothing though severity holds error. A repeated key counts
    // with its last value.
    const std::vector<Case> cases = {
        {R"({"lvl":"debug"})", std::nullopt, LogLevel::Debug},
        {R"({"level":30,"severity":"error"})", std::nullopt, std::nullopt},
        {R"({"severity":"error","lvl":"info"})", std::nullopt, LogLevel::Info},
        {R"({"level":"info","level":"warn"})", std::nullopt, LogLevel::Warn},
        {R"({"level":"info","level":{"x":1}})", std::nullopt, std::nullopt},
        {R"({"ts":1700000000})", std::nullopt, std::nullopt},
        {R"({"time":1700000000,"ts":"2024-03-01T10:00:00Z"})", std::nullopt, std::nullopt},
        {R"({"ts":"2024-03-01T10:00:00Z","time":null})", std::nullopt, std::nullopt},
        {R"({"@timestamp":"2024-03-01T10:00:00+01:00"})", at(2024, 3, 1, 9, 0, 0), std::nullopt},
        {R"({"timestamp":"2024-03-01 10:00:00.5","ts":"x"})", at(2024, 3, 1, 10, 0, 0, 500'000'000),
         std::nullopt},
        {R"({"ts":"2024-03-01T10:00:00Z","level":"INFO","msg":"request alpha done"})",
         at(2024, 3, 1, 10, 0, 0), LogLevel::Info},
        {R"( {"level":"Warning"} )", std::nullopt, LogLevel::Warn},
        {R"({"level":"w\u0061rn"})", std::nullopt, LogLevel::Warn},          // escapes are read
        {R"({"Level":"error","msg":"ERROR"})", std::nullopt, std::nullopt},  // no free text
        {R"({"x":{"level":"error"}})", std::nullopt, std::nullopt},
        {R"([{"level":"error"}])", std::nullopt, std::nullopt},
        {R"("ERROR 2024-03-01 10:00:00")", std::nullopt, std::nullopt},
        // Not JSON: the free-text rules.
        {R"(2024-03-01 10:00:00 {"level":"debug")", at(2024, 3, 1, 10, 0, 0), LogLevel::Debug},
        {R"({"level":"info"} trailing)", std::nullopt, LogLevel::Info},
        {"", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        const LogLine line = parse_log_line(c.line, LogFormat::Json);
        EXPECT_EQ(line.timestamp, c.timestamp) << c.line;
        EXPECT_EQ(line.level, c.level) << c.line;
    }
}

TEST(ParseLogLine, JsonTextWrittenBackSorted) {
    // Keys are sorted and the indent is two, so the text differs from the input line. A bare
    // number stays as it is, and the blanks around [] go.
    EXPECT_EQ(parse_log_line(R"({"b":1,"a":"x"})", LogFormat::Json).text,
              "{\n  \"a\": \"x\",\n  \"b\": 1\n}");
    EXPECT_EQ(parse_log_line("42", LogFormat::Json).text, "42");
    EXPECT_EQ(parse_log_line(" [] ", LogFormat::Json).text, "[]");
    EXPECT_EQ(parse_log_line(R"({"a":1,"a":2})", LogFormat::Json).text, "{\n  \"a\": 2\n}");
    // Not JSON: the line itself.
    EXPECT_EQ(parse_log_line(R"({"a":1)", LogFormat::Json).text, R"({"a":1)");

    // The text is what the JSON library's own reader and writer give.
    const std::vector<std::string> lines = {
        R"({"z":{"y":[1,{},[]],"x":null},"a":[true,false,-0.0,1.5e300,18446744073709551615]})",
        R"({"é":"\u00e9\n\t\"\\\/","B":"\ud83d\ude00","b":-9223372036854775808,"a":0.1})",
        R"([1.0,2e3,"x",{"k":{"k":{"k":[]}}}])",
        R"({"level":"info","level":"warn","ts":"2024-03-01T10:00:00Z","msg":"x"})",
        R"("\u0000 nul")",
    };
    for (const auto& line : lines)
        EXPECT_EQ(parse_log_line(line, LogFormat::Json).text, nlohmann::json::parse(line).dump(2));
}

TEST(ParseLogLine, DeepJsonKeepsItsLineAndDoesNotCrash) {
    // Valid JSON, but too deep to be written back, so the text falls back to the line itself.
    const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
    const LogLine line = parse_log_line(deep, LogFormat::Json);
    EXPECT_EQ(line.text, deep);
    // The brackets never close, so this is not JSON. The free-text search finds warn because the
    // quotes around it are word boundaries.
    const std::string unclosed = "{\"level\":\"warn\",\"x\":" + std::string(1'000'000, '[');
    const LogLine broken = parse_log_line(unclosed, LogFormat::Json);
    EXPECT_EQ(broken.text, unclosed);
    EXPECT_EQ(broken.level, LogLevel::Warn);  // free text, as the line is not JSON
    // Makes 601 nested objects, the outer one plus 600. The level must be found although the value
    // is not written back: the expected text is the one-line input, whereas a written value would
    // have line breaks.
    std::string nested = "{\"level\":\"error\",\"v\":";
    for (int i = 0; i < 600; ++i)
        nested += "{\"k\":";
    nested += "1" + std::string(600, '}') + "}";
    const LogLine deep_object = parse_log_line(nested, LogFormat::Json);
    EXPECT_EQ(deep_object.level, LogLevel::Error);
    EXPECT_EQ(deep_object.text, nested);
}

TEST(ParseLogLine, AnyBytesAreSafe) {
    // Only the lack of a crash or an exception is tested, so the results are dropped. The alphabet
    // holds JSON punctuation, the letters of true, false and null, and stray control and UTF-8
    // bytes. Lines are 0 to 63 bytes long.
    std::mt19937 rng(7);
    const std::string alphabet = "{}[]\":,.-+0123456789eEtrufalsn \\u\t\x01\xC3\xA9\xFF";
    for (int i = 0; i < 3000; ++i) {
        std::string line;
        const size_t n = rng() % 64;
        for (size_t k = 0; k < n; ++k)
            line += alphabet[rng() % alphabet.size()];
        for (LogFormat format : {LogFormat::Json, LogFormat::KeyValue, LogFormat::Plain})
            (void)parse_log_line(line, format);
    }
}

TEST(FirstNonblankLines, SkipsBlankLinesKeepsOthersUntrimmed) {
    // Only \n ends a line, so the \r stays in " a \r", and the last line needs no newline. Spaces,
    // tabs, \f and \r make a blank line, but a lone vertical tab, \x0b, does not. The views are
    // used after the call, which the literal's lifetime allows; with a temporary string they would
    // dangle.
    const auto lines = first_nonblank_lines(bytes_of("\n  \r\n\t\f\n a \r\nb\n\x0b\nc"), 20);
    EXPECT_EQ(lines, (std::vector<std::string_view>{" a \r", "b", "\x0b", "c"}));
    EXPECT_EQ(first_nonblank_lines(bytes_of("a\nb\nc\n"), 2),
              (std::vector<std::string_view>{"a", "b"}));
    EXPECT_TRUE(first_nonblank_lines(bytes_of(""), 20).empty());
}

// The last copy ends with a newline too, so two results can be joined with + without merging
// lines.
std::string repeat_lines(const std::string& line, int n) {
    std::string out;
    for (int i = 0; i < n; ++i)
        out += line + "\n";
    return out;
}

TEST(DetectLogFormat, Thresholds) {
    const std::string json = "  {\"a\":1}\r";
    const std::string plain = "2024-03-01 10:00:00 INFO x";
    // Half is enough: 10 of 20 lines give Json, 9 of 20 do not. The blanks in front and the \r at
    // the end of the JSON line do not count against it.
    EXPECT_EQ(detect_log_format(bytes_of(repeat_lines(json, 10) + repeat_lines(plain, 10))),
              LogFormat::Json);
    EXPECT_EQ(detect_log_format(bytes_of(repeat_lines(json, 9) + repeat_lines(plain, 11))),
              LogFormat::Plain);
    // Only the first 20 non-blank lines count.
    EXPECT_EQ(detect_log_format(bytes_of(repeat_lines(plain, 20) + repeat_lines(json, 30))),
              LogFormat::Plain);
    // The share is taken of the lines that are there, not of 20: one JSON line out of one is
    // enough.
    EXPECT_EQ(detect_log_format(bytes_of("\n\n" + repeat_lines(json, 1))), LogFormat::Json);

    const std::string pairs = "a=1 b=2";
    EXPECT_EQ(detect_log_format(bytes_of(repeat_lines(pairs, 10) + repeat_lines(plain, 10))),
              LogFormat::KeyValue);
    EXPECT_EQ(detect_log_format(bytes_of(repeat_lines(pairs, 9) + repeat_lines(plain, 11))),
              LogFormat::Plain);
    // One pair beside a plain word does not make a key=value line, even if all 20 lines look like
    // that.
    EXPECT_EQ(detect_log_format(bytes_of(repeat_lines("a=1 words", 20))), LogFormat::Plain);
    EXPECT_EQ(detect_log_format(bytes_of(repeat_lines("\xC3\xA9t\xC3\xA9=1 x.y_2=\"z\"", 3))),
              LogFormat::KeyValue);
    // Keys written with combining vowel signs are alphabetic too.
    EXPECT_EQ(detect_log_format(bytes_of(repeat_lines("नाम=राम कीमत=ठीक", 3))),
              LogFormat::KeyValue);
    // Not key=value tokens: '=' first or last, a key with other characters, invalid UTF-8.
    for (const char* line : {"=1 b=2", "a= b=2", "a-b=1 c=2", "a=1 b=2 \xFF"})
        EXPECT_EQ(detect_log_format(bytes_of(line)), LogFormat::Plain) << line;
    // Without any non-blank line there is nothing to count, and the answer is Plain. A lone { is
    // not enough for Json either.
    EXPECT_EQ(detect_log_format(bytes_of(" \n\t\r\n")), LogFormat::Plain);
    EXPECT_EQ(detect_log_format(bytes_of("")), LogFormat::Plain);
    EXPECT_EQ(detect_log_format(bytes_of("{")), LogFormat::Plain);
}

}  // namespace
}  // namespace ostrany
