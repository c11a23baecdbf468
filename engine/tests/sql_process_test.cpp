#include "engine/sql_process.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/private_dir.h"
#include "engine/tests/test_util.h"

namespace ostrany {
namespace {

using test::TempDir;
using Rows = std::vector<std::vector<std::string>>;

const std::string CITIES = "id,city,amount\n1,Paris,10\n2,Lyon,20\n3,Paris,5\n";
// One function call that runs for minutes and never looks at DuckDB's interrupt.
const std::string LONG_CALL = "SELECT levenshtein(repeat('a', 60000), repeat('b', 60000))";

std::string error_of(const SqlOutcome& outcome) {
    return outcome ? std::string("(a result)") : outcome.error();
}

SqlRequest request_for(const std::filesystem::path& path, const std::string& sql,
                       const SqlLimits& limits = {}) {
    SqlRequest request;
    request.path = path;
    request.sql = sql;
    request.limits = limits;
    return request;
}

// The live or unreaped children of this process running `name`.
std::vector<pid_t> children_named(std::string_view name) {
    std::vector<pid_t> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        if (!std::getline(stat, line))
            continue;
        const size_t open = line.find('(');
        const size_t close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos)
            continue;
        char state = 0;
        long parent = 0;
        if (std::sscanf(line.c_str() + close + 1, " %c %ld", &state, &parent) != 2)
            continue;
        if (parent == getpid() && line.substr(open + 1, close - open - 1) == name)
            found.push_back(static_cast<pid_t>(std::stol(line.substr(0, open))));
    }
    return found;
}

// The child of this process that runs queries, once it exists (a hang guard, not a timing).
pid_t wait_for_child() {
    for (int i = 0; i < 60'000; ++i) {
        if (const auto found = children_named(SQL_CHILD_NAME); found.size() == 1)
            return found.front();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    throw std::runtime_error("the child did not start");
}

bool process_exists(pid_t pid) {
    return std::filesystem::exists("/proc/" + std::to_string(pid));
}

// The peak of this process's resident memory.
uint64_t peak_resident_bytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stoull(line.substr(6)) << 10;
    }
    return 0;
}

// Sets an environment variable for one scope.
class ScopedEnv {
  public:
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name))
            old_ = old;
        setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        if (old_)
            setenv(name_, old_->c_str(), 1);
        else
            unsetenv(name_);
    }

  private:
    const char* name_;
    std::optional<std::string> old_;
};

TEST(SqlProcess, OutcomesCrossThePipeWhole) {
    const std::string odd = std::string("a\0b", 3) + "\xff\xfe\n\"," + std::string(70'000, 'x');
    const std::vector<SqlOutcome> outcomes = {
        SqlResult{{"n", odd, ""}, {{"1", odd, ""}, {"", "", "\x80"}}, true, "une note"},
        SqlResult{},
        SqlOutcome(std::unexpect, "exécution : " + odd),
        SqlOutcome(std::unexpect, ""),
    };
    for (const auto& outcome : outcomes) {
        const std::string bytes = encode_outcome(outcome);
        const auto decoded = decode_outcome(bytes);
        ASSERT_TRUE(decoded) << decoded.error();
        ASSERT_EQ(decoded->has_value(), outcome.has_value());
        if (outcome) {
            EXPECT_EQ((*decoded)->columns, outcome->columns);
            EXPECT_EQ((*decoded)->rows, outcome->rows);
            EXPECT_EQ((*decoded)->truncated, outcome->truncated);
            EXPECT_EQ((*decoded)->note, outcome->note);
        } else {
            EXPECT_EQ(decoded->error(), outcome.error());
        }
        // A cut or lengthened form is refused, never read as something else.
        for (size_t cut = 0; cut < bytes.size(); cut += 1 + cut / 16)
            EXPECT_FALSE(decode_outcome(std::string_view(bytes).substr(0, cut))) << cut;
        EXPECT_FALSE(decode_outcome(bytes + '\0'));
    }
    // A damaged count asks for nothing it cannot hold.
    std::string huge = encode_outcome(SqlResult{{"a"}, {}, false, ""});
    huge.replace(2 + 8, 8, std::string(8, '\xff'));
    EXPECT_FALSE(decode_outcome(huge));

    SqlRequest request = request_for("/tmp/l'été\xff.csv", odd,
                                     {.time = std::chrono::seconds(3),
                                      .memory_bytes = 1,
                                      .spill_bytes = std::nullopt,
                                      .spill_free_bytes = 0});
    request.delimiter = '\t';
    request.latin1 = true;
    request.has_header = false;
    request.parent_pid = 4242;
    const std::string bytes = encode_request(request);
    const auto decoded = decode_request(bytes);
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(decoded->path, request.path);
    EXPECT_EQ(decoded->sql, odd);
    EXPECT_EQ(decoded->delimiter, '\t');
    EXPECT_TRUE(decoded->latin1);
    EXPECT_FALSE(decoded->has_header);
    EXPECT_EQ(decoded->limits.time, std::chrono::seconds(3));
    EXPECT_EQ(decoded->limits.memory_bytes, std::optional<uint64_t>(1));
    EXPECT_EQ(decoded->limits.spill_bytes, std::nullopt);
    EXPECT_EQ(decoded->limits.spill_free_bytes, std::optional<uint64_t>(0));
    EXPECT_EQ(decoded->parent_pid, 4242);
    EXPECT_FALSE(decode_request(std::string_view(bytes).substr(0, bytes.size() - 1)));
}

// Queries whose temporaries DuckDB does not account end at the child's bound, and the
// viewer's own memory does not move.
TEST(SqlProcess, RunawayMemoryEndsInTheChild) {
    TempDir dir;
    const auto path = dir.write("cities.csv", CITIES);
    const uint64_t peak_before = peak_resident_bytes();
    // 20 000 characters rather than 15 000: rows of the distance table above 128 KiB, which
    // AddressSanitizer's allocator does not take from the space it reserved at its start.
    for (const std::string sql : {
             "SELECT damerau_levenshtein(repeat('a', 20000), repeat('b', 20000))",
             "SELECT repeat('a', 400000000) AS a, repeat('b', 400000000) AS b",
         }) {
        const auto outcome =
            run_sql_in_child(request_for(path, sql, {.memory_bytes = 64 << 20}), CancelFlag{});
        EXPECT_EQ(error_of(outcome), sql_memory_error()) << sql;
    }
    EXPECT_LT(peak_resident_bytes(), peak_before + (uint64_t{64} << 20));
    EXPECT_TRUE(children_named(SQL_CHILD_NAME).empty());
}

TEST(SqlProcess, TimeLimitEndsALongFunctionCall) {
    TempDir dir;
    const auto path = dir.write("cities.csv", CITIES);
    TempDir temp;
    ScopedEnv tmpdir("TMPDIR", temp.path().string());
    const auto outcome = run_sql_in_child(
        request_for(path, LONG_CALL, {.time = std::chrono::milliseconds(300)}), CancelFlag{});
    EXPECT_EQ(error_of(outcome), "requête SQL interrompue après 0 secondes.");
    EXPECT_TRUE(children_named(SQL_CHILD_NAME).empty());
    // The killed child's spill directory went with it.
    EXPECT_TRUE(std::filesystem::is_empty(temp.path()));
}

TEST(SqlProcess, CancelEndsTheChildAtOnce) {
    TempDir dir;
    const auto path = dir.write("cities.csv", CITIES);
    CancelFlag cancel;
    auto receiver = spawn_sql(path, ',', true, false, LONG_CALL, cancel);
    const pid_t child = wait_for_child();
    cancel.cancel();
    const auto messages = test::drain(receiver);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(error_of(messages[0]), sql_cancelled_error());
    EXPECT_FALSE(process_exists(child));
}

TEST(SqlProcess, ADroppedJobEndsTheChild) {
    TempDir dir;
    const auto path = dir.write("cities.csv", CITIES);
    std::optional<Receiver<SqlOutcome>> receiver =
        spawn_sql(path, ',', true, false, LONG_CALL, CancelFlag{});
    const pid_t child = wait_for_child();
    receiver.reset();
    // A hang guard far beyond the supervisor's polling.
    for (int i = 0; i < 60'000 && process_exists(child); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_FALSE(process_exists(child));
}

// Whatever way the child program ends, the job ends with a French error.
TEST(SqlProcess, EveryEndOfTheChildIsReported) {
    TempDir dir;
    const auto path = dir.write("cities.csv", CITIES);
    const int inherited = dup(STDERR_FILENO);  // not close-on-exec
    ASSERT_GE(inherited, 0);
    ScopedEnv probe("OSTRANY_TEST_FD", std::to_string(inherited));
    const auto response =
        dir.write("response", encode_outcome(SqlResult{{"n"}, {{"1"}}, false, ""}));
    struct Case {
        std::string script;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"exit 0",
         "le moteur SQL s'est arrêté de façon inattendue (données tronquées ou "
         "illisibles)."},
        {"printf 'garbage'",
         "le moteur SQL s'est arrêté de façon inattendue (données "
         "tronquées ou illisibles)."},
        {"exit 3", "le moteur SQL s'est arrêté de façon inattendue (code 3)."},
        {"kill -SEGV $$", "le moteur SQL s'est arrêté de façon inattendue (signal 11)."},
        // A kill from outside is not taken for the memory bound's.
        {"kill -KILL $$", "le moteur SQL s'est arrêté de façon inattendue (signal 9)."},
        {"exit 86", sql_memory_error()},
        // More than the query's memory of result.
        {"head -c 3000000 /dev/zero", sql_memory_error()},
        // Its output closed, the child lingers: the time limit still ends it.
        {"exec >&-; exec sleep 600", "requête SQL interrompue après 1 secondes."},
        // Only the request and the response reach the child.
        {"[ -e /proc/$$/fd/$OSTRANY_TEST_FD ] && exit 5; cat '" + response.string() + "'", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        const auto program = dir.write("child.sh", std::string("#!/bin/sh\n") + c.script + "\n");
        std::filesystem::permissions(program, std::filesystem::perms::owner_all);
        ScopedEnv child(SQL_CHILD_ENV, program.string());
        const auto outcome = run_sql_in_child(
            request_for(path, "SELECT 1",
                        {.time = std::chrono::seconds(1), .memory_bytes = 1 << 20}),
            CancelFlag{});
        if (c.error.empty()) {
            ASSERT_TRUE(outcome) << outcome.error();
            EXPECT_EQ(outcome->rows, (Rows{{"1"}}));
        } else {
            EXPECT_EQ(error_of(outcome), c.error);
        }
    }
    close(inherited);

    ScopedEnv missing(SQL_CHILD_ENV, (dir.path() / "missing").string());
    const std::string error =
        error_of(run_sql_in_child(request_for(path, "SELECT 1"), CancelFlag{}));
    EXPECT_EQ(error.rfind("impossible de démarrer le moteur SQL : ", 0), 0u) << error;
}

// What DuckDB does not account is held to the bound too: the supervisor watches the memory the
// child really holds.
TEST(SqlProcess, TheResidentMemoryIsBounded) {
    TempDir dir;
    std::string csv = "id,txt\n";
    for (int i = 0; i < 20'000; ++i)
        csv += std::to_string(i) + ",some text\n";
    const auto path = dir.write("texts.csv", csv);
    constexpr uint64_t bound = uint64_t{256} << 20;
    const auto outcome =
        run_sql_in_child(request_for(path, "SELECT max(length(repeat(txt, 20000))) FROM data",
                                     {.memory_bytes = bound}),
                         CancelFlag{});
    EXPECT_EQ(error_of(outcome), sql_memory_error());
    rusage children{};
    ASSERT_EQ(getrusage(RUSAGE_CHILDREN, &children), 0);
    // ru_maxrss also counts the program's and DuckDB's code, a few tens of MiB.
    EXPECT_LT(uint64_t(children.ru_maxrss) << 10, bound + bound / 10 + (uint64_t{96} << 20));
}

// The supervisor's directory and the child's, inside it, are this user's only, named after
// their processes, and gone with the query.
TEST(SqlProcess, TemporaryDirectoriesArePrivateNamedAndRemoved) {
    TempDir dir;
    const auto path = dir.write("cities.csv", CITIES);
    TempDir temp;
    ScopedEnv tmpdir("TMPDIR", temp.path().string());
    CancelFlag cancel;
    auto receiver = spawn_sql(path, ',', true, false, LONG_CALL, cancel);
    const pid_t child = wait_for_child();
    auto only_entry = [](const std::filesystem::path& directory) -> std::filesystem::path {
        std::vector<std::filesystem::path> entries;
        for (const auto& entry : std::filesystem::directory_iterator(directory))
            entries.push_back(entry.path());
        return entries.size() == 1 ? entries.front() : std::filesystem::path();
    };
    std::filesystem::path outer = only_entry(temp.path());
    std::filesystem::path inner;
    // A hang guard: the child makes its directory before it runs the query.
    for (int i = 0; i < 60'000 && inner.empty(); ++i) {
        if (!outer.empty() && std::filesystem::is_directory(outer))
            inner = only_entry(outer);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_FALSE(inner.empty());
    const std::vector<std::pair<std::filesystem::path, pid_t>> made = {{outer, getpid()},
                                                                       {inner, child}};
    for (const auto& [made_dir, pid] : made) {
        const std::string name = made_dir.filename().string();
        const std::string start = std::string(SQL_TEMP_PREFIX) + std::to_string(pid) + "-";
        EXPECT_EQ(name.rfind(start, 0), 0u) << name;
        EXPECT_EQ(name.size(), start.size() + 6) << name;
        EXPECT_EQ(std::filesystem::status(made_dir).permissions(),
                  std::filesystem::perms::owner_all);
    }
    cancel.cancel();
    EXPECT_EQ(test::drain(receiver).size(), 1u);
    EXPECT_TRUE(std::filesystem::is_empty(temp.path()));
}

// What killed viewers left is removed; what live processes use, what others own, links and
// other names are not.
TEST(SqlProcess, AbandonedDirectoriesAreRemoved) {
    const pid_t gone = fork();
    if (gone == 0)
        _exit(0);
    ASSERT_GT(gone, 0);
    ASSERT_EQ(waitpid(gone, nullptr, 0), gone);
    TempDir temp;
    ScopedEnv tmpdir("TMPDIR", temp.path().string());
    TempDir elsewhere;
    std::filesystem::create_directories(elsewhere.path() / "kept");
    const std::string dead = std::string(SQL_TEMP_PREFIX) + std::to_string(gone) + "-";
    const std::string live = std::string(SQL_TEMP_PREFIX) + std::to_string(getpid()) + "-";
    const std::vector<std::pair<std::string, bool>> directories = {
        {dead + "a1B2c3", true},
        {live + "a1B2c3", false},
        {"ostrany-sql-a1B2c3", false},
        {dead + "short", false},
        {"other-" + std::to_string(gone) + "-a1B2c3", false},
    };
    for (const auto& [name, removed] : directories) {
        std::filesystem::create_directories(temp.path() / name / "spill");
        std::ofstream(temp.path() / name / "spill" / "block") << "spilled";
    }
    // A link by a dead owner's name is left, and what it points at untouched.
    std::filesystem::create_directory_symlink(elsewhere.path(), temp.path() / (dead + "link00"));
    remove_abandoned_dirs(SQL_TEMP_PREFIX);
    for (const auto& [name, removed] : directories)
        EXPECT_EQ(std::filesystem::exists(temp.path() / name), !removed) << name;
    EXPECT_TRUE(std::filesystem::is_symlink(temp.path() / (dead + "link00")));
    EXPECT_TRUE(std::filesystem::exists(elsewhere.path() / "kept"));
}

TEST(SqlProcess, TheChildIsFoundBesideTheProgram) {
    ScopedEnv named(SQL_CHILD_ENV, "/somewhere/ostrany-sql");
    EXPECT_EQ(sql_child_program(), std::filesystem::path("/somewhere/ostrany-sql"));
    unsetenv(SQL_CHILD_ENV);
    EXPECT_EQ(sql_child_program(),
              std::filesystem::read_symlink("/proc/self/exe").parent_path() / SQL_CHILD_NAME);
}

TEST(SqlProcess, SpillStaysUnderHalfTheFreeSpace) {
    constexpr uint64_t GiB = uint64_t{1} << 30;
    const std::vector<std::tuple<uint64_t, uint64_t, uint64_t>> cases = {
        // file, free space, bound
        {1 << 20, 100 * GiB, 4 * GiB},
        {38 * GiB, 1000 * GiB, 76 * GiB},
        {38 * GiB, 20 * GiB, 10 * GiB},
        {1 << 20, 2 * GiB, GiB},
        {1 << 20, 0, 0},
        {UINT64_MAX, UINT64_MAX, UINT64_MAX / 2},
    };
    for (const auto& [file, free, bound] : cases)
        EXPECT_EQ(sql_spill_bound(file, free), bound) << file << " " << free;

    // The free space when the query starts bounds a query that spills.
    TempDir dir;
    const auto path = dir.write("cities.csv", CITIES);
    const std::string error = error_of(run_sql_in_child(
        request_for(path,
                    "SELECT count(*) FROM (SELECT DISTINCT r FROM range(50000000) t(r), "
                    "(SELECT 1 FROM data LIMIT 1))",
                    {.memory_bytes = 256 << 20, .spill_free_bytes = 2 << 20}),
        CancelFlag{}));
    EXPECT_NE(error.find("max_temp_directory_size"), std::string::npos) << error;
}

}  // namespace
}  // namespace ostrany
