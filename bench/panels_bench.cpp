// CPU time of the frames that show the SQL result window and the statistics panel, headless as
// in frame_bench, and what starting an export of a 21 M-row sorted view costs the user-interface
// thread, with the time the export then takes beside the engine's export of the same rows.
//   panels_bench CSV   (bench/run passes the 2.2 GB bench CSV)
#include <imgui.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "app/chrome/export_controls.h"
#include "app/frame_layout.h"
#include "app/frame_logic.h"
#include "app/state/startup.h"
#include "app/toolkit/fonts.h"
#include "app/toolkit/style.h"
#include "bench/bench_util.h"
#include "bench/bench_viewer.h"
#include "engine/export.h"

using namespace ostrany;

namespace {

// Runs one whole frame but returns only the CPU time this thread spends in update_logic and
// update_ui. NewFrame and Render stay outside the clock, and so does work on other threads. Render
// also ends the frame, which ImGui needs before the next NewFrame.
double frame_ms(ViewerApp& app) {
    use_active_style(*app.gui);
    ImGui::NewFrame();
    const double t0 = bench::thread_cpu_ms();
    update_logic(app);
    update_ui(app);
    const double t1 = bench::thread_cpu_ms();
    ImGui::Render();
    return t1 - t0;
}

// Median, 95th percentile and maximum of update_logic + update_ui over `frames` frames;
// `before(i)` sets the input of frame i.
void measure_frames(
    ViewerApp& app, const char* what, const std::function<void(int)>& before = [](int) {},
    int frames = 600) {
    // Ten frames run first and are not counted, so one-time work after a change of content stays
    // out of the figures. `before` is not called for them.
    for (int i = 0; i < 10; ++i)
        frame_ms(app);
    std::vector<double> ms;
    for (int i = 0; i < frames; ++i) {
        // The input is set before NewFrame, which is where ImGui takes it in, and outside the
        // timed part.
        before(i);
        ms.push_back(frame_ms(app));
    }
    std::sort(ms.begin(), ms.end());
    // With 600 frames the sorted indices are 300, 570 and 599; with 60 they are 30, 57 and 59.
    std::printf("  %-52s median %6.3f ms  p95 %6.3f ms  max %6.3f ms\n", what, ms[ms.size() / 2],
                ms[ms.size() * 95 / 100], ms.back());
}

// Makes a result without running a query. Each cell is a short number computed from its place: row
// 2, column 5 holds 2 * 31 + 5 = 67.
SqlResult sql_result(size_t rows, size_t columns) {
    SqlResult result;
    for (size_t k = 0; k < columns; ++k)
        result.columns.push_back("column_" + std::to_string(k));
    for (size_t r = 0; r < rows; ++r) {
        std::vector<std::string> row;
        for (size_t k = 0; k < columns; ++k)
            row.push_back(std::to_string(r * 31 + k));
        result.rows.push_back(std::move(row));
    }
    result.truncated = true;
    return result;
}

ColumnStats ten_values() {
    ColumnStats stats;
    stats.numeric = true;
    stats.min = 5.69;
    stats.max = 199.86;
    stats.mean = 100.70675;
    stats.count = 21'600'000;
    stats.distinct = 20'000;
    stats.capped = true;
    // The counts fall by 7 from 1000, so the list is in descending order: 1000, 993, 986. They are
    // unsigned, so the formula holds only up to i = 142.
    for (uint64_t i = 0; i < TOP_VALUES; ++i)
        stats.top_values.emplace_back("value " + std::to_string(i), 1000 - i * 7);
    return stats;
}

// Runs frames until the index leaves the Indexing state. The frames are part of the wait, since
// update_logic runs only inside them. Any other state ends the loop, a failed one too.
void wait_for_index(ViewerApp& app) {
    while (std::holds_alternative<IndexState::Indexing>(app.document->index.value)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        frame_ms(app);
    }
}

void export_figures(ViewerApp& app, bench::BenchPlatform& platform,
                    const std::filesystem::path& out) {
    Document& document = *app.document;
    // Throws if the index is not ready, so wait_for_index must have run before.
    const auto& index = std::get<IndexState::Ready>(document.index.value).index;
    // A sorted view of every data row, last row first.
    std::vector<uint64_t> rows(index->row_count() - 1);
    // Filling from the back puts row 1 in the last place: an index of 5 rows gives 4, 3, 2, 1. Row
    // 0, the header, is left out.
    std::iota(rows.rbegin(), rows.rend(), uint64_t{1});
    // Both exports below read this one shared list, so they write the same rows in the same order.
    document.view_rows = std::make_shared<const std::vector<uint64_t>>(std::move(rows));
    document.sort = SortOrder{0, false};

    platform.save_path = out;
    std::printf("  export of a sorted view of %zu rows\n", document.view_rows->size());
    // Best of two runs each, alternated, the previous output removed first.
    double start_ms = 0;
    double app_s = 0;
    double engine_s = 0;
    for (int run = 0; run < 2; ++run) {
        std::filesystem::remove(out);
        // The engine's job runs to its end on this thread, with no frames in between. The receiver
        // is not read but stays alive until the job returns.
        const double engine = bench::seconds([&] {
            auto [sender, receiver] = make_channel<ExportEvent>();
            export_job(
                ExportArgs{document.file, index, document.separator, std::vector<std::string>{"a"},
                           ExportRows{ExportRows::List{document.view_rows}}, out, document.latin1,
                           CancelFlag()},
                sender);
        });
        std::filesystem::remove(out);
        double started = 0;
        // The outer time covers the start and all the polling; the inner one only the call that
        // would hold up a frame. A finished export is noticed at the next poll, so the outer time
        // can run over by a sleep of 2 ms and a frame.
        const double through_app = bench::seconds([&] {
            started = bench::seconds([&] { start_export(app); }) * 1e3;
            while (document.export_job) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                frame_ms(app);
            }
        });
        // The first run always sets the value, because the initial 0 would otherwise win every
        // comparison. The two export times keep the faster run, while `start_ms` keeps the slower
        // one.
        if (run == 0 || engine < engine_s)
            engine_s = engine;
        if (run == 0 || through_app < app_s)
            app_s = through_app;
        start_ms = run == 0 ? started : std::max(start_ms, started);
    }
    std::printf("  %-52s %8.3f ms\n", "start_export (the frame's share), worst of 2", start_ms);
    std::printf("  %-52s %8.3f s  (%s)\n", "export through the viewer, start to last poll", app_s,
                document.status_message->c_str());
    std::printf("  %-52s %8.3f s\n", "the engine's export_job of the same rows", engine_s);
    std::filesystem::remove(out);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: panels_bench CSV\n");
        return 2;
    }
    const auto home = std::filesystem::temp_directory_path() / "ostrany-panels-bench";
    std::filesystem::create_directories(home);
    // Set before the viewer is created, so that what it looks up through HOME lands in this
    // directory, which is removed at the end.
    setenv("HOME", home.c_str(), 1);

    bench::BenchPlatform platform;
    GuiContext gui{&platform, default_styles(), {}};
    ImGuiContext* context = bench::create_headless_context(gui);
    ImGuiIO& io = ImGui::GetIO();
    {
        // The inner block destroys the viewer before the ImGui context and the temporary home go
        // away.
        ViewerApp app = bench::create_bench_app(gui);
        open_file(app, argv[1]);
        wait_for_index(app);
        Document& document = *app.document;
        std::printf("%s\n", argv[1]);

        measure_frames(app, "the view alone");
        document.sql.result = sql_result(SQL_ROW_LIMIT, 20);
        document.sql.open = true;
        measure_frames(app, "with a 5000 x 20 SQL result window");
        io.MousePos = ImVec2(300, 400);  // over the result grid: one notch per frame
        // Fifty frames scroll down and fifty back up, six times over, so the grid ends at its top,
        // where the long values are placed next.
        measure_frames(app, "  the same, scrolling the result",
                       [&](int i) { io.MouseWheel = i % 100 < 50 ? -1.0f : 1.0f; });
        io.MouseWheel = 0;
        // ImGui takes this position as no mouse at all, so nothing is hovered in the later
        // measurements.
        io.MousePos = ImVec2(-FLT_MAX, -FLT_MAX);
        const auto no_input = [](int) {};
        // Long values on screen: one of 64 MiB, then 16 of 16 MiB.
        SqlResult& result = **document.sql.result;
        result.rows[0][1] = std::string(64u << 20, 'x');
        measure_frames(app, "  the same, one value of 64 MiB", no_input, 60);
        // The first pass replaces the 64 MiB value, so the grid then holds 256 MiB of long values
        // in all.
        for (size_t r = 0; r < 16; ++r)
            result.rows[r][1] = std::string(16u << 20, 'x');
        measure_frames(app, "  the same, 16 values of 16 MiB", no_input, 60);
        document.sql.open = false;
        // Frees the long values and ends the life of what `result` refers to; it must not be used
        // below.
        document.sql.result.reset();

        document.stats_panel = StatsPanel{0, ten_values(), std::nullopt};
        measure_frames(app, "with the statistics panel, ten values");
        document.stats_panel->result->top_values[3].first = std::string(64u << 20, 'x');
        measure_frames(app, "  the same, one value of 64 MiB", no_input, 60);
        document.stats_panel.reset();

        // Comes last because it leaves the document with a sorted view, which would change what
        // the frames above show.
        export_figures(app, platform, home / "export.csv");
    }
    ImGui::DestroyContext(context);
    std::filesystem::remove_all(home);
    return 0;
}
