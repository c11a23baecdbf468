// What a job costs once nobody wants it: each long job on the benchmark CSV is started, then at
// 10 %, 50 % and 90 % of its full run either its receiver is dropped or its flag is cancelled,
// and the CPU time the process burns from then until the job has let go of the file is measured,
// with the wall time of that tail (for a cancel, up to the final message too). The export alone
// runs on after a drop, by design: the file it writes is what the user asked for.
#include <sys/resource.h>

#include <cstdio>
#include <functional>
#include <numeric>
#include <thread>

#include "bench/bench_util.h"
#include "engine/export.h"
#include "engine/indexer.h"
#include "engine/query.h"
#include "engine/rows.h"
#include "engine/sort.h"
#include "engine/stats.h"

using namespace ostrany;

namespace {

using Clock = std::chrono::steady_clock;

double cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto s = [](timeval t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    return s(usage.ru_utime) + s(usage.ru_stime);
}

double since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Waits until only the bench holds the file: every thread of the job has ended.
void wait_released(const std::shared_ptr<const FileSource>& source) {
    while (source.use_count() > 1)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
}

// `start(cancel)` spawns the job and returns its receiver.
template <class Event>
void measure(const char* name, const std::shared_ptr<const FileSource>& source,
             const std::function<Receiver<Event>(CancelFlag)>& start) {
    double full = 0;
    {
        const double cpu0 = cpu_seconds();
        const auto t0 = Clock::now();
        auto receiver = start(CancelFlag());
        while (receiver.recv()) {
        }
        wait_released(source);
        full = since(t0);
        std::printf("%-22s full run %.3f s, %.2f CPU-s\n", name, full, cpu_seconds() - cpu0);
    }
    for (const double at : {0.1, 0.5, 0.9}) {
        for (const bool drop : {true, false}) {
            CancelFlag cancel;
            auto receiver = start(cancel);
            std::this_thread::sleep_for(std::chrono::duration<double>(full * at));
            const double cpu0 = cpu_seconds();
            const auto t0 = Clock::now();
            double final_message = 0;
            if (drop) {
                receiver = Receiver<Event>();
            } else {
                cancel.cancel();
                while (auto message = receiver.recv()) {
                    if (!std::holds_alternative<typename Event::Progress>(message->value))
                        final_message = since(t0);
                }
            }
            wait_released(source);
            const double wall = since(t0);
            std::printf("%-22s %s at %2.0f %%: %.2f CPU-s after, ended %.0f ms after", name,
                        drop ? "drop  " : "cancel", at * 100, cpu_seconds() - cpu0, wall * 1e3);
            if (!drop)
                std::printf(" (final message %.0f ms)", final_message * 1e3);
            std::printf("\n");
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    const std::string only = argc > 1 ? argv[1] : "";
    std::shared_ptr<const FileSource> source = *FileSource::open(bench::input("OSTRANY_BENCH_CSV"));
    auto index = std::make_shared<const RowIndex>(build_index_quiet(*source, ','));
    const uint64_t rows = index->row_count();
    std::printf("file: %.2f GB, %llu rows\n", static_cast<double>(source->mapped_len()) / 1e9,
                static_cast<unsigned long long>(rows));
    const size_t name = bench::column_named(*source, *index, "name");
    const size_t amount = bench::column_named(*source, *index, "amount");
    const auto wanted = [&](const char* job) { return only.empty() || only == job; };

    for (const auto& [what, column] :
         {std::pair{"sort by name", name}, {"sort by amount", amount}}) {
        if (!wanted("sort"))
            break;
        measure<RowListEvent>(what, source, [&](CancelFlag cancel) {
            return spawn_sort(source, index, ',', column, WorkRange{1, rows}, true, false,
                              std::move(cancel));
        });
    }
    for (const auto& [what, column] :
         {std::pair{"statistics of name", name}, {"statistics of amount", amount}}) {
        if (!wanted("stats"))
            break;
        measure<StatsEvent>(what, source, [&](CancelFlag cancel) {
            return spawn_column_stats(source, index, ',', column, 1, false, std::move(cancel));
        });
    }
    if (wanted("search")) {
        measure<RowListEvent>("row search", source, [&](CancelFlag cancel) {
            return spawn_row_search(source, index, ',', name, "zz_nowhere", false, 1, false,
                                    std::move(cancel));
        });
        measure<RowListEvent>("raw-file search", source, [&](CancelFlag cancel) {
            return spawn_file_search(source, index, "zz_nowhere", false, std::move(cancel));
        });
    }
    if (wanted("export")) {
        const auto out = std::filesystem::temp_directory_path() /
                         ("ostrany-stop-bench-" + std::to_string(getpid()) + ".csv");
        measure<ExportEvent>("export", source, [&](CancelFlag cancel) {
            return spawn_export(source, index, ',', std::nullopt,
                                ExportRows{ExportRows::Range{1, rows}}, out, false,
                                std::move(cancel));
        });
        std::filesystem::remove(out);
    }
}
