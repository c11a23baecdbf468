// The SQL job beside bare DuckDB: the same two queries over the benchmark CSV through the job's
// child process (its start, then run_sql: fresh database, validation, indexing of the file,
// type sniffing, sandbox, wrapper), through run_sql in this process, through bare DuckDB's own
// CSV reader on a fresh database (open, query, close: what the job is measured against), and
// through bare DuckDB on one connection kept open, whose later queries reuse its warmed-up
// memory.
#include <duckdb.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "engine/sql.h"
#include "engine/sql_process.h"

using namespace ostrany;

namespace {

struct Query {
    const char* name;
    const char* sql;
};

std::string literal(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        out += c;
        if (c == '\'')
            out += '\'';
    }
    return out + "'";
}

// The user's query over DuckDB's own reader of the file.
std::string bare_sql(const std::string& path, const std::string& query) {
    const std::string source = fmt::format(
        "read_csv({}, header = true, delim = ',', quote = '\"', escape = '\"', comment = '', "
        "sample_size = 1000, compression = 'none', hive_partitioning = false, null_padding = true)",
        literal(path));
    std::string sql = query;
    sql.replace(sql.find("data"), 4, source);
    return sql;
}

size_t run_bare(duckdb_connection connection, const std::string& sql) {
    duckdb_result result;
    if (duckdb_query(connection, sql.c_str(), &result) == DuckDBError) {
        std::fprintf(stderr, "bare DuckDB: %s\n", duckdb_result_error(&result));
        std::exit(1);
    }
    size_t rows = 0;
    while (duckdb_data_chunk chunk = duckdb_fetch_chunk(result)) {
        rows += duckdb_data_chunk_get_size(chunk);
        duckdb_destroy_data_chunk(&chunk);
    }
    duckdb_destroy_result(&result);
    return rows;
}

size_t run_bare_fresh(const std::string& sql) {
    duckdb_database database;
    duckdb_connection connection;
    if (duckdb_open(nullptr, &database) == DuckDBError ||
        duckdb_connect(database, &connection) == DuckDBError) {
        std::fprintf(stderr, "cannot open DuckDB\n");
        std::exit(1);
    }
    const size_t rows = run_bare(connection, sql);
    duckdb_disconnect(&connection);
    duckdb_close(&database);
    return rows;
}

// What the job ran before it had a child process: the same query in this process.
size_t run_here(const std::string& path, const std::string& sql) {
    const auto outcome = run_sql(path, ',', true, false, sql, CancelFlag{});
    if (!outcome) {
        std::fprintf(stderr, "run_sql: %s\n", outcome.error().c_str());
        std::exit(1);
    }
    return outcome->rows.size();
}

size_t run_job(const std::string& path, const std::string& sql) {
    SqlRequest request;
    request.path = path;
    request.sql = sql;
    const auto outcome = run_sql_in_child(std::move(request), CancelFlag{});
    if (!outcome) {
        std::fprintf(stderr, "SQL job: %s\n", outcome.error().c_str());
        std::exit(1);
    }
    return outcome->rows.size();
}

double median(std::vector<double> times) {
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

}  // namespace

int main() {
    const std::string path = bench::input("OSTRANY_BENCH_CSV");
    constexpr int RUNS = 6;
    const std::vector<Query> queries = {
        {"count", "select count(*) from data"},
        {"group by city", "select city, count(*) as n from data group by city"},
    };

    duckdb_database database;
    duckdb_connection connection;
    if (duckdb_open(nullptr, &database) == DuckDBError ||
        duckdb_connect(database, &connection) == DuckDBError) {
        std::fprintf(stderr, "cannot open DuckDB\n");
        return 1;
    }

    for (const auto& query : queries) {
        const std::string bare = bare_sql(path, query.sql);
        // Interleaved, each round starting with the next variant, so that all of them see
        // the same machine load and none always follows the same one.
        std::vector<double> job_times, here_times, fresh_times, warm_times;
        size_t job_rows = 0, here_rows = 0, fresh_rows = 0, warm_rows = 0;
        constexpr int variants = 4;
        for (int i = 0; i < RUNS; ++i) {
            for (int k = 0; k < variants; ++k) {
                switch ((i + k) % variants) {
                    case 0:
                        job_times.push_back(
                            bench::seconds([&] { job_rows = run_job(path, query.sql); }));
                        break;
                    case 1:
                        here_times.push_back(
                            bench::seconds([&] { here_rows = run_here(path, query.sql); }));
                        break;
                    case 2:
                        fresh_times.push_back(
                            bench::seconds([&] { fresh_rows = run_bare_fresh(bare); }));
                        break;
                    default:
                        warm_times.push_back(
                            bench::seconds([&] { warm_rows = run_bare(connection, bare); }));
                }
            }
        }
        const double job_s = median(job_times);
        const double here_s = median(here_times);
        const double fresh_s = median(fresh_times);
        const double warm_s = median(warm_times);
        std::printf("%s (%zu, %zu, %zu, %zu rows; median of %d)\n", query.name, job_rows, here_rows,
                    fresh_rows, warm_rows, RUNS);
        std::printf("  SQL job (child process)  %.3f s\n", job_s);
        std::printf("  run_sql in this process  %.3f s  -> child process %+.1f %%\n", here_s,
                    100.0 * (job_s - here_s) / here_s);
        std::printf("  bare DuckDB, fresh       %.3f s  -> SQL job overhead %+.1f %%\n", fresh_s,
                    100.0 * (job_s - fresh_s) / fresh_s);
        std::printf("  bare DuckDB, kept open   %.3f s  (SQL job %+.1f %%)\n", warm_s,
                    100.0 * (job_s - warm_s) / warm_s);
    }

    duckdb_disconnect(&connection);
    duckdb_close(&database);
}
