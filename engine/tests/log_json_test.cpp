/*
 * Checks JsonLineReader against nlohmann::json, which serves as the reference for what is valid
 * JSON, which members are found and how a value is written back. Lines come from a fixed list of
 * edge cases and from a seeded generator that damages about half of its output. Both go through
 * one comparison, which asks the library first and then reads the line twice with the same reader,
 * without and with the value kept for writing. A last test covers very deep and very long values,
 * which must be read although writing them is refused.
 */
#include "engine/log_json.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <random>

namespace ostrany {
namespace {

using Json = nlohmann::json;

// Random JSON lines, some well formed, some broken by a few byte edits.
class LineMaker {
  public:
    // The seed fixes the whole run of lines: std::mt19937 has a prescribed sequence, and the draws
    // below use plain remainders, not library distributions, whose results may differ between
    // implementations.
    explicit LineMaker(uint32_t seed) : rng_(seed) {}

    // The edits come last, so they can hit the byte order mark and the outer white space as well
    // as the value.
    std::string line() {
        std::string out;
        if (one_in(30))
            out += "\xEF\xBB\xBF";
        space(out);
        value(out, 0);
        space(out);
        if (one_in(2))
            mutate(out);
        return out;
    }

  private:
    bool one_in(uint32_t n) { return rng_() % n == 0; }
    template <class T>
    const T& pick(const std::vector<T>& v) {
        return v[rng_() % v.size()];
    }

    void space(std::string& out) {
        static const std::vector<std::string> spaces = {"", "", "", " ", "\t", "\r\n ", "  "};
        out += pick(spaces);
    }

    void string(std::string& out) {
        // The pieces are already in JSON source form, so joining them needs no escaping. Each
        // surrogate pair and each multi-byte character sits whole in one piece, which keeps a
        // string valid until an edit breaks it.
        static const std::vector<std::string> pieces = {"a",
                                                        "level",
                                                        "ts",
                                                        "time",
                                                        "lvl",
                                                        "severity",
                                                        "@timestamp",
                                                        "INFO",
                                                        "warn",
                                                        "\\n",
                                                        "\\\"",
                                                        "\\\\",
                                                        "\\/",
                                                        "\\u00e9",
                                                        "\\u0041",
                                                        "\\ud83d\\ude00",
                                                        "\\u0000",
                                                        "\xC3\xA9",
                                                        "\xE2\x82\xAC",
                                                        "\xF0\x9F\x98\x80",
                                                        "\x7F",
                                                        " ",
                                                        "2024-03-01T10:00:00Z",
                                                        "\\b\\f\\r\\t",
                                                        "\\u001F",
                                                        "\\uDBFF\\uDFFF"};
        out += '"';
        const int n = static_cast<int>(rng_() % 4);
        for (int i = 0; i < n; ++i)
            out += pick(pieces);
        out += '"';
    }

    void number(std::string& out) {
        // 1e400 and the 400-digit number are correct by grammar but too large for a double, so the
        // library refuses them and a line can be rejected without any edit. 1e-400 merely becomes
        // zero.
        static const std::vector<std::string> numbers = {"0",
                                                         "-0",
                                                         "7",
                                                         "-12",
                                                         "1.5",
                                                         "-0.0",
                                                         "1e5",
                                                         "1E-7",
                                                         "2.5e+300",
                                                         "1e400",
                                                         "-1e400",
                                                         "1e-400",
                                                         "0.1",
                                                         "123.456e-3",
                                                         "9223372036854775807",
                                                         "-9223372036854775808",
                                                         "-9223372036854775809",
                                                         "18446744073709551615",
                                                         "18446744073709551616",
                                                         "12345678901234567890123.5",
                                                         std::string(320, '9'),
                                                         "-" + std::string(400, '1')};
        out += pick(numbers);
    }

    void value(std::string& out, int depth) {
        // Rolls 6 to 8 open a container and are possible only up to depth 3. With the outermost
        // value at depth 0, at most four containers nest and a value at depth 4 is a scalar, which
        // ends the recursion.
        const auto roll = rng_() % (depth > 3 ? 6u : 9u);
        switch (roll) {
            case 0:
                out += pick(std::vector<std::string>{"true", "false", "null"});
                return;
            case 1:
            case 2:
                number(out);
                return;
            case 3:
            case 4:
            case 5:
                string(out);
                return;
            case 6:
            case 7: {
                out += '{';
                const int n = static_cast<int>(rng_() % 5);
                // Keys are drawn independently, so one object may hold the same key twice, and
                // both readers must then settle on the same value.
                for (int i = 0; i < n; ++i) {
                    if (i > 0)
                        out += ',';
                    space(out);
                    string(out);
                    space(out);
                    out += ':';
                    space(out);
                    value(out, depth + 1);
                    space(out);
                }
                out += '}';
                return;
            }
            default: {
                out += '[';
                const int n = static_cast<int>(rng_() % 4);
                for (int i = 0; i < n; ++i) {
                    if (i > 0)
                        out += ',';
                    space(out);
                    value(out, depth + 1);
                    space(out);
                }
                out += ']';
                return;
            }
        }
    }

    void mutate(std::string& out) {
        // The length of 22 counts the bytes of the literal and has to change with it; a smaller
        // one would drop bytes from the end.
        static const std::string bytes = std::string("{}[]\",:\\ 0-eE.+aun\x01\xC3\xFF\xEF", 22);
        const int edits = 1 + static_cast<int>(rng_() % 3);
        // Cutting at position 0 or erasing the last byte can empty the line. The check then stops
        // the loop before a remainder by zero.
        for (int i = 0; i < edits && !out.empty(); ++i) {
            const size_t at = rng_() % out.size();
            switch (rng_() % 4) {
                case 0:
                    out.erase(at, 1);
                    break;
                case 1:
                    out.insert(at, 1, bytes[rng_() % bytes.size()]);
                    break;
                case 2:
                    out[at] = bytes[rng_() % bytes.size()];
                    break;
                default:
                    out.resize(at);
                    break;
            }
        }
    }

    std::mt19937 rng_;
};

// What the JSON library makes of a member of the top-level object.
JsonLineReader::Member library_member(const Json& value, std::span<const std::string_view> keys) {
    if (!value.is_object())
        return {};
    // The first listed key that the object has decides, even if its value is not a string. With
    // keys ordered level, lvl, the object {"lvl":"y","level":3} gives a member that is present but
    // no string, and lvl is not tried.
    for (std::string_view key : keys) {
        const auto found = value.find(std::string(key));
        if (found == value.end())
            continue;
        if (!found->is_string())
            return {true, false, {}};
        return {true, true, found->get_ref<const std::string&>()};
    }
    return {};
}

void expect_same_member(const JsonLineReader::Member& ours, const JsonLineReader::Member& theirs,
                        const std::string& line) {
    EXPECT_EQ(ours.present, theirs.present) << line;
    EXPECT_EQ(ours.is_string, theirs.is_string) << line;
    EXPECT_EQ(ours.text, theirs.text) << line;
}

// Reads the line both ways and compares acceptance, members and the written text.
void compare_with_library(JsonLineReader& reader, const std::string& line) {
    // accept reports bad input by its result, whereas parse throws, so parse below runs only for
    // lines that passed here.
    const bool accepted = Json::accept(line.begin(), line.end());
    for (bool keep : {false, true}) {
        // ASSERT leaves just this function: the remaining checks on this line are dropped, and the
        // caller goes on with its next line.
        ASSERT_EQ(reader.read(line, keep), accepted) << line;
        if (!accepted)
            continue;
        const Json value = Json::parse(line.begin(), line.end());
        expect_same_member(reader.level_member(), library_member(value, JSON_LEVEL_KEYS), line);
        expect_same_member(reader.time_member(), library_member(value, JSON_TIME_KEYS), line);
        std::string text;
        // write has to report false when read was told not to keep the value, and true when it
        // was.
        EXPECT_EQ(reader.write(text), keep) << line;
        if (keep) {
            EXPECT_EQ(text, value.dump(2)) << line;
        }
    }
}

TEST(JsonLineReader, AgreesWithTheJsonLibraryOnEdgeCases) {
    const std::vector<std::string> lines = {
        "",
        " ",
        "{}",
        "[]",
        "{ }",
        "[ ]",
        "{\"a\":1}",
        " {\"a\" : [1, 2 ,{}] } ",
        "\xEF\xBB\xBF{}",
        "\xEF\xBB{}",
        " \xEF\xBB\xBF{}",
        "\xEF\xBB\xBF",
        "{}\xEF\xBB\xBF",
        "{\"a\":1,}",
        "[1,]",
        "[,1]",
        "{,}",
        "{\"a\"}",
        "{\"a\":}",
        "{1:2}",
        "{'a':1}",
        "[1 2]",
        "01",
        "-",
        "-01",
        "1.",
        ".5",
        "1e",
        "1e+",
        "+1",
        "0x10",
        "1.5e3",
        "-0",
        "NaN",
        "Infinity",
        "tru",
        "true",
        "truee",
        "nul",
        "null ",
        "\"abc",
        "\"a\\\"",
        "\"\\x\"",
        "\"\\u12\"",
        "\"\\u12G4\"",
        "\"\\uD800\"",
        "\"\\uD800\\u0041\"",
        "\"\\uDC00\"",
        "\"\\uD83D\\uDE00\"",
        "\"\\uD83D\\uDE00\\uDE00\"",
        std::string("\"a\0b\"", 5),
        std::string("\0", 1),
        "\"\t\"",
        "\"\x7F\"",
        "\"\xC3\"",
        "\"\xC3\xA9\"",
        "\"\xED\xA0\x80\"",
        "\"\xF4\x90\x80\x80\"",
        "\"\xC0\xAF\"",
        "\xC3\xA9",
        "1e400",
        "-1e400",
        "1e-400",
        std::string(400, '1'),
        "[1e309]",
        "{\"level\":\"info\",\"level\":\"warn\"}",
        "{\"level\":\"info\",\"level\":3}",
        "{\"le\\u0076el\":\"x\",\"lvl\":\"y\"}",
        "{\"ts\":null,\"time\":\"t\"}",
        "{\"b\":1,\"a\":2,\"b\":3}",
        "[{\"level\":\"x\"}]",
        "{\"x\":{\"level\":\"x\"}}",
        "{\"\":1,\"\\u0000\":2,\"\xC3\xA9\":3,\"B\":4,\"a\":5}",
        "[1,[2,[3,[4]]],{\"k\":{\"k\":{}}}]",
        "\"\\\"\\\\\\/\\b\\f\\n\\r\\t\\u0001\\u001f\"",
        "18446744073709551616",
        "-9223372036854775809",
        "[0.1,1.0,100000.0,1e16,1.7976931348623157e308]",
        "{\"a\":1}{\"b\":2}",
        "{\"a\":1} x",
        "[]]",
        "[[]",
        "{\"a\":1}}",
    };
    // One reader serves the whole list, so a member or kept value left over from the previous line
    // would show up as a mismatch.
    JsonLineReader reader;
    for (const auto& line : lines)
        compare_with_library(reader, line);
}

TEST(JsonLineReader, AgreesWithTheJsonLibraryOnRandomLines) {
    LineMaker maker(2024);
    JsonLineReader reader;
    for (int i = 0; i < 20'000; ++i)
        compare_with_library(reader, maker.line());
}

TEST(JsonLineReader, DeepOrLargeValuesAreReadButNotWrittenBack) {
    JsonLineReader reader;
    std::string text;
    // 200,000 nested arrays are valid JSON, and the reader must get through them without
    // exhausting the stack. The opening brackets alone must be refused.
    const std::string deep = std::string(200'000, '[') + std::string(200'000, ']');
    EXPECT_TRUE(reader.read(deep, true));
    EXPECT_FALSE(reader.write(text));
    EXPECT_FALSE(reader.read(std::string(200'000, '['), true));

    // Holds 1,100,001 elements, the last added after the loop without a comma. The nesting is
    // shallow, so here size alone makes write refuse, and the level must still be available
    // afterwards.
    std::string wide = "{\"level\":\"warn\",\"v\":[";
    for (int i = 0; i < 1'100'000; ++i)
        wide += "1,";
    wide += "1]}";
    EXPECT_TRUE(reader.read(wide, true));
    EXPECT_FALSE(reader.write(text));
    EXPECT_EQ(reader.level_member().text, "warn");

    // At 100 levels the value is still written. The same text went through two refused writes
    // before, so the match also shows that nothing from them remains.
    const std::string nested = std::string(100, '[') + std::string(100, ']');
    EXPECT_TRUE(reader.read(nested, true));
    EXPECT_TRUE(reader.write(text));
    EXPECT_EQ(text, Json::parse(nested).dump(2));
}

}  // namespace
}  // namespace ostrany
