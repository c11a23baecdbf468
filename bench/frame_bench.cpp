// CPU time of the viewer's frames on the user-interface thread, headless: a file of 10 M rows
// scrolled to its middle, at 20 and at 200 columns, and logs of 10 M lines in the log view. Per
// frame: update_logic + update_ui, and the whole ImGui frame around them (NewFrame … Render,
// without the GPU).
//   frame_bench generate PATH ROWS COLUMNS [long]   writes a CSV input (with "long": its middle
//                                                   row has a 64 MiB field)
//   frame_bench generate-log PATH LINES plain|json  writes a log (with "long": its middle line
//                                                   is 64 MiB)
//   frame_bench PATH...                             measures each input (.log: the log view)
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/frame_layout.h"
#include "app/frame_logic.h"
#include "app/state/columns.h"
#include "app/state/startup.h"
#include "app/toolkit/fonts.h"
#include "app/toolkit/style.h"
#include "app/views/log_view.h"
#include "app/views/long_rows.h"
#include "app/views/table_view.h"
#include "bench/bench_util.h"
#include "bench/bench_viewer.h"
#include "engine/jobs.h"

using namespace ostrany;

namespace {

// Rows of `columns` fields after the row's number: with 20 columns, numbers, words, dates with a
// time and flags; with more, mostly one-character fields, so that 10 M rows stay a few GB.
// `long_row` makes the second field of the middle row 64 MiB.
int generate(const char* path, uint64_t rows, int columns, bool long_row) {
    FILE* out = std::fopen(path, "wb");
    if (out == nullptr) {
        std::perror(path);
        return 1;
    }
    std::string line;
    for (int k = 0; k < columns; ++k)
        line += (k ? ",c" : "c") + std::to_string(k);
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), out);
    static const std::string_view WORDS[] = {"a", "bo", "cid", "de", "e", "fa"};
    static const std::string_view LETTERS[] = {"a", "b", "c", "d", "e", "f", "g"};
    static const std::string_view DIGITS[] = {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9"};
    const bool wide = columns > 20;
    for (uint64_t r = 0; r < rows; ++r) {
        line = std::to_string(r);
        for (int k = 1; k < columns; ++k) {
            line += ',';
            const uint64_t x = r * 31 + static_cast<uint64_t>(k);
            if (k % (wide ? 50 : 8) == 5)
                line += x % 3 ? "true" : "false";
            else if (!wide && k % 8 == 3)
                line += "2024-05-17 10:30:00";
            else if (k % 2 == 1)
                line += wide ? LETTERS[x % 7] : WORDS[x % 6];
            else
                line += DIGITS[x % 10];
            if (long_row && k == 1 && r == rows / 2)
                line.append(64u << 20, 'x');
        }
        line += '\n';
        std::fwrite(line.data(), 1, line.size(), out);
    }
    return std::fclose(out) == 0 ? 0 : 1;
}

// Lines of a service's log, with a timestamp and a level; `long_line` makes the middle line
// 64 MiB of message.
int generate_log(const char* path, uint64_t lines, bool json, bool long_line) {
    FILE* out = std::fopen(path, "wb");
    if (out == nullptr) {
        std::perror(path);
        return 1;
    }
    static const std::string_view LEVELS[] = {"INFO", "INFO", "DEBUG", "WARN", "ERROR", "TRACE"};
    std::string line;
    for (uint64_t r = 0; r < lines; ++r) {
        const uint64_t s = r / 100;
        char stamp[40];
        std::snprintf(stamp, sizeof stamp, "2024-05-%02llu %02llu:%02llu:%02llu.%03llu",
                      static_cast<unsigned long long>(1 + s / 86400 % 28),
                      static_cast<unsigned long long>(s / 3600 % 24),
                      static_cast<unsigned long long>(s / 60 % 60),
                      static_cast<unsigned long long>(s % 60),
                      static_cast<unsigned long long>(r % 100 * 10));
        const std::string_view level = LEVELS[r * 7 % 6];
        std::string message = "request " + std::to_string(r * 2654435761u % 1000000) +
                              " handled in " + std::to_string(r % 97) + " ms";
        if (long_line && r == lines / 2)
            message.append(64u << 20, 'x');
        if (json) {
            stamp[10] = 'T';
            line = "{\"ts\":\"";
            line += stamp;
            line += "Z\",\"level\":\"";
            line += level;
            line += "\",\"worker\":" + std::to_string(r % 16) + ",\"msg\":\"" + message + "\"}\n";
        } else {
            line = stamp;
            line += ' ';
            line += level;
            line += " [worker-" + std::to_string(r % 16) + "] " + message + "\n";
        }
        std::fwrite(line.data(), 1, line.size(), out);
    }
    return std::fclose(out) == 0 ? 0 : 1;
}

struct Stats {
    double median = 0;
    double p95 = 0;
    double max = 0;
};

Stats stats(std::vector<double> ms) {
    std::sort(ms.begin(), ms.end());
    return {ms[ms.size() / 2], ms[ms.size() * 95 / 100], ms.back()};
}

void print(const char* what, const Stats& s) {
    std::printf("  %-44s median %6.3f ms  p95 %6.3f ms  max %6.3f ms\n", what, s.median, s.p95,
                s.max);
}

// One frame; returns the CPU time of update_logic + update_ui and of the whole frame.
std::pair<double, double> frame(ViewerApp& app) {
    const double t0 = bench::thread_cpu_ms();
    use_active_style(*app.gui);
    ImGui::NewFrame();
    const double t1 = bench::thread_cpu_ms();
    update_logic(app);
    update_ui(app);
    const double t2 = bench::thread_cpu_ms();
    ImGui::Render();
    const double t3 = bench::thread_cpu_ms();
    return {t2 - t1, t3 - t0};
}

// What only the Table view measures: names and kinds read afresh, the value viewer, a sort.
void table_only(ViewerApp& app) {
    ImGuiIO& io = ImGui::GetIO();
    // The names and kinds read afresh: a change of the header flag in every frame.
    // The kinds are sampled on several threads: the wall time is what the user waits.
    std::vector<double> logic_ui;
    std::vector<double> wall;
    for (int i = 0; i < 20; ++i) {
        app.document->has_header = !app.document->has_header;
        wall.push_back(bench::seconds([&] { logic_ui.push_back(frame(app).first); }) * 1e3);
    }
    app.document->has_header = true;
    print("header flag changed, update_logic + update_ui", stats(logic_ui));
    print("header flag changed, whole frame, wall time", stats(wall));

    // The value viewer on a 64 MiB value, one line or lines of 100 bytes: shown, then with
    // its field clicked (active).
    for (const bool lines : {false, true}) {
        std::string value(64 << 20, 'x');
        for (size_t i = 99; lines && i < value.size(); i += 100)
            value[i] = '\n';
        app.value_viewer = ShownValue(std::move(value));
        for (int i = 0; i < 5; ++i)
            frame(app);
        for (const bool active : {false, true}) {
            if (active) {
                const ImGuiWindow* window = ImGui::FindWindowByName("Valeur complète");
                io.MousePos = window->Pos + ImVec2(window->Size.x / 2, 60);
                frame(app);
                io.MouseDown[0] = true;
                frame(app);
                io.MouseDown[0] = false;
                frame(app);
            }
            std::vector<double> whole;
            for (int i = 0; i < 100; ++i)
                whole.push_back(frame(app).second);
            const std::string what = std::string("value viewer, 64 MiB ") +
                                     (lines ? "in lines" : "one line") +
                                     (active ? ", active" : "") + ", whole frame";
            print(what.c_str(), stats(whole));
        }
        app.value_viewer.reset();
        io.MousePos = ImVec2(-FLT_MAX, -FLT_MAX);
        frame(app);
    }

    // Starting a sort lists every row on this thread before the job takes it.
    const double sort_start_ms = bench::seconds([&] { start_sort(*app.document, 1); }) * 1e3;
    std::printf("  %-44s %6.1f ms\n", "start_sort on every row", sort_start_ms);
}

void measure(const std::string& path) {
    bench::BenchPlatform platform;
    GuiContext gui{&platform, default_styles(), {}};
    ImGuiContext* context = bench::create_headless_context(gui);
    ImGuiIO& io = ImGui::GetIO();
    {
        ViewerApp app = bench::create_bench_app(gui);

        const double open_s = bench::seconds([&] { open_file(app, path); });
        std::vector<double> opening;  // every frame until the index is ready and columns sized
        const double index_s = bench::seconds([&] {
            while (std::holds_alternative<IndexState::Indexing>(app.document->index.value)) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                opening.push_back(frame(app).second);
            }
        });
        const uint64_t rows = index_in_use(*app.document).row_count();
        const size_t columns = column_names(*app.document).size();
        std::printf("%s: %llu rows, %zu columns (open %.1f ms, indexed in %.2f s)\n", path.c_str(),
                    static_cast<unsigned long long>(rows), columns, open_s * 1e3, index_s);

        app.scroll_request = ScrollRequest{ScrollRequest::ToRow{rows / 2}};
        std::printf("  %-44s %6.3f ms\n", "first frame at the middle", frame(app).first);
        // A long row on screen is read on a worker thread: the frames until its cells show.
        const auto long_reads = [] { return poll_long_row_reads() || poll_long_line_reads(); };
        if (long_reads()) {
            std::vector<double> waiting;
            const double shown_ms = bench::seconds([&] {
                                        while (long_reads())
                                            waiting.push_back(frame(app).first);
                                    }) *
                                    1e3;
            frame(app);
            std::printf("  %-44s %6.1f ms, %zu frames, longest %.3f ms\n",
                        "long row's cells shown after", shown_ms, waiting.size(),
                        *std::max_element(waiting.begin(), waiting.end()));
            // Its long field clicked: the value viewer gets it from a worker thread.
            waiting.clear();
            const double read_ms = bench::seconds([&] {
                                       uint64_t row =
                                           rows / 2;  // the generated long row, after the header
                                       while (!is_long_row(index_in_use(*app.document), row))
                                           ++row;
                                       if (app.document->view_mode == ViewMode::Logs)
                                           open_message(app, row);
                                       else
                                           read_for_value_viewer(app, LongCell{row, 1, ""});
                                       while (!app.value_viewer)
                                           waiting.push_back(frame(app).first);
                                   }) *
                                   1e3;
            std::printf("  %-44s %6.1f ms, %zu frames, longest %.3f ms\n",
                        "long field in the value viewer after", read_ms, waiting.size(),
                        *std::max_element(waiting.begin(), waiting.end()));
            app.value_viewer.reset();
            frame(app);
        }
        for (int i = 0; i < 10; ++i)
            opening.push_back(frame(app).second);  // columns sized
        print("opening, whole frame", stats(opening));

        constexpr int FRAMES = 600;
        std::vector<double> logic_ui;
        std::vector<double> whole;
        for (int i = 0; i < FRAMES; ++i) {
            const auto [a, b] = frame(app);
            logic_ui.push_back(a);
            whole.push_back(b);
        }
        std::printf("  %d vertices drawn per frame\n", ImGui::GetDrawData()->TotalVtxCount);
        print("still, update_logic + update_ui", stats(logic_ui));
        print("still, whole frame", stats(whole));

        // Scrolling: one notch of the wheel per frame over the grid.
        logic_ui.clear();
        whole.clear();
        io.MousePos = ImVec2(500, 300);
        for (int i = 0; i < FRAMES; ++i) {
            io.MouseWheel = i % 100 < 50 ? -1.0f : 1.0f;
            const auto [a, b] = frame(app);
            logic_ui.push_back(a);
            whole.push_back(b);
        }
        print("scrolling, update_logic + update_ui", stats(logic_ui));
        print("scrolling, whole frame", stats(whole));
        if (app.document->view_mode == ViewMode::Table)
            table_only(app);
    }
    // The jobs the view left running (the sort started last) end before the next file, and
    // before the program exits under them.
    stop_all_jobs();
    ImGui::DestroyContext(context);
}

}  // namespace

int main(int argc, char** argv) {
    if ((argc == 5 || argc == 6) && std::string(argv[1]) == "generate") {
        return generate(argv[2], std::strtoull(argv[3], nullptr, 10), std::atoi(argv[4]),
                        argc == 6 && std::string(argv[5]) == "long");
    }
    if ((argc == 5 || argc == 6) && std::string(argv[1]) == "generate-log") {
        return generate_log(argv[2], std::strtoull(argv[3], nullptr, 10),
                            std::string(argv[4]) == "json",
                            argc == 6 && std::string(argv[5]) == "long");
    }
    if (argc < 2) {
        std::fprintf(stderr,
                     "usage: frame_bench PATH... | frame_bench generate PATH ROWS COLUMNS [long] | "
                     "frame_bench generate-log PATH LINES plain|json [long]\n");
        return 2;
    }
    // Opening a file saves the recent files: keep the user's settings out of it.
    const auto home = std::filesystem::temp_directory_path() / "ostrany-frame-bench-home";
    std::filesystem::create_directories(home);
    setenv("HOME", home.c_str(), 1);
    for (int i = 1; i < argc; ++i)
        measure(argv[i]);
    std::filesystem::remove_all(home);
    return 0;
}
