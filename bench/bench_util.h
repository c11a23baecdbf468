// Shared bits of the benchmark programs: inputs from bench/run's environment, timing, memory,
// columns of the benchmark CSV.
#pragma once

#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/rows.h"

namespace ostrany::bench {

inline std::string input(const char* variable) {
    const char* path = std::getenv(variable);
    if (!path || !*path) {
        std::fprintf(stderr, "%s is not set: run through bench/run\n", variable);
        std::exit(2);
    }
    return path;
}

template <class F>
double seconds(F&& f) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Median wall time of `runs` runs.
template <class F>
double median_seconds(int runs, F&& f) {
    std::vector<double> times;
    for (int i = 0; i < runs; ++i)
        times.push_back(seconds(f));
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

// CPU time of the calling thread so far.
inline double thread_cpu_ms() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// Peak resident memory since the last reset, in bytes.
inline void reset_peak_rss() {
    std::ofstream("/proc/self/clear_refs") << "5";
}
// A "Name:   N kB" line of /proc/self/status, in bytes; -1 when absent.
inline long long proc_status_bytes(const std::string& name) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(name + ":", 0) == 0)
            return std::atoll(line.c_str() + name.size() + 1) * 1024;
    }
    return -1;
}
// Anonymous memory (the program's own, not the file's pages) sampled every millisecond on a
// thread of its own while `work` runs.
template <class Work>
long long peak_anon_bytes(Work&& work) {
    std::atomic<bool> done{false};
    std::atomic<long long> peak{proc_status_bytes("RssAnon")};
    std::thread sampler([&] {
        while (!done.load()) {
            peak = std::max(peak.load(), proc_status_bytes("RssAnon"));
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    work();
    done = true;
    sampler.join();
    return std::max(peak.load(), proc_status_bytes("RssAnon"));
}
inline long long peak_rss_bytes() {
    return proc_status_bytes("VmHWM");
}
inline long long current_rss_bytes() {
    return proc_status_bytes("VmRSS");
}

// The position of the column `name` in the header of the benchmark CSV; exits when absent.
inline size_t column_named(const FileSource& source, const RowIndex& index, const char* name) {
    const auto header = read_row_range(source, index, 0, 1, ',', false).at(0).fields;
    for (size_t i = 0; i < header.size(); ++i) {
        if (header[i] == name)
            return i;
    }
    std::fprintf(stderr, "no column %s in the benchmark CSV\n", name);
    std::exit(2);
}

}  // namespace ostrany::bench
