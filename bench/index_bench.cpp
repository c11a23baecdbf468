// Row index throughput beside a plain parallel count of line feeds and quotes (the practical
// ceiling), indexing memory per row, the preview, and random row reads.
#include <tbb/blocked_range.h>
#include <tbb/parallel_reduce.h>

#include <atomic>
#include <random>

#include "bench/bench_util.h"
#include "engine/indexer.h"
#include "engine/rows.h"

using namespace ostrany;

int main() {
    const std::string path = bench::input("OSTRANY_BENCH_CSV");
    auto source = *FileSource::open(path);
    const double gb = static_cast<double>(source->current_len()) / 1e9;

    // Ceiling: the same pool reading the file in 1 MiB slices and counting two bytes.
    const uint64_t total = source->current_len();
    const uint64_t chunk = INDEX_CHUNK_BYTES;
    const size_t chunks = (total + chunk - 1) / chunk;
    uint64_t counted = 0;
    const double count_s = bench::median_seconds(5, [&] {
        counted = tbb::parallel_reduce(
            tbb::blocked_range<size_t>(0, chunks, 1), uint64_t{0},
            [&](const tbb::blocked_range<size_t>& r, uint64_t acc) {
                thread_local std::vector<uint8_t> buf(1 << 20);
                for (size_t k = r.begin(); k < r.end(); ++k) {
                    const uint64_t end = std::min(total, (k + 1) * chunk);
                    for (uint64_t at = k * chunk; at < end; at += buf.size()) {
                        const size_t n = std::min<uint64_t>(buf.size(), end - at);
                        (void)source->read_exact_at(at, {buf.data(), n});
                        for (size_t i = 0; i < n; ++i)
                            acc += (buf[i] == '\n') + (buf[i] == '"');
                    }
                }
                return acc;
            },
            std::plus<>());
    });

    RowIndex index;
    const double index_s = bench::median_seconds(5, [&] { index = build_index_quiet(*source); });
    const uint64_t rows = index.row_count();

    const long long before = bench::current_rss_bytes();
    bench::reset_peak_rss();
    { RowIndex again = build_index_quiet(*source); }
    const long long peak = bench::peak_rss_bytes() - before;
    const double extra_per_row =
        (static_cast<double>(peak) - 8.0 * static_cast<double>(rows)) / static_cast<double>(rows);

    const double preview_s = bench::median_seconds(5, [&] { read_preview(*source, PREVIEW_ROWS); });

    std::mt19937_64 rng(7);
    std::vector<uint64_t> picks(100000);
    for (auto& r : picks)
        r = rng() % rows;
    size_t fields = 0;
    const double rows_s = bench::seconds([&] {
        for (uint64_t r : picks)
            fields += read_row_range(*source, index, r, r + 1, ',', false)[0].fields.size();
    });

    std::printf("file: %.2f GB, %llu rows (%llu line feeds + quotes)\n", gb,
                static_cast<unsigned long long>(rows), static_cast<unsigned long long>(counted));
    std::printf("build_index:            %.3f s  %.2f GB/s (median of 5)\n", index_s, gb / index_s);
    std::printf("parallel count (ceiling): %.3f s  %.2f GB/s -> build_index at %.0f %%\n", count_s,
                gb / count_s, 100.0 * count_s / index_s);
    std::printf("indexing peak: %.1f bytes per row beyond the final 8\n", extra_per_row);
    std::printf("read_preview: %.3f ms\n", preview_s * 1e3);
    std::printf("read_row_range, 100 000 random rows: %.2f us per row (%zu fields)\n",
                rows_s * 1e6 / 100000.0, fields);
}
