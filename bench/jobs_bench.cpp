// The background jobs on the benchmark CSV: raw-file search, row search, column statistics
// and sort, each timed from its start to its final message (median of 3, warm cache); and, in
// a process of its own, the peak memory of a sort per row: its own (anonymous) memory, sampled,
// and with the file's pages.
//   jobs_bench RARE_NEEDLE | jobs_bench --sort-memory COLUMN | jobs_bench --sort-time COLUMN RUNS
#include <malloc.h>

#include <cstdio>
#include <numeric>

#include "bench/bench_util.h"
#include "engine/indexer.h"
#include "engine/query.h"
#include "engine/rows.h"
#include "engine/sort.h"
#include "engine/stats.h"

using namespace ostrany;

namespace {

constexpr int RUNS = 3;

template <class Event>
Event final_message(Receiver<Event>& receiver) {
    while (true) {
        auto message = receiver.recv();
        if (!message) {
            std::fprintf(stderr, "job ended without a final message\n");
            std::exit(1);
        }
        if (!std::holds_alternative<typename Event::Progress>(message->value))
            return std::move(*message);
    }
}

size_t listed(const RowListEvent& event) {
    return std::get<RowListEvent::Done>(event.value).rows.size();
}

}  // namespace

int sort_memory(const char* column_name);
int sort_time(const char* column_name, int runs);

int main(int argc, char** argv) {
    if (argc == 4 && std::string_view(argv[1]) == "--sort-time")
        return sort_time(argv[2], std::atoi(argv[3]));
    if (argc == 3 && std::string_view(argv[1]) == "--sort-memory")
        return sort_memory(argv[2]);
    if (argc != 2) {
        std::fprintf(stderr,
                     "usage: jobs_bench RARE_NEEDLE | jobs_bench --sort-memory COLUMN | jobs_bench "
                     "--sort-time COLUMN RUNS\n");
        return 2;
    }
    const std::string needle = argv[1];
    const std::string path = bench::input("OSTRANY_BENCH_CSV");
    std::shared_ptr<const FileSource> source = *FileSource::open(path);
    auto index = std::make_shared<const RowIndex>(build_index_quiet(*source, ','));
    const uint64_t rows = index->row_count();
    std::printf("file: %.2f GB, %llu rows\n", static_cast<double>(source->mapped_len()) / 1e9,
                static_cast<unsigned long long>(rows));
    const size_t name = bench::column_named(*source, *index, "name");
    const size_t city = bench::column_named(*source, *index, "city");
    const size_t amount = bench::column_named(*source, *index, "amount");

    size_t found = 0;
    for (const bool case_sensitive : {false, true}) {
        const double s = bench::median_seconds(RUNS, [&] {
            auto rx = spawn_file_search(source, index, needle, case_sensitive, CancelFlag());
            found = listed(final_message(rx));
        });
        std::printf("raw-file search %s (%s): %.1f ms, %zu rows\n", needle.c_str(),
                    case_sensitive ? "case-sensitive" : "ASCII case folded", s * 1e3, found);
    }

    struct RowSearchCase {
        const char* what;
        size_t column;
        const char* needle;
    };
    for (const auto& c :
         {RowSearchCase{"city", city, "lyon"}, RowSearchCase{"name", name, needle.c_str()}}) {
        const double s = bench::median_seconds(RUNS, [&] {
            auto rx = spawn_row_search(source, index, ',', c.column, c.needle, false, 1, false,
                                       CancelFlag());
            found = listed(final_message(rx));
        });
        std::printf("row search %s contains %s: %.3f s, %zu rows\n", c.what, c.needle, s, found);
    }

    for (const auto& [what, column] :
         {std::pair{"amount", amount}, std::pair{"city", city}, std::pair{"name", name}}) {
        ColumnStats stats;
        const double s = bench::median_seconds(RUNS, [&] {
            auto rx = spawn_column_stats(source, index, ',', column, 1, false, CancelFlag());
            stats = std::get<StatsEvent::Done>(final_message(rx).value).stats;
        });
        std::printf("column statistics %s: %.3f s (numeric %d, distinct %llu%s)\n", what, s,
                    stats.numeric, static_cast<unsigned long long>(stats.distinct),
                    stats.capped ? ", capped" : "");
    }

    for (const auto& [what, column] :
         {std::pair{"amount", amount}, std::pair{"city", city}, std::pair{"name", name}}) {
        const double s = bench::median_seconds(RUNS, [&] {
            std::vector<uint64_t> all(rows - 1);
            std::iota(all.begin(), all.end(), 1);
            auto rx =
                spawn_sort(source, index, ',', column, std::move(all), true, false, CancelFlag());
            final_message(rx);
        });
        std::printf("sort by %s: %.3f s\n", what, s);
    }
}

// The peak memory of one sort beside the row list it is given, in a process of its own.
int sort_memory(const char* column_name) {
    // Large blocks come from mmap and go back to the system when freed, so that no memory freed
    // earlier and kept for reuse hides part of the peak.
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    std::shared_ptr<const FileSource> source = *FileSource::open(bench::input("OSTRANY_BENCH_CSV"));
    auto index = std::make_shared<const RowIndex>(build_index_quiet(*source, ','));
    const size_t column = bench::column_named(*source, *index, column_name);

    const uint64_t rows = index->row_count() - 1;
    std::vector<uint64_t> all(rows);
    std::iota(all.begin(), all.end(), 1);
    const long long before = bench::current_rss_bytes();
    const long long anon_before = bench::proc_status_bytes("RssAnon");
    bench::reset_peak_rss();
    // On this thread, so that the peak is this process's.
    auto [sender, receiver] = make_channel<RowListEvent>();
    const long long anon_peak = bench::peak_anon_bytes([&] {
        sort_job(source, index, ',', column, std::move(all), true, false, CancelFlag(), sender);
    });
    const double per_row = static_cast<double>(rows);
    std::printf(
        "sort by %s: peak %.1f bytes per row of its own memory beside the 8 of the row list"
        " (%.1f with the file's pages it had in memory at once); estimate %.1f\n",
        column_name, static_cast<double>(anon_peak - anon_before) / per_row,
        static_cast<double>(bench::peak_rss_bytes() - before) / per_row,
        static_cast<double>(sort_memory_bytes(rows)) / per_row - 8);
    return 0;
}

// Times each of `runs` sorts of every row by one column, then prints them and their median.
int sort_time(const char* column_name, int runs) {
    std::shared_ptr<const FileSource> source = *FileSource::open(bench::input("OSTRANY_BENCH_CSV"));
    auto index = std::make_shared<const RowIndex>(build_index_quiet(*source, ','));
    const size_t column = bench::column_named(*source, *index, column_name);
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        std::vector<uint64_t> all(index->row_count() - 1);
        std::iota(all.begin(), all.end(), 1);
        times.push_back(bench::seconds([&] {
            auto rx =
                spawn_sort(source, index, ',', column, std::move(all), true, false, CancelFlag());
            final_message(rx);
        }));
        std::printf("%.3f ", times.back());
    }
    std::sort(times.begin(), times.end());
    std::printf("\nsort by %s: median %.3f s of %d\n", column_name, times[times.size() / 2], runs);
    return 0;
}
