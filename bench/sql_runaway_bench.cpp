// Queries that ran away with the viewer before the SQL job ran them in a child process: how long
// each takes to end under its limits, what it ends with, and the viewer's peak resident memory
// meanwhile (the child's is its own). Then how long a cancel takes to end a single long call.
#include <cstdio>
#include <string>
#include <thread>

#include "bench/bench_util.h"
#include "engine/sql_process.h"

using namespace ostrany;

namespace {

using Clock = std::chrono::steady_clock;

struct Case {
    const char* name;
    const char* sql;
    SqlLimits limits;
};

SqlRequest request_for(const std::string& path, const char* sql, const SqlLimits& limits) {
    SqlRequest request;
    request.path = path;
    request.sql = sql;
    request.limits = limits;
    return request;
}

const char* LONG_CALL = "select levenshtein(repeat('a', 60000), repeat('b', 60000))";

}  // namespace

int main() {
    const std::string path = bench::input("OSTRANY_BENCH_CSV");
    const Case cases[] = {
        {"damerau_levenshtein 15 000, 256 MiB",
         "select damerau_levenshtein(repeat('a', 15000), repeat('b', 15000))",
         {.memory_bytes = 256 << 20}},
        {"two repeat 400 M, 256 MiB",
         "select repeat('a', 400000000) as a, repeat('b', 400000000) as b",
         {.memory_bytes = 256 << 20}},
        {"levenshtein 60 000, 5 s", LONG_CALL, {.time = std::chrono::seconds(5)}},
    };
    for (const auto& c : cases) {
        bench::reset_peak_rss();
        const long long before = bench::peak_rss_bytes();
        SqlOutcome outcome;
        const double s = bench::seconds(
            [&] { outcome = run_sql_in_child(request_for(path, c.sql, c.limits), CancelFlag{}); });
        std::printf("%-38s %6.2f s  viewer peak RSS %+lld MiB  -> %s\n", c.name, s,
                    (bench::peak_rss_bytes() - before) >> 20,
                    outcome ? "(a result)" : outcome.error().c_str());
    }

    CancelFlag cancel;
    Clock::time_point cancelled;
    std::thread canceller([&] {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        cancelled = Clock::now();
        cancel.cancel();
    });
    const auto outcome = run_sql_in_child(request_for(path, LONG_CALL, {}), cancel);
    const double after_cancel = std::chrono::duration<double>(Clock::now() - cancelled).count();
    canceller.join();
    std::printf("%-38s %6.3f s after the cancel  -> %s\n", "cancel of levenshtein 60 000",
                after_cancel, outcome ? "(a result)" : outcome.error().c_str());
}
