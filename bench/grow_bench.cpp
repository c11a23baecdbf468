// What a live-tail `Grown` event costs the watch: the index of a log after 1 MB was appended,
// grown from the previous one (CPU of all threads, wall time, memory not shared with the
// previous index) beside a rebuild of the whole file.
//   grow_bench LOG...   (each log is restored to its length afterwards)
#include <sys/resource.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <unordered_set>
#include <vector>

#include "bench/bench_util.h"
#include "engine/indexer.h"

using namespace ostrany;

namespace {

constexpr size_t APPENDED_BYTES = 1'000'000;
constexpr int RUNS = 7;

double cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto s = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    return s(usage.ru_utime) + s(usage.ru_stime);
}

struct Cost {
    double cpu_ms = 0;
    double wall_ms = 0;
};

// Median CPU and wall time of `runs` runs of f.
template <class F>
Cost median_cost(int runs, F&& f) {
    std::vector<double> cpu;
    std::vector<double> wall;
    for (int i = 0; i < runs; ++i) {
        const double c0 = cpu_seconds();
        wall.push_back(bench::seconds(f) * 1e3);
        cpu.push_back((cpu_seconds() - c0) * 1e3);
    }
    std::sort(cpu.begin(), cpu.end());
    std::sort(wall.begin(), wall.end());
    return {cpu[cpu.size() / 2], wall[wall.size() / 2]};
}

std::string log_lines(size_t bytes) {
    std::string text;
    for (uint64_t i = 0; text.size() < bytes; ++i)
        text += "2024-05-17 11:00:00.000 INFO [writer] appended line " + std::to_string(i) + "\n";
    return text;
}

// Bytes of `grown`'s blocks that `previous` does not hold, and of its list of blocks.
size_t unshared_bytes(const RowIndex& previous, const RowIndex& grown) {
    std::unordered_set<const RowBlock*> shared;
    for (const auto& block : previous.blocks())
        shared.insert(block.get());
    size_t bytes = grown.blocks().size() * sizeof(SharedRowBlock);
    for (const auto& block : grown.blocks()) {
        if (!shared.contains(block.get()))
            bytes += block->bytes();
    }
    return bytes;
}

void measure(const std::string& path) {
    const uint64_t length = std::filesystem::file_size(path);
    auto source = *FileSource::open(path);
    RowIndex previous;
    const Cost full = median_cost(3, [&] { previous = build_index_quiet(*source, ','); });
    {
        std::ofstream out(path, std::ios::binary | std::ios::app);
        out << log_lines(APPENDED_BYTES);
    }
    RowIndex grown;
    const Cost grow = median_cost(RUNS, [&] { grown = grow_index(*source, ',', previous); });
    const Cost rebuild = median_cost(3, [&] { (void)build_index_quiet(*source, ','); });
    const bool same = grown.row_count() == build_index_quiet(*source, ',').row_count();
    std::filesystem::resize_file(path, length);

    std::printf("%s: %.2f GB, %llu rows, +1 MB\n", path.c_str(), static_cast<double>(length) / 1e9,
                static_cast<unsigned long long>(previous.row_count()));
    std::printf("  grow_index       CPU %8.2f ms  wall %7.2f ms  new memory %.2f MB%s\n",
                grow.cpu_ms, grow.wall_ms,
                static_cast<double>(unshared_bytes(previous, grown)) / 1e6,
                same ? "" : "  (ROW COUNT DIFFERS)");
    std::printf("  whole rebuild    CPU %8.2f ms  wall %7.2f ms  (first build %.2f ms wall)\n",
                rebuild.cpu_ms, rebuild.wall_ms, full.wall_ms);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: grow_bench LOG...\n");
        return 2;
    }
    for (int i = 1; i < argc; ++i)
        measure(argv[i]);
    return 0;
}
