// Export throughput: every row of the benchmark CSV, and 1 M rows in a shuffled order (what a
// sorted view hands over), beside DuckDB's COPY ... TO over the same file in the same run.
// The outputs go to a private temporary directory, removed at the end.
#include <duckdb.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <random>
#include <thread>

#include "bench/bench_util.h"
#include "engine/export.h"
#include "engine/indexer.h"

using namespace ostrany;

namespace {

// Each measurement goes through run_export, which times an export from spawn_export until its
// receiver has no more events, while a sampler thread polls the process's private memory. main
// does this three times for each row order and keeps the fastest run, then times one DuckDB copy
// for comparison. All runs write to the same out.csv, so each must remove the previous output
// first and read its size before the next run starts.
long long anon_rss_bytes() {
    return bench::proc_status_bytes("RssAnon");
}

struct ExportResult {
    double seconds = 0;
    long long peak_anon_growth = 0;  // private memory beyond what the process held before
    uint64_t bytes = 0;
};

ExportResult run_export(const std::shared_ptr<const FileSource>& source,
                        const std::shared_ptr<const RowIndex>& index, ExportRows rows,
                        const std::filesystem::path& out) {
    // Deleting the previous output here keeps that cost outside the timed section.
    std::filesystem::remove(out);
    const long long before = anon_rss_bytes();
    std::atomic<bool> running{true};
    // Starting from the level before the export means the reported growth is never negative.
    std::atomic<long long> peak{before};
    std::thread sampler([&] {
        while (running.load()) {
            // Only this thread writes peak, so a separate load and store lose no update. A spike
            // shorter than the 5 ms pause can go unseen.
            peak.store(std::max(peak.load(), anon_rss_bytes()));
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    ExportResult result;
    result.seconds = bench::seconds([&] {
        auto receiver =
            spawn_export(source, index, ',', std::nullopt, std::move(rows), out, false, {});
        // recv has to be drained to the end: the loop's exit marks the end of the export, and so
        // of the measured time.
        while (auto event = receiver.recv()) {
            if (auto* failed = std::get_if<ExportEvent::Failed>(&event->value)) {
                std::fprintf(stderr, "export failed: %s\n", failed->message.c_str());
                std::exit(1);
            }
        }
    });
    running.store(false);
    // After the join no further sample can change peak, so the subtraction below reads its final
    // value.
    sampler.join();
    result.peak_anon_growth = peak.load() - before;
    result.bytes = std::filesystem::file_size(out);
    return result;
}

// Runs the copy in an in-memory database (null path). Opening and closing it stay outside the
// returned time.
double duckdb_copy(const std::string& input, const std::filesystem::path& out) {
    duckdb_database db;
    duckdb_connection conn;
    if (duckdb_open(nullptr, &db) != DuckDBSuccess || duckdb_connect(db, &conn) != DuckDBSuccess) {
        std::fprintf(stderr, "duckdb: cannot open\n");
        std::exit(1);
    }
    std::filesystem::remove(out);
    auto literal = [](std::string text) {
        // Doubles each single quote for SQL. For a'b the quote is found at 1, the insertion gives
        // a''b, and the search resumes at 3, past the pair; a smaller step would find the same
        // quote again and never end.
        for (size_t at = 0; (at = text.find('\'', at)) != std::string::npos; at += 2)
            text.insert(at, 1, '\'');
        return "'" + text + "'";
    };
    const std::string sql = "COPY (FROM read_csv(" + literal(input) + ", header=true)) TO " +
                            literal(out.string()) + " (FORMAT csv, HEADER true)";
    const double s = bench::seconds([&] {
        duckdb_result result;
        if (duckdb_query(conn, sql.c_str(), &result) != DuckDBSuccess) {
            std::fprintf(stderr, "duckdb: %s\n", duckdb_result_error(&result));
            std::exit(1);
        }
        duckdb_destroy_result(&result);
    });
    duckdb_disconnect(&conn);
    duckdb_close(&db);
    return s;
}

// Throughput counts output bytes in decimal units: 2e9 bytes in 0.5 s prints 4.00 GB/s.
void report(const char* what, const ExportResult& r, uint64_t rows) {
    std::printf("%-34s %.3f s  %.2f GB/s  %.1f M rows/s  peak private memory +%.1f MB\n", what,
                r.seconds, static_cast<double>(r.bytes) / 1e9 / r.seconds,
                static_cast<double>(rows) / 1e6 / r.seconds,
                static_cast<double>(r.peak_anon_growth) / 1e6);
}

}  // namespace

int main() {
    const std::string path = bench::input("OSTRANY_BENCH_CSV");
    // The directory sits beside the input, and the process id in its name keeps simultaneous runs
    // apart.
    const std::filesystem::path dir =
        std::filesystem::path(path).parent_path() / ("export-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const auto out = dir / "out.csv";

    auto source = *FileSource::open(path);
    auto index = std::make_shared<const RowIndex>(build_index_quiet(*source, ','));
    const uint64_t rows = index->row_count();
    std::printf("file: %.2f GB, %llu rows\n", static_cast<double>(source->current_len()) / 1e9,
                static_cast<unsigned long long>(rows));

    ExportResult best_full;
    for (int run = 0; run < 3; ++run) {
        auto r = run_export(source, index, {ExportRows::Range{0, rows}}, out);
        // The first run must be taken unconditionally, since best_full.seconds starts at 0 and no
        // time is below that.
        if (run == 0 || r.seconds < best_full.seconds)
            best_full = r;
    }
    report("export, every row (best of 3):", best_full, rows);

    std::vector<uint64_t> picks;
    // Spreads the picks over the file: 2 500 000 rows give a step of 2, and the cap then stops at
    // row 1 999 998. Below 1 M rows the step is 1 and each row is picked once.
    const uint64_t step = std::max<uint64_t>(1, rows / 1'000'000);
    for (uint64_t r = 0; r < rows && picks.size() < 1'000'000; r += step)
        picks.push_back(r);
    // The fixed seed gives repeated runs of the same program the same order.
    std::shuffle(picks.begin(), picks.end(), std::mt19937_64(11));
    const uint64_t picked = picks.size();
    ExportResult best_list;
    for (int run = 0; run < 3; ++run) {
        // The list is copied before run_export takes its memory baseline and starts its clock, so
        // the copy counts in neither.
        auto r = run_export(
            source, index, {ExportRows::List{std::make_shared<const std::vector<uint64_t>>(picks)}},
            out);
        if (run == 0 || r.seconds < best_list.seconds)
            best_list = r;
    }
    report("export, 1 M shuffled rows (best of 3):", best_list, picked);

    const double duck = duckdb_copy(path, out);
    // out now holds DuckDB's file, so this rate is based on its own output size.
    std::printf("%-34s %.3f s  %.2f GB/s\n", "duckdb COPY ... TO, every row:", duck,
                static_cast<double>(std::filesystem::file_size(out)) / 1e9 / duck);
    std::filesystem::remove_all(dir);
}
