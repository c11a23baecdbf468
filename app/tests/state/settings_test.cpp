/*
 * Checks how AppConfig is written, read and stored: its exact JSON bytes, which input deserialize
 * accepts, how push_recent orders its list, and what load and save do when the file system
 * refuses. The file's place follows from HOME, which is state shared by the whole process, so
 * tests that call load, save or push_recent first point HOME at a temporary directory or unset it
 * through a guard object. File tests then plant bytes with write_file or call save, and compare
 * the file's bytes, the directory's entries and a fresh load with what is expected. Exact
 * directory listings also reveal temporary files left behind.
 */
#include "app/state/settings.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "engine/tests/test_util.h"

namespace ostrany {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using test::TempDir;

// Sets HOME (or unsets it, given none) for one test and puts the old value back.
class HomeGuard {
  public:
    // The old value is copied into a string before setenv runs, because the pointer from getenv
    // may stop being valid once the environment changes. An unset HOME leaves old_ empty, which is
    // distinct from a HOME holding an empty string, so the destructor can restore either state.
    explicit HomeGuard(std::optional<std::string> value) {
        if (const char* old = std::getenv("HOME"))
            old_ = old;
        if (value)
            setenv("HOME", value->c_str(), 1);
        else
            unsetenv("HOME");
    }
    // Guards may nest: an inner one puts back the value the outer one had set, provided they are
    // destroyed in reverse order of creation, as local variables and members are.
    ~HomeGuard() {
        if (old_)
            setenv("HOME", old_->c_str(), 1);
        else
            unsetenv("HOME");
    }

  private:
    std::optional<std::string> old_;
};

// Runs the test inside `dir`, so that a write relative to the current directory would show.
class CwdGuard {
  public:
    // The initialiser list reads the current directory before the body changes it; swapped, old_
    // would hold `dir` and nothing would be restored.
    explicit CwdGuard(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }
    ~CwdGuard() { fs::current_path(old_); }

  private:
    fs::path old_;
};

// The list is stored as given, without push_recent, so repeats, order and invalid bytes stay in
// place and nothing is saved. Tests can therefore build states that push_recent would have
// changed.
AppConfig make_config(std::vector<fs::path> files, Theme theme = Theme::System,
                      bool reduced_motion = false, bool onboarding_seen = false) {
    AppConfig config;
    config.recent_files = std::move(files);
    config.theme = theme;
    config.reduced_motion = reduced_motion;
    config.onboarding_seen = onboarding_seen;
    return config;
}

// Binary mode keeps the bytes unaltered. A file that cannot be opened yields an empty string
// rather than an error, so a comparison with non-empty expected text still fails when the file is
// absent.
std::string read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// directory_iterator gives names in no specified order, hence the sort before callers compare
// whole vectors. It throws if `dir` does not exist, so callers need the directory in place first.
std::vector<std::string> entries(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// A HOME in a fresh temporary directory, and where the settings file lands in it.
class SettingsFileTest : public ::testing::Test {
  protected:
    // Declaration order matters: guard_ and dir_ are built from home_, and file_ from dir_.
    // Destruction runs backwards, so HOME is restored before home_ is destroyed.
    TempDir home_;
    HomeGuard guard_{home_.path().string()};
    fs::path dir_ = home_.path() / "Library" / "Application Support" / "Ostrany";
    fs::path file_ = dir_ / "config.json";

    // Plants raw bytes without going through save, so a test can start from content that serialize
    // would not produce. The stream is a temporary that closes at the end of the statement, so the
    // bytes are flushed before the caller goes on to load. Existing content is truncated.
    void write_file(std::string_view bytes) {
        fs::create_directories(dir_);
        std::ofstream(file_, std::ios::binary) << bytes;
    }
};

// What serialize must give for a default AppConfig: an empty list stays on one line as [], and no
// newline follows the closing brace.
const std::string DEFAULT_FILE =
    "{\n"
    "  \"recent_files\": [],\n"
    "  \"theme\": \"System\",\n"
    "  \"reduced_motion\": false,\n"
    "  \"onboarding_seen\": false\n"
    "}";

// ---- Written format ----

struct FormatCase {
    const char* name;
    AppConfig config;
    std::string expected;
};

// The same expected text is checked three ways: from serialize, from the file after save, and by
// loading that file back into an equal config. The cases share one HOME, so each later save also
// has to replace the previous case's file.
TEST_F(SettingsFileTest, WritesTheExactBytes) {
    const FormatCase cases[] = {
        {"no recent path", AppConfig{}, DEFAULT_FILE},
        {"one recent path", make_config({"/home/u/data.csv"}, Theme::Dark, true, false),
         "{\n"
         "  \"recent_files\": [\n"
         "    \"/home/u/data.csv\"\n"
         "  ],\n"
         "  \"theme\": \"Dark\",\n"
         "  \"reduced_motion\": true,\n"
         "  \"onboarding_seen\": false\n"
         "}"},
        {"two recent paths", make_config({"b.log", "/a/b.csv"}, Theme::Light, false, true),
         "{\n"
         "  \"recent_files\": [\n"
         "    \"b.log\",\n"
         "    \"/a/b.csv\"\n"
         "  ],\n"
         "  \"theme\": \"Light\",\n"
         "  \"reduced_motion\": false,\n"
         "  \"onboarding_seen\": true\n"
         "}"},
        {"escapes", make_config({"/q\"b\\s/\b\t\n\f\r\x01\x1f\x7f.csv", "C:\\Users\\a b\\x.csv"}),
         "{\n"
         "  \"recent_files\": [\n"
         "    \"/q\\\"b\\\\s/\\b\\t\\n\\f\\r\\u0001\\u001f\x7f.csv\",\n"
         "    \"C:\\\\Users\\\\a b\\\\x.csv\"\n"
         "  ],\n"
         "  \"theme\": \"System\",\n"
         "  \"reduced_motion\": false,\n"
         "  \"onboarding_seen\": false\n"
         "}"},
        {"accents and other non-ASCII", make_config({"/home/é/données 😀.csv"}),
         "{\n"
         "  \"recent_files\": [\n"
         "    \"/home/\xC3\xA9/donn\xC3\xA9"
         "es \xF0\x9F\x98\x80.csv\"\n"
         "  ],\n"
         "  \"theme\": \"System\",\n"
         "  \"reduced_motion\": false,\n"
         "  \"onboarding_seen\": false\n"
         "}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.config.serialize(), c.expected);
        c.config.save();
        EXPECT_EQ(read_bytes(file_), c.expected);
        EXPECT_EQ(AppConfig::load(), c.config);
    }
    // Pins the line layout by count. With two paths there are eight newlines: after the opening
    // brace, the list's opening line, two paths, the closing bracket and three further fields. The
    // empty list saves three of them, which leaves five.
    EXPECT_EQ(std::count(cases[2].expected.begin(), cases[2].expected.end(), '\n'), 8);
    EXPECT_EQ(std::count(DEFAULT_FILE.begin(), DEFAULT_FILE.end(), '\n'), 5);
}

// Both bad paths break UTF-8 differently: 0xE9 announces a three-byte sequence but "t" is no
// continuation byte, while ED A0 80 would encode the surrogate U+D800. The valid /ok.csv beside
// them shows that one bad path stops the whole save instead of being left out.
TEST_F(SettingsFileTest, PathThatIsNotUtf8StopsTheSave) {
    for (const std::string& bad : {"/data/\xE9t\xE9.csv"s, "/x/\xED\xA0\x80.csv"s}) {
        const auto config = make_config({"/ok.csv", bad});
        EXPECT_EQ(config.serialize(), std::nullopt);
        config.save();
        EXPECT_FALSE(fs::exists(file_)) << "nothing may be written";

        write_file(DEFAULT_FILE);
        config.save();
        EXPECT_EQ(read_bytes(file_), DEFAULT_FILE) << "the file keeps its contents";
        EXPECT_EQ(entries(dir_), std::vector<std::string>{"config.json"});
        // The next round begins by expecting that no file exists, so this round's file has to go.
        fs::remove(file_);
    }
}

TEST(Theme, NamesAreExact) {
    for (const Theme theme : {Theme::System, Theme::Light, Theme::Dark})
        EXPECT_EQ(Theme::deserialize(theme.serialize()), theme);
    // A round trip alone would still pass if two names were swapped in both directions, so one
    // name is pinned to its literal text.
    EXPECT_EQ(Theme(Theme::Light).serialize(), "Light");
    EXPECT_EQ(Theme::deserialize("dark"), std::nullopt);
    EXPECT_EQ(Theme::deserialize("Dark "), std::nullopt);
    EXPECT_EQ(Theme::deserialize(""), std::nullopt);
    EXPECT_EQ(AppConfig{}.theme, Theme::System);
}

// ---- Reading rules ----

struct ReadCase {
    const char* name;
    std::string bytes;
    std::optional<AppConfig> expected;  // none: unusable
};

// Calls deserialize on bytes alone, so HOME plays no part. An unusable document must give nullopt,
// not a default config; turning that into defaults is left to load.
TEST(Deserialize, AcceptsAndRefuses) {
    const AppConfig defaults;
    // A hundred thousand nested arrays: a reader that skipped unknown values by recursing once per
    // level could exhaust the stack here.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    const ReadCase cases[] = {
        // One value, whitespace only around it.
        {"as written", DEFAULT_FILE, defaults},
        {"empty object", "{}", defaults},
        {"JSON whitespace around", " \t\r\n{}\n\r\t ", defaults},
        {"empty input", "", std::nullopt},
        {"whitespace only", " \n", std::nullopt},
        {"byte-order mark", "\xEF\xBB\xBF{}", std::nullopt},
        {"second value", "{} {}", std::nullopt},
        {"trailing garbage", "{}x", std::nullopt},
        {"trailing NUL", "{}\0"s, std::nullopt},
        {"NUL then garbage", "{}\0 x"s, std::nullopt},
        {"form feed around", "\f{}", std::nullopt},
        {"no-break space around", "{}\xC2\xA0", std::nullopt},
        {"line comment", "// c\n{}", std::nullopt},
        {"block comment", "{} /* c */", std::nullopt},
        {"trailing comma in object", R"({"theme": "Dark",})", std::nullopt},
        {"trailing comma in array", R"({"recent_files": ["a",]})", std::nullopt},
        {"cut short", R"({"theme": "Dark")", std::nullopt},
        {"unescaped control in string", "{\"recent_files\": [\"a\tb\"]}", std::nullopt},
        // The top value.
        {"null", "null", std::nullopt},
        {"number", "5", std::nullopt},
        {"string", R"("Dark")", std::nullopt},
        {"boolean", "true", std::nullopt},
        // Object form.
        {"keys in any order",
         R"({"onboarding_seen": true, "theme": "Light", "reduced_motion": true,
             "recent_files": ["/b", "a"]})",
         make_config({"/b", "a"}, Theme::Light, true, true)},
        {"missing keys take defaults", R"({"reduced_motion": true})",
         make_config({}, Theme::System, true, false)},
        {"unknown keys skipped",
         R"({"x": {"a": [1, {"b": null}], "a": 2}, "theme": "Dark", "y": -1.5e300,
             "x": "again", "z": [[[]]], "w": null})",
         make_config({}, Theme::Dark)},
        {"deep unknown value", "{\"x\": " + deep + "}", defaults},
        {"deep value cut short", "{\"x\": " + std::string(100000, '['), std::nullopt},
        {"keys compare exactly", R"({"Theme": "Dark", "recent_files ": 1})", defaults},
        {"keys compare after unescaping", R"({"th\u0065me": "Dark"})",
         make_config({}, Theme::Dark)},
        {"repeated theme", R"({"theme": "Dark", "theme": "Dark"})", std::nullopt},
        {"repeated through an escape", R"({"theme": "Dark", "th\u0065me": "Light"})", std::nullopt},
        {"repeated recent_files", R"({"recent_files": [], "recent_files": []})", std::nullopt},
        {"repeated flag", R"({"reduced_motion": true, "reduced_motion": true})", std::nullopt},
        // Array form.
        {"empty array", "[]", defaults},
        {"empty list and Light", R"([[], "Light"])", make_config({}, Theme::Light)},
        {"four values", R"([["a"], {"Dark": null}, true, true])",
         make_config({"a"}, Theme::Dark, true, true)},
        {"fifth value", R"([[], "Light", false, false, null])", std::nullopt},
        {"array form checks values", R"(["a"])", std::nullopt},
        // recent_files.
        {"paths in order, repeats kept", R"({"recent_files": ["b", "a", "b"]})",
         make_config({"b", "a", "b"})},
        {"escaped path", R"({"recent_files": ["C:\\d\\\"q\".csv", "\u00e9\ud83d\ude00\/x"]})",
         make_config({"C:\\d\\\"q\".csv", "\xC3\xA9\xF0\x9F\x98\x80/x"})},
        {"list null", R"({"recent_files": null})", std::nullopt},
        {"list a string", R"({"recent_files": "a"})", std::nullopt},
        {"list an object", R"({"recent_files": {}})", std::nullopt},
        {"path a number", R"({"recent_files": [1]})", std::nullopt},
        {"path null", R"({"recent_files": [null]})", std::nullopt},
        {"path an array", R"({"recent_files": [["a"]]})", std::nullopt},
        {"path not UTF-8", "{\"recent_files\": [\"\xE9t\xE9\"]}", std::nullopt},
        {"path a lone high surrogate", R"({"recent_files": ["\ud800"]})", std::nullopt},
        {"path a lone low surrogate", R"({"recent_files": ["\udc00x"]})", std::nullopt},
        {"key not UTF-8", "{\"\xFF\": 1}", std::nullopt},
        // theme.
        {"theme Dark", R"({"theme": "Dark"})", make_config({}, Theme::Dark)},
        {"theme System", R"({"theme": "System"})", defaults},
        {"theme object", R"({"theme": {"Light": null}})", make_config({}, Theme::Light)},
        {"theme lower case", R"({"recent_files": ["a"], "theme": "dark"})", std::nullopt},
        {"theme unknown name", R"({"theme": "Blue"})", std::nullopt},
        {"theme null", R"({"theme": null})", std::nullopt},
        {"theme number", R"({"theme": 2})", std::nullopt},
        {"theme array", R"({"theme": ["Dark"]})", std::nullopt},
        {"theme empty object", R"({"theme": {}})", std::nullopt},
        {"theme object two keys", R"({"theme": {"Dark": null, "Light": null}})", std::nullopt},
        {"theme object repeated key", R"({"theme": {"Dark": null, "Dark": null}})", std::nullopt},
        {"theme object lower case", R"({"theme": {"dark": null}})", std::nullopt},
        {"theme object value not null", R"({"theme": {"Dark": 1}})", std::nullopt},
        {"theme object value object", R"({"theme": {"Dark": {}}})", std::nullopt},
        // Flags.
        {"flags true", R"({"reduced_motion": true, "onboarding_seen": true})",
         make_config({}, Theme::System, true, true)},
        {"flag a number", R"({"reduced_motion": 1})", std::nullopt},
        {"flag zero", R"({"onboarding_seen": 0})", std::nullopt},
        {"flag a string", R"({"onboarding_seen": "true"})", std::nullopt},
        {"flag null", R"({"reduced_motion": null})", std::nullopt},
        {"flag an array", R"({"reduced_motion": [true]})", std::nullopt},
        {"flag capitalised", R"({"reduced_motion": True})", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(AppConfig::deserialize(c.bytes), c.expected);
    }
}

// Reading is looser than writing: the object form of a theme is accepted, but serialize emits the
// plain string. Unknown keys are not carried along, so saving a loaded config drops them from the
// file.
TEST(Deserialize, ThemeObjectIsWrittenBackAsAString) {
    const auto config = AppConfig::deserialize(R"({"theme": {"Dark": null}, "extra": {"k": 1}})");
    ASSERT_TRUE(config);
    const auto bytes = config->serialize();
    ASSERT_TRUE(bytes);
    EXPECT_NE(bytes->find("  \"theme\": \"Dark\",\n"), std::string::npos);
    EXPECT_EQ(bytes->find("extra"), std::string::npos);
}

// ---- Location and loading ----

TEST(ConfigLocation, FollowsHome) {
    struct Case {
        std::optional<std::string> home;
        std::optional<fs::path> dir;
    };
    // An empty HOME is not the same as an unset one: it gives a path relative to the current
    // directory, whereas an unset HOME gives no path. The \xFF\xFE case requires HOME's bytes to
    // pass through although they are not UTF-8.
    const Case cases[] = {
        {"/home/u", "/home/u/Library/Application Support/Ostrany"},
        {"/home/u/", "/home/u/Library/Application Support/Ostrany"},
        {"", "Library/Application Support/Ostrany"},
        {"/h\xFF\xFE", "/h\xFF\xFE/Library/Application Support/Ostrany"},
        {std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.home.value_or("(unset)"));
        HomeGuard guard(c.home);
        EXPECT_EQ(config_dir(), c.dir);
        EXPECT_EQ(config_path(), c.dir ? std::optional(*c.dir / "config.json") : std::nullopt);
        // Path equality compares components, so a doubled slash after "/home/u/" would go
        // unnoticed above. Comparing the native strings checks the exact spelling too.
        if (c.dir) {
            EXPECT_EQ(config_dir()->native(), c.dir->native());
        }
    }
}

// Each stage puts a different obstacle at the same path, and removes the previous one before
// creating its own.
TEST_F(SettingsFileTest, LoadGivesDefaultsOnAnyFailure) {
    EXPECT_EQ(AppConfig::load(), AppConfig{}) << "missing file";

    // The list in this file is valid and the theme name alone is wrong, yet load must give full
    // defaults rather than keep "/a".
    const std::string lower_case = R"({"recent_files": ["/a"], "theme": "dark"})";
    write_file(lower_case);
    EXPECT_EQ(AppConfig::load(), AppConfig{}) << "unusable file";
    EXPECT_EQ(read_bytes(file_), lower_case) << "left untouched";

    fs::remove(file_);
    fs::create_directory(file_);
    EXPECT_EQ(AppConfig::load(), AppConfig{}) << "a directory";

    fs::remove(file_);
    // Opening a FIFO for reading normally waits for a writer, and none exists here, so a plain
    // blocking open would hang the test instead of failing it.
    ASSERT_EQ(mkfifo(file_.c_str(), 0600), 0);
    EXPECT_EQ(AppConfig::load(), AppConfig{}) << "a FIFO, without blocking";
}

TEST_F(SettingsFileTest, LoadReadsTheFile) {
    write_file(
        R"({"recent_files": ["/x/1.csv", "2.log"], "theme": "Dark", "onboarding_seen": true})");
    // The file has no reduced_motion key, so false is expected from the default.
    EXPECT_EQ(AppConfig::load(), make_config({"/x/1.csv", "2.log"}, Theme::Dark, false, true));
}

// Loading cuts the list to ten but does not remove repeats. With i % 7 the names run f0 to f6,
// then f0 to f4, so the first ten end in f0, f1, f2.
TEST_F(SettingsFileTest, TwelvePathsLoadTheFirstTenAsTheyAreUntilTheNextOpen) {
    std::string list;
    std::vector<fs::path> paths;
    for (int i = 0; i < 12; ++i) {
        paths.push_back("/f" + std::to_string(i % 7));  // f0..f4 appear twice
        list += (i ? ", \"" : "\"") + paths.back().native() + "\"";
    }
    write_file("{\"recent_files\": [" + list + "]}");
    auto config = AppConfig::load();
    const std::vector<fs::path> first_ten(paths.begin(), paths.begin() + 10);
    EXPECT_EQ(config.recent_files, first_ten);  // f0..f2 twice

    // Opening a path removes entries equal to that path and no others, so the repeats survive. The
    // new path plus the first nine old ones makes ten, and the trailing f2 falls off. The load
    // below matches because push_recent also saves.
    config.push_recent("/new.csv");
    std::vector<fs::path> expected{"/new.csv"};
    expected.insert(expected.end(), paths.begin(), paths.begin() + 9);
    EXPECT_EQ(config.recent_files, expected);
    EXPECT_EQ(AppConfig::load(), config);
}

// Numbering starts at zero, so the tenth path kept is /f9. The theme stands after the long list
// and must still be read, so the reader has to go through the remaining paths rather than stop at
// the limit.
TEST_F(SettingsFileTest, PathsPastTheTenthAreReadButNotKept) {
    std::string list;
    for (int i = 0; i < 100'000; ++i)
        list += (i ? ", \"/f" : "\"/f") + std::to_string(i) + "\"";
    write_file("{\"recent_files\": [" + list + "], \"theme\": \"Dark\"}");
    const AppConfig config = AppConfig::load();
    EXPECT_EQ(config.recent_files.size(), MAX_RECENT_FILES);
    EXPECT_EQ(config.recent_files.back(), "/f9");
    EXPECT_EQ(config.theme, Theme::Dark);

    // A value past the tenth that is not a path still makes the file unusable.
    write_file("{\"recent_files\": [" + list + ", 3], \"theme\": \"Dark\"}");
    // Entries beyond the limit are still validated: the 3 at the end costs the file its theme and
    // its ten good paths.
    EXPECT_EQ(AppConfig::load(), AppConfig{});
}

// ---- Recent files ----

TEST(PushRecent, ComparesPathsComponentByComponent) {
    struct Case {
        const char* existing;
        const char* opened;
        bool same;
    };
    // Repeated and trailing slashes do not count, but case, a leading root and backslashes do.
    // Plain std::filesystem equality would not be enough, since "/a/b/" has an extra empty last
    // component there and differs from "/a/b".
    const Case cases[] = {
        {"/a/b", "/a/b", true},    {"/a//b/", "/a/b", true},   {"/a/b", "/a//b//", true},
        {"//a/b", "/a/b", true},   {"a/b/", "a//b", true},     {"/a/b", "/a/B", false},
        {"/a/b", "a/b", false},    {"/a\\b", "/a/b", false},   {"\\a\\b", "/a/b", false},
        {"/a/b", "/a/b/c", false}, {"/a/bc", "/a/b/c", false}, {"/", "/a", false},
        {"/", "//", true},
    };
    // push_recent saves as a side effect; with HOME unset there is no settings path, so the real
    // user's file is not touched.
    HomeGuard no_home(std::nullopt);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.existing) + " vs " + c.opened);
        auto config = make_config({"/other", c.existing, "/last"});
        config.push_recent(c.opened);
        // The existing entry sits between two others to show that a match is taken out of the
        // middle while its neighbours keep their order. A match leaves three entries, a mismatch
        // four.
        const std::vector<fs::path> expected =
            c.same ? std::vector<fs::path>{c.opened, "/other", "/last"}
                   : std::vector<fs::path>{c.opened, "/other", c.existing, "/last"};
        EXPECT_EQ(config.recent_files, expected);
        // The vector comparison above treats "/a//b" and "/a/b" as equal, so the stored spelling
        // needs its own check on the native string.
        EXPECT_EQ(config.recent_files.front().native(), c.opened) << "kept as opened";
    }
}

TEST(PushRecent, MovesToFrontAndKeepsTen) {
    HomeGuard no_home(std::nullopt);
    AppConfig config;
    for (int i = 0; i < 10; ++i)
        config.push_recent("/f" + std::to_string(i));
    ASSERT_EQ(config.recent_files.size(), 10u);
    EXPECT_EQ(config.recent_files.front(), "/f9");
    EXPECT_EQ(config.recent_files.back(), "/f0");

    // Reopening a listed path moves it without changing the size, so /f0 stays last and is the one
    // that /f10 pushes out next.
    config.push_recent("/f4");
    ASSERT_EQ(config.recent_files.size(), 10u);
    EXPECT_EQ(config.recent_files.front(), "/f4");
    EXPECT_EQ(std::count(config.recent_files.begin(), config.recent_files.end(), "/f4"), 1);

    config.push_recent("/f10");
    ASSERT_EQ(config.recent_files.size(), MAX_RECENT_FILES);
    EXPECT_EQ(config.recent_files.front(), "/f10");
    EXPECT_EQ(std::count(config.recent_files.begin(), config.recent_files.end(), "/f0"), 0)
        << "the oldest entry is dropped";
}

// The theme is assigned without a save of its own; push_recent writes the whole config, so the
// theme reaches the file with the path.
TEST_F(SettingsFileTest, PushRecentSaves) {
    AppConfig config;
    config.theme = Theme::Dark;
    config.push_recent("/data/é.csv");
    EXPECT_EQ(read_bytes(file_), *config.serialize());
    EXPECT_EQ(AppConfig::load(), make_config({"/data/é.csv"}, Theme::Dark));
}

TEST_F(SettingsFileTest, PathNotUtf8BlocksSavesUntilItLeavesTheList) {
    AppConfig config;
    config.push_recent("/good.csv");
    const std::string saved = read_bytes(file_);

    config.push_recent("/bad\xFF.csv");
    EXPECT_EQ(config.recent_files.front(), "/bad\xFF.csv") << "kept in memory";
    // The bad path starts at the front and moves back one place per push. After nine pushes it is
    // the tenth entry, still in the list, so each of these saves must leave the earlier file as it
    // was.
    for (int i = 0; i < 9; ++i) {
        config.push_recent("/n" + std::to_string(i));
        EXPECT_EQ(read_bytes(file_), saved);
    }
    config.push_recent("/n9");  // the bad path is now the eleventh
    EXPECT_EQ(AppConfig::load(), config);
    EXPECT_EQ(entries(dir_), std::vector<std::string>{"config.json"});
}

// ---- HOME unset ----

TEST(NoHome, NothingReadNothingWritten) {
    // Destruction runs backwards from here: HOME is restored, then the old current directory, and
    // the temporary directory goes last, once the process is no longer inside it.
    TempDir cwd;
    CwdGuard in_cwd(cwd.path());
    HomeGuard no_home(std::nullopt);

    EXPECT_EQ(AppConfig::load(), AppConfig{});
    AppConfig config;
    config.push_recent("/a.csv");
    config.theme = Theme::Dark;
    config.save();
    config.onboarding_seen = true;
    config.save();
    EXPECT_EQ(config, make_config({"/a.csv"}, Theme::Dark, false, true)) << "memory still changes";
    // A save that treated the unset HOME as an empty string would have created a relative Library
    // directory here.
    EXPECT_TRUE(entries(cwd.path()).empty());
}

// ---- Failures of the directory or the write ----

TEST_F(SettingsFileTest, DirectoryThatCannotBeCreated) {
    // A regular file takes the name of the first directory needed below HOME, so the path cannot
    // be created. Saving twice shows that a failed attempt leaves both the config and that file
    // unchanged.
    std::ofstream(home_.path() / "Library") << "a file";
    const auto config = make_config({"/a.csv"});
    config.save();
    config.save();
    EXPECT_EQ(config, make_config({"/a.csv"}));
    EXPECT_EQ(entries(home_.path()), std::vector<std::string>{"Library"});
    EXPECT_EQ(read_bytes(home_.path() / "Library"), "a file");

    // On Linux, /proc/self accepts no new directories, even from root. This guard is destroyed
    // before the fixture's, which then restores the original HOME.
    HomeGuard proc("/proc/self");
    config.save();
    EXPECT_EQ(AppConfig::load(), AppConfig{});
}

TEST_F(SettingsFileTest, DirectoryThatTakesNoNewFile) {
    // A directory no one may create files in, root included.
    fs::create_directories(dir_.parent_path());
    // The settings directory appears to exist, so the failure comes when a file is created in it,
    // a later step than in the test above.
    fs::create_directory_symlink("/proc/self/fdinfo", dir_);
    make_config({"/a.csv"}).save();
    EXPECT_FALSE(fs::exists(file_));
}

TEST_F(SettingsFileTest, ReadOnlyDirectoryKeepsTheFile) {
    write_file(DEFAULT_FILE);
    fs::permissions(dir_, fs::perms::owner_read | fs::perms::owner_exec);
    // Root may write despite the mode bits, so the test asks whether the restriction really
    // applies before it relies on it.
    const bool writable = access(dir_.c_str(), W_OK) == 0;
    make_config({"/a.csv"}, Theme::Dark).save();
    const std::string after = read_bytes(file_);
    const auto names = entries(dir_);
    // Results were gathered first and permissions are restored before the skip or the checks, so
    // the temporary directory can be cleaned up whichever way the test ends.
    fs::permissions(dir_, fs::perms::owner_all);
    if (writable)
        GTEST_SKIP() << "permissions do not bind this user";
    EXPECT_EQ(after, DEFAULT_FILE);
    EXPECT_EQ(names, std::vector<std::string>{"config.json"});
}

TEST_F(SettingsFileTest, FailedRenameLeavesNoTemporaryFile) {
    // A file cannot be renamed over a directory, so the save gets as far as its last step and
    // fails there. The listing then requires that its temporary file was removed.
    fs::create_directories(file_ / "occupied");  // a directory in the file's place
    make_config({"/a.csv"}).save();
    EXPECT_TRUE(fs::is_directory(file_));
    EXPECT_EQ(entries(dir_), std::vector<std::string>{"config.json"});
}

// ---- Atomic replace ----

TEST_F(SettingsFileTest, SaveReplacesTheFileWhole) {
    write_file(DEFAULT_FILE);
    const fs::path old_link = home_.path() / "old";
    // The link is a second name for the same file. Writing in place would change what both names
    // show, while renaming a new file over config.json leaves the old contents reachable through
    // this link.
    fs::create_hard_link(file_, old_link);

    const auto config = make_config({"/a.csv", "/b.csv"}, Theme::Light);
    config.save();
    EXPECT_EQ(read_bytes(file_), *config.serialize());
    EXPECT_EQ(read_bytes(old_link), DEFAULT_FILE) << "the old file was replaced, not rewritten";
    EXPECT_EQ(entries(dir_), std::vector<std::string>{"config.json"});
}

TEST_F(SettingsFileTest, FailedWriteKeepsTheOldFile) {
    write_file(DEFAULT_FILE);
    // The kernel refuses to grow any file past this size: the temporary file's write fails
    // half-way.
    rlimit old_limit{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    // Exceeding the limit raises SIGXFSZ, which ends the process by default. Ignored, it lets the
    // write return an error that save can handle.
    const auto old_handler = signal(SIGXFSZ, SIG_IGN);
    rlimit limit = old_limit;
    // DEFAULT_FILE is 100 bytes, so the limit is 110, while the config saved below needs 156.
    // Lowering the soft limit alone allows it to be raised again without privileges.
    limit.rlim_cur = DEFAULT_FILE.size() + 10;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);

    make_config({"/a-long-enough-path/to-pass-the-limit/data.csv"}).save();

    // Limit and signal handler belong to the whole process, so both are restored before the
    // checks. The limit goes first, so that no write can meet the low limit with the default
    // handler back in place.
    setrlimit(RLIMIT_FSIZE, &old_limit);
    signal(SIGXFSZ, old_handler);
    EXPECT_EQ(read_bytes(file_), DEFAULT_FILE);
    EXPECT_EQ(entries(dir_), std::vector<std::string>{"config.json"});
}

}  // namespace
}  // namespace ostrany
