// Live tail on a large log with the WARN + ERROR filter: a writer thread appends 10 000 lines a
// second for 10 s while the viewer, headless, follows the file with "Suivre les nouvelles
// lignes" ticked, drawing a frame every 16 ms. Reports the CPU the viewer used (the writer's
// own left out) and how long after it was written each new last matching line was shown.
//   tail_filter_bench generate PATH LINES
//   tail_filter_bench PATH [none]   ("none": no filter; the log gets its length back afterwards)
#include <fcntl.h>
#include <imgui.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/chrome/live_tail.h"
#include "app/frame_layout.h"
#include "app/frame_logic.h"
#include "app/state/view_jobs.h"
#include "app/toolkit/style.h"
#include "bench/bench_util.h"
#include "bench/bench_viewer.h"
#include "engine/jobs.h"
#include "engine/logs.h"
#include "engine/rows.h"

using namespace ostrany;
using Clock = std::chrono::steady_clock;

namespace {

// Each batch goes out in a single write, so a run appends 100 * 1000 = 100 000 lines.
constexpr uint64_t LINES_PER_BATCH = 100;
constexpr uint64_t BATCHES = 1000;  // one every 10 ms: 10 000 lines a second for 10 s
constexpr auto BATCH_INTERVAL = std::chrono::milliseconds(10);
// The pause between two frames, not their period: the time spent on the frame itself comes on top.
constexpr auto FRAME_INTERVAL = std::chrono::milliseconds(16);

// About 90 bytes; one line in three is a WARN or an ERROR. Appended lines carry their number.
std::string log_line(uint64_t r, bool appended) {
    // The index r * 7 % 6 walks the six levels in turn, and places 3 and 4 are the ones matches()
    // counts, so the two must change together. printf reads the views through data(), which works
    // because they are whole literals ending in a null byte.
    static const std::string_view LEVELS[] = {"INFO", "INFO", "DEBUG", "WARN", "ERROR", "TRACE"};
    const uint64_t s = r / 100;
    char line[160];
    // The word after [api] tells the two kinds apart: "appended" is followed by r itself, which
    // appended_number reads back, "request" by a scrambled number below 1 000 000.
    std::snprintf(line, sizeof line,
                  "2024-05-%02llu %02llu:%02llu:%02llu.%03llu %s [api] %s %llu handled in %llu ms "
                  "by worker %llu for client %05llu\n",
                  static_cast<unsigned long long>(1 + s / 86400 % 28),
                  static_cast<unsigned long long>(s / 3600 % 24),
                  static_cast<unsigned long long>(s / 60 % 60),
                  static_cast<unsigned long long>(s % 60),
                  static_cast<unsigned long long>(r % 100 * 10), LEVELS[r * 7 % 6].data(),
                  appended ? "appended" : "request",
                  static_cast<unsigned long long>(appended ? r : r * 2654435761u % 1000000),
                  static_cast<unsigned long long>(r % 97), static_cast<unsigned long long>(r % 8),
                  static_cast<unsigned long long>(r * 40503 % 100000));
    return line;
}

// Must agree with LEVELS in log_line: r = 9 gives 63 % 6 = 3, a WARN, r = 10 gives 4, an ERROR,
// and r = 11 gives 5, which the filter leaves out.
bool matches(uint64_t r) {
    return r * 7 % 6 == 3 || r * 7 % 6 == 4;
}

// Numbers lines from 0, so a file of LINES lines ends at LINES - 1 and the first appended line can
// take its row count as number. An existing file at the path is overwritten.
int generate(const char* path, uint64_t lines) {
    FILE* out = std::fopen(path, "wb");
    if (out == nullptr) {
        std::perror(path);
        return 1;
    }
    for (uint64_t r = 0; r < lines; ++r) {
        const std::string line = log_line(r, false);
        std::fwrite(line.data(), 1, line.size(), out);
    }
    // Bytes still in the stdio buffer are written here, hence the exit code taken from fclose.
    return std::fclose(out) == 0 ? 0 : 1;
}

// User plus system time of all the threads in the process, the writer included, which is why
// measure() subtracts the writer's share.
double process_cpu_ms() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto ms = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3;
    };
    return ms(usage.ru_utime) + ms(usage.ru_stime);
}

// One frame without a display. update_logic runs first, so update_ui draws from the state it has
// just left.
void frame(ViewerApp& app) {
    use_active_style(*app.gui);
    ImGui::NewFrame();
    update_logic(app);
    update_ui(app);
    ImGui::Render();
}

// Appends the batches on time; the time each batch was written, and the writer's own CPU.
struct Writer {
    // Sized up front: the writer thread stores by index and nothing is reallocated. Read it after
    // the join.
    std::vector<Clock::time_point> written = std::vector<Clock::time_point>(BATCHES);
    std::atomic<uint64_t> batches{0};
    // Set when run() ends, so it too is valid after the join.
    double cpu_ms = 0;

    // first_line must be the file's row count before the first write, and the file must end with a
    // newline, or the first appended line would run on from the last one.
    void run(const std::string& path, uint64_t first_line) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        if (fd < 0) {
            std::perror(path.c_str());
            std::exit(1);
        }
        const double cpu0 = bench::thread_cpu_ms();
        const Clock::time_point start = Clock::now();
        std::string batch;
        for (uint64_t b = 0; b < BATCHES; ++b) {
            // Deadlines are counted from the start, not from the previous batch, so a delay does
            // not add up: batch 500 is due at 5 s even if batch 499 was late.
            std::this_thread::sleep_until(start + BATCH_INTERVAL * b);
            batch.clear();
            for (uint64_t i = 0; i < LINES_PER_BATCH; ++i)
                batch += log_line(first_line + b * LINES_PER_BATCH + i, true);
            // A short write ends the program like a failed one, since it would leave a cut line
            // and numbers that never appear.
            if (::write(fd, batch.data(), batch.size()) != static_cast<ssize_t>(batch.size())) {
                std::perror("write");
                std::exit(1);
            }
            // Taken once the write has returned, so the lag leaves out the time spent writing.
            written[b] = Clock::now();
            batches.store(b + 1);
        }
        cpu_ms = bench::thread_cpu_ms() - cpu0;
        ::close(fd);
    }
};

// The number an appended line carries, or none.
std::optional<uint64_t> appended_number(const std::string& text) {
    const size_t at = text.find(" appended ");
    if (at == std::string::npos)
        return std::nullopt;
    // 10 is the length of " appended " with both spaces; strtoull then stops at the space before
    // "handled".
    return std::strtoull(text.c_str() + at + 10, nullptr, 10);
}

void measure(const std::string& path, bool filtered) {
    // Noted before anything is appended, so that the end of this function can cut the file back to
    // it.
    const uint64_t length = std::filesystem::file_size(path);
    bench::BenchPlatform platform;
    GuiContext gui{&platform, default_styles(), {}};
    ImGuiContext* context = bench::create_headless_context(gui);
    {
        // The app lives in this inner block so that it is destroyed before the ImGui context it
        // was created with.
        ViewerApp app = bench::create_bench_app(gui);
        open_file(app, path);
        Document& document = *app.document;
        while (!document.index.ready_index()) {
            std::this_thread::sleep_for(FRAME_INTERVAL);
            frame(app);
        }
        // Also the number of the first appended line.
        const uint64_t lines = document.index.ready_index()->row_count();
        document.view_mode = ViewMode::Logs;
        if (filtered) {
            document.log_filter.levels = {static_cast<uint8_t>(LogLevel::Warn),
                                          static_cast<uint8_t>(LogLevel::Error)};
            start_log_filter(app);
            // The job's result is stored by a step of the frame, so frames must go on for this
            // wait to end.
            while (document.view_job) {
                std::this_thread::sleep_for(FRAME_INTERVAL);
                frame(app);
            }
        }
        document.follow_tail = true;
        toggle_live_tail(app);

        Writer writer;
        uint64_t last_match = 0;
        // The number whose appearance ends the run. From 2 000 000 lines the last appended is 2
        // 099 999, a TRACE, so the filter waits for 2 099 998; without a filter it is 2 099 999
        // itself.
        for (uint64_t r = lines; r < lines + BATCHES * LINES_PER_BATCH; ++r)
            last_match = matches(r) || !filtered ? r : last_match;
        // Read after the indexing and the first filtering, whose cost is therefore not counted.
        const double cpu0 = process_cpu_ms();
        const Clock::time_point start = Clock::now();
        std::thread writing([&] { writer.run(path, lines); });

        // Each later matching line shown, and when.
        std::vector<std::pair<uint64_t, Clock::time_point>> updates;
        uint64_t shown = 0;
        Clock::time_point last_shown_at = start;
        // Gives up 20 s after the start: 10 s of writing and 10 s of grace for the last lines.
        while (shown != last_match &&
               Clock::now() - start < BATCH_INTERVAL * BATCHES + std::chrono::seconds(10)) {
            std::this_thread::sleep_for(FRAME_INTERVAL);
            frame(app);
            const auto index = document.index.ready_index();
            if (!index || index->row_count() == 0)
                continue;
            // The last row on show: the end of the filtered view if it has rows, otherwise the end
            // of the file.
            const uint64_t row = document.view_rows && !document.view_rows->empty()
                                     ? document.view_rows->back()
                                     : index->row_count() - 1;
            // The view and the index are read separately; a row this index does not hold cannot be
            // looked up in it.
            if (row >= index->row_count())
                continue;
            const auto number = appended_number(line_text(*document.file, *index, row, false));
            // Skips a generated line, a line already noted, and an appended line left in the file
            // before this run, whose number is below its row count.
            if (!number || *number <= shown || *number < lines)
                continue;
            shown = *number;
            last_shown_at = Clock::now();
            updates.emplace_back(shown, last_shown_at);
        }
        // From here written and cpu_ms can be read without a race.
        writing.join();
        // Per batch written: the time until its last matching line, or a later one, was shown.
        std::vector<double> lags;  // ms
        for (uint64_t b = 0; b < BATCHES; ++b) {
            uint64_t wanted = 0;
            // Any 100 consecutive numbers contain matches, so wanted never stays 0. With the
            // filter, batch 0 after 2 000 000 lines waits for 2 000 098.
            for (uint64_t r = lines + b * LINES_PER_BATCH; r < lines + (b + 1) * LINES_PER_BATCH;
                 ++r)
                wanted = matches(r) || !filtered ? r : wanted;
            // Updates rise in number and time, so the first one that fits is the earliest. One
            // frame can show several batches at once and then serves them all. A batch that was
            // never shown adds no lag.
            const auto update =
                std::ranges::find_if(updates, [&](const auto& u) { return u.first >= wanted; });
            if (update != updates.end()) {
                lags.push_back(
                    std::chrono::duration<double, std::milli>(update->second - writer.written[b])
                        .count());
            }
        }
        const double wall_ms =
            std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        const double cpu_ms = process_cpu_ms() - cpu0 - writer.cpu_ms;
        std::sort(lags.begin(), lags.end());
        // Rounds the position down: with 1000 lags the median is index 499, p95 index 949 and the
        // maximum index 999.
        const auto at = [&](double q) {
            return lags.empty() ? 0.0 : lags[static_cast<size_t>(q * double(lags.size() - 1))];
        };
        std::printf("%s: %llu lines, %s, +%llu lines in %.0f s\n", path.c_str(),
                    static_cast<unsigned long long>(lines), filtered ? "WARN+ERROR" : "no filter",
                    static_cast<unsigned long long>(BATCHES * LINES_PER_BATCH),
                    std::chrono::duration<double>(BATCH_INTERVAL * BATCHES).count());
        // A tick is counted as 10 ms of CPU.
        std::printf("  viewer CPU %.0f ms in %.1f s: %.2f cores on average (%.0f ticks)\n", cpu_ms,
                    wall_ms / 1e3, cpu_ms / wall_ms, cpu_ms / 10);
        std::printf(
            "  a matching line shown after it was written: median %.0f ms  p95 %.0f ms  "
            "max %.0f ms\n",
            at(0.5), at(0.95), at(1.0));
        std::printf(
            "  the last one written %s, %.0f ms after the writes stopped\n",
            shown == last_match ? "shown" : "NEVER SHOWN",
            std::chrono::duration<double, std::milli>(last_shown_at - writer.written[BATCHES - 1])
                .count());
    }
    // Comes before the file is shortened: touching a mapped page past the new end would raise
    // SIGBUS.
    stop_all_jobs();
    ImGui::DestroyContext(context);
    std::filesystem::resize_file(path, length);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "generate")
        return generate(argv[2], std::strtoull(argv[3], nullptr, 10));
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr,
                     "usage: tail_filter_bench PATH [none] | tail_filter_bench generate PATH "
                     "LINES\n");
        return 2;
    }
    // Opening a file saves the recent files: keep the user's settings out of it.
    const auto home = std::filesystem::temp_directory_path() / "ostrany-tail-bench-home";
    std::filesystem::create_directories(home);
    // Set before the app exists and while there is a single thread, because setenv must not race
    // with getenv elsewhere.
    setenv("HOME", home.c_str(), 1);
    // Any second argument turns the filter off, whatever its text.
    measure(argv[1], argc == 2);
    std::filesystem::remove_all(home);
    return 0;
}
