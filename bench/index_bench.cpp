// Row index throughput beside a plain parallel count of line feeds and quotes (the practical
// ceiling), the two run in turn; the bytes one build reads, peak memory while indexing, the
// final index's bytes per row, the preview and random row reads; on the bench CSV, on a CSV
// where a third of the rows hold a note quoted over several lines, and on a file whose rest is
// one quoted field.
#include <tbb/blocked_range.h>
#include <tbb/parallel_reduce.h>

#include <fcntl.h>
#include <unistd.h>

#include <random>

#include "bench/bench_util.h"
#include "engine/indexer.h"
#include "engine/rows.h"

using namespace ostrany;

namespace {

// The same pool reading the file in 1 MiB slices and counting two bytes.
uint64_t parallel_count(const FileSource& source) {
    const uint64_t total = source.current_len();
    const uint64_t chunk = INDEX_CHUNK_BYTES;
    const size_t chunks = (total + chunk - 1) / chunk;
    return tbb::parallel_reduce(
        tbb::blocked_range<size_t>(0, chunks, 1), uint64_t{0},
        [&](const tbb::blocked_range<size_t>& r, uint64_t acc) {
            thread_local std::vector<uint8_t> buf(1 << 20);
            for (size_t k = r.begin(); k < r.end(); ++k) {
                const uint64_t end = std::min(total, (k + 1) * chunk);
                for (uint64_t at = k * chunk; at < end; at += buf.size()) {
                    const size_t n = std::min<uint64_t>(buf.size(), end - at);
                    (void)source.read_exact_at(at, {buf.data(), n});
                    for (size_t i = 0; i < n; ++i)
                        acc += static_cast<uint64_t>(buf[i] == '\n') +
                               static_cast<uint64_t>(buf[i] == '"');
                }
            }
            return acc;
        },
        std::plus<>());
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// The parallel count and build_index, each run right after the other, seven times: on a shared
// machine the load drifts between runs far more than either changes, so the ratio is taken
// within each pair. Medians of the counts, of the builds and of the ratios.
struct PairedRuns {
    double count_s = 0;
    double index_s = 0;
    double ratio = 0;
};

PairedRuns paired_runs(const FileSource& source, uint64_t& counted, RowIndex& index) {
    std::vector<double> counts, builds, ratios;
    for (int round = 0; round < 7; ++round) {
        counts.push_back(bench::seconds([&] { counted = parallel_count(source); }));
        builds.push_back(bench::seconds([&] { index = build_index_quiet(source, ','); }));
        ratios.push_back(counts.back() / builds.back());
    }
    return {median(counts), median(builds), median(ratios)};
}

// A line "key: N" of /proc/self/io: bytes this process has had read so far, from storage
// ("read_bytes:") or through read calls, the page cache included ("rchar:").
long long proc_io_bytes(const std::string& key) {
    std::ifstream io("/proc/self/io");
    std::string name;
    long long value = 0;
    while (io >> name >> value) {
        if (name == key)
            return value;
    }
    return -1;
}

void measure(const char* label, const std::string& path, bool read_rows) {
    auto source = *FileSource::open(path);
    const double gb = static_cast<double>(source->current_len()) / 1e9;
    uint64_t counted = 0;
    RowIndex index;
    const PairedRuns runs = paired_runs(*source, counted, index);
    const uint64_t rows = index.row_count();
    const double final_bytes = static_cast<double>(index.bytes());

    std::printf("== %s: %.2f GB, %llu rows (%llu line feeds + quotes)\n", label, gb,
                static_cast<unsigned long long>(rows), static_cast<unsigned long long>(counted));
    std::printf("build_index:              %.3f s  %.2f GB/s (median of 7)\n", runs.index_s,
                gb / runs.index_s);
    std::printf("parallel count (ceiling): %.3f s  %.2f GB/s (median of 7)\n", runs.count_s,
                gb / runs.count_s);
    std::printf("-> build_index at %.0f %% of the parallel count (median of 7 paired runs)\n",
                100.0 * runs.ratio);
    const long long read_before = proc_io_bytes("rchar:");
    index = build_index_quiet(*source, ',');
    const double read = static_cast<double>(proc_io_bytes("rchar:") - read_before);
    std::printf("bytes read by one build:  %.2f GB = %.3f x the file\n", read / 1e9,
                read / 1e9 / gb);
    std::printf("final index: %.2f MiB, %.2f bytes per row\n", final_bytes / 1048576.0,
                rows ? final_bytes / static_cast<double>(rows) : 0.0);

    if (!read_rows)
        return;
    const double preview_s =
        bench::median_seconds(5, [&] { read_preview(*source, ',', PREVIEW_ROWS); });
    std::mt19937_64 rng(7);
    std::vector<uint64_t> picks(100000);
    for (auto& r : picks)
        r = rng() % rows;
    size_t fields = 0;
    const double rows_s = bench::seconds([&] {
        for (uint64_t r : picks)
            fields += read_row_range(*source, index, r, r + 1, ',', false)[0].fields.size();
    });
    std::printf("read_preview: %.3f ms\n", preview_s * 1e3);
    std::printf("read_row_range, 100 000 random rows: %.2f us per row (%zu fields)\n",
                rows_s * 1e6 / 100000.0, fields);
}

// In a process of its own, so that memory freed by earlier builds cannot hide the peak: the
// resident memory that one build adds at its peak, worker threads and buffers included.
void measure_peak(const char* label, const std::string& path) {
    auto source = *FileSource::open(path);
    const long long before = bench::current_rss_bytes();
    bench::reset_peak_rss();
    const RowIndex index = build_index_quiet(*source, ',');
    const double peak = static_cast<double>(bench::peak_rss_bytes() - before);
    const double final_bytes = static_cast<double>(index.bytes());
    std::printf("%s: indexing peak %.1f MiB, %.1f MiB beyond the final index\n", label,
                peak / 1048576.0, (peak - final_bytes) / 1048576.0);
}

// Drops the file's pages from the page cache, so that the next read comes from storage.
void drop_pages(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED) != 0) {
        std::fprintf(stderr, "cannot drop the pages of %s\n", path.c_str());
        std::exit(2);
    }
    ::close(fd);
}

// One build of a file whose pages were dropped first: its time and the bytes read from storage.
void measure_cold(const std::string& path) {
    drop_pages(path);
    auto source = *FileSource::open(path);
    const double size = static_cast<double>(source->current_len());
    const long long before = proc_io_bytes("read_bytes:");
    RowIndex index;
    const double s = bench::seconds([&] { index = build_index_quiet(*source, ','); });
    const double read = static_cast<double>(proc_io_bytes("read_bytes:") - before);
    std::printf(
        "cold build_index: %.2f GB, %llu rows, %.1f s (%.2f GB/s), read from storage "
        "%.2f GB = %.3f x the file, max RSS %.0f MiB\n",
        size / 1e9, static_cast<unsigned long long>(index.row_count()), s, size / 1e9 / s,
        read / 1e9, read / size, static_cast<double>(bench::peak_rss_bytes()) / 1048576.0);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::string(argv[1]) == "peak-csv") {
        measure_peak("bench CSV", bench::input("OSTRANY_BENCH_CSV"));
    } else if (argc == 2 && std::string(argv[1]) == "peak-quoted") {
        measure_peak("one quoted field", bench::input("OSTRANY_BENCH_QUOTED"));
    } else if (argc == 3 && std::string(argv[1]) == "drop") {
        drop_pages(argv[2]);
    } else if (argc == 3 && std::string(argv[1]) == "cold") {
        measure_cold(argv[2]);
    } else {
        measure("bench CSV", bench::input("OSTRANY_BENCH_CSV"), true);
        measure("notes quoted over lines", bench::input("OSTRANY_BENCH_QUOTED_LINES"), false);
        measure("one quoted field", bench::input("OSTRANY_BENCH_QUOTED"), false);
    }
}
