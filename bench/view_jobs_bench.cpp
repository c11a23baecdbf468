// The search and filter operations as the user meets them: the real viewer driven headlessly on
// the benchmark CSV and logs, each case timed from the call of start_search / start_filter /
// start_log_filter to the end of the frame whose view-job step stored the result, with the CPU
// time of every frame on this (the user-interface) thread meanwhile. Frames follow each other
// with 1 ms between them. Also: the memory a search of every row keeps and needs at its peak,
// and the frames of the table over a filtered view of every row. With "resident": the resident
// size after each job over the whole file, beside the file's size.
//   view_jobs_bench csv | view_jobs_bench resident | view_jobs_bench log PATH
//   (inputs from bench/run's environment)
#include <malloc.h>

#include <imgui.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "app/chrome/export_controls.h"
#include "app/frame_layout.h"
#include "app/frame_logic.h"
#include "app/state/column_stats.h"
#include "app/state/columns.h"
#include "app/state/startup.h"
#include "app/state/view_jobs.h"
#include "app/toolkit/fonts.h"
#include "app/toolkit/style.h"
#include "app/views/table_view.h"
#include "bench/bench_util.h"
#include "bench/bench_viewer.h"

using namespace ostrany;

namespace {

// Odd, so the median is a real run: 7 * 50 / 100 = 3, the fourth of seven sorted values.
constexpr int RUNS = 7;

// Takes a copy, so sorting leaves the caller's order alone. The index is size * p / 100, held to
// the last element: p = 0 is the minimum, p = 100 the maximum, and p = 95 of seven values is index
// 6, the maximum again. The list must not be empty, as size() - 1 would wrap around.
double percentile(std::vector<double> values, int p) {
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, values.size() * static_cast<size_t>(p) / 100)];
}

// CPU time of update_logic + update_ui, and of the whole ImGui frame around them.
struct FrameCpu {
    double logic_ui = 0;
    double whole = 0;
};

// Owns all that a viewer without a window needs. Members are built in the order they are declared,
// so app starts empty and is filled in the constructor body, once the platform, the GUI context
// and the ImGui context exist.
class HeadlessViewer {
  public:
    HeadlessViewer()
        : gui_{&platform_, default_styles(), {}}, context_(bench::create_headless_context(gui_)) {
        app.emplace(bench::create_bench_app(gui_));
    }
    ~HeadlessViewer() {
        // As the first member, app would otherwise be destroyed last, after the ImGui context and
        // the platform it works with.
        app.reset();
        ImGui::DestroyContext(context_);
    }
    // A copy would point at the platform of the original and destroy the same ImGui context twice.
    HeadlessViewer(const HeadlessViewer&) = delete;
    HeadlessViewer& operator=(const HeadlessViewer&) = delete;

    // Measures with this thread's CPU clock, so neither waiting nor the work of job threads
    // counts. NewFrame and Render are part of the whole figure but not of logic_ui.
    FrameCpu frame() {
        const double t0 = bench::thread_cpu_ms();
        use_active_style(gui_);
        ImGui::NewFrame();
        const double t1 = bench::thread_cpu_ms();
        update_logic(*app);
        update_ui(*app);
        const double t2 = bench::thread_cpu_ms();
        ImGui::Render();
        return {t2 - t1, bench::thread_cpu_ms() - t0};
    }

    // Opens a file and returns its document once indexing is over. The reference points into app
    // and must not outlive it.
    Document& open(const std::string& path) {
        open_file(*app, path);
        const double index_s = bench::seconds([&] {
            // The end of indexing is noticed after a 5 ms sleep and a frame, so the printed time
            // can be late by about that much.
            while (std::holds_alternative<IndexState::Indexing>(app->document->index.value)) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                frame();
            }
        });
        std::printf("%s: %.2f GB, %llu rows, indexed in %.2f s\n", path.c_str(),
                    static_cast<double>(app->document->file_len) / 1e9,
                    static_cast<unsigned long long>(index_in_use(*app->document).row_count()),
                    index_s);
        // Untimed frames, so that what the first frames after indexing have to do does not weigh
        // on the first case.
        for (int i = 0; i < 5; ++i)
            frame();
        return *app->document;
    }

    std::optional<ViewerApp> app;
    bench::BenchPlatform& platform() { return platform_; }

  private:
    bench::BenchPlatform platform_;
    GuiContext gui_;
    ImGuiContext* context_;
};

// One start: from the call to the end of the frame that stored the result.
struct Run {
    double latency_ms = 0;
    std::vector<FrameCpu> frames;
};

// Runs one job to its end by drawing frames. The last entry in frames belongs to the frame that
// cleared view_job, which measure() relies on. If start leaves no job running, frames stays empty.
Run timed_run(HeadlessViewer& viewer, const std::function<void(ViewerApp&)>& start) {
    Run run;
    const auto t0 = std::chrono::steady_clock::now();
    start(*viewer.app);
    while (viewer.app->document->view_job) {
        run.frames.push_back(viewer.frame());
        // Asked again so that no pause follows the last frame and adds 1 ms to the latency.
        if (viewer.app->document->view_job)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    run.latency_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    return run;
}

// Repeats one operation RUNS times and prints its latency and the cost of its frames. The start
// function must leave a job running each time, since the last frame of every run is read. The
// result size printed is that of the final run.
void measure(HeadlessViewer& viewer, const char* what, size_t (*result_size)(const Document&),
             const std::function<void(ViewerApp&)>& start) {
    std::vector<double> latencies;
    std::vector<double> logic_ui;
    std::vector<double> whole;
    std::vector<double> storing;
    // Nothing is reset between runs: from the second on, the start finds the previous result still
    // in place.
    for (int i = 0; i < RUNS; ++i) {
        const Run run = timed_run(viewer, start);
        latencies.push_back(run.latency_ms);
        // Leaves out the last frame, which is reported apart. Written as k + 1 < size() because
        // size() - 1 would wrap on an empty list.
        for (size_t k = 0; k + 1 < run.frames.size(); ++k) {
            logic_ui.push_back(run.frames[k].logic_ui);
            whole.push_back(run.frames[k].whole);
        }
        // Kept separate because this frame also stores the result, a cost that would be lost among
        // the ordinary frames.
        storing.push_back(run.frames.back().logic_ui);
    }
    std::printf("  %-34s %9zu rows: median %7.1f ms (min %7.1f, max %7.1f) over %d runs\n", what,
                result_size(*viewer.app->document), percentile(latencies, 50),
                percentile(latencies, 0), percentile(latencies, 100), RUNS);
    std::printf(
        "  %-34s frames meanwhile: %zu, CPU update_logic+update_ui p95 %.3f max %.3f ms,"
        " whole frame max %.3f ms\n",
        "", logic_ui.size(), percentile(logic_ui, 95), percentile(logic_ui, 100),
        percentile(whole, 100));
    std::printf("  %-34s the frame storing the result: CPU median %.3f max %.3f ms\n", "",
                percentile(storing, 50), percentile(storing, 100));
}

size_t matches_of(const Document& document) {
    return document.search.matches.size();
}
// A document without a filtered or sorted view counts as 0 rows, not as all of them.
size_t view_rows_of(const Document& document) {
    return document.view_rows ? document.view_rows->size() : 0;
}

// The needle is captured as a pointer, so its text must live until measure() returns; the callers
// pass literals.
void search(HeadlessViewer& viewer, const char* what, const char* needle) {
    measure(viewer, what, matches_of, [needle](ViewerApp& app) {
        app.document->search.query = needle;
        start_search(app);
    });
}

void column_filter(HeadlessViewer& viewer, const char* what, size_t column, const char* text) {
    measure(viewer, what, view_rows_of, [column, text](ViewerApp& app) {
        app.document->filter.column = column;
        app.document->filter.text = text;
        start_filter(app);
    });
}

// Takes the first column of that name. A missing one ends the program with code 2, as the case
// could not be run.
size_t column_named(const Document& document, const char* name) {
    const auto names = column_names(document);
    const auto found = std::find(names.begin(), names.end(), name);
    if (found == names.end()) {
        std::fprintf(stderr, "no column %s\n", name);
        std::exit(2);
    }
    return static_cast<size_t>(found - names.begin());
}

// Compares anonymous memory before, during and after one search, divided by the number of matches:
// 80 MB kept for 10 million matches prints 8.0 bytes. The needle must match at least one row, or
// the division is by zero.
void search_memory(HeadlessViewer& viewer, const char* needle) {
    ViewerApp& app = *viewer.app;
    app.document->search.query.clear();
    start_search(app);  // an empty query empties the matches
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // freed on a thread of its own
    // Hands freed heap pages back to the system; left in place they would raise the starting
    // figure and hide part of what the search takes.
    malloc_trim(0);
    const long long before = bench::proc_status_bytes("RssAnon");
    const long long peak = bench::peak_anon_bytes([&] {
        timed_run(viewer, [needle](ViewerApp& a) {
            a.document->search.query = needle;
            start_search(a);
        });
    });
    // Trimmed again so that the kept figure leaves out the job's freed working memory, which the
    // peak includes.
    malloc_trim(0);
    const long long after = bench::proc_status_bytes("RssAnon");
    const double matches = static_cast<double>(app.document->search.matches.size());
    std::printf("  search memory per match: kept %.1f bytes, peak %.1f bytes (anonymous memory)\n",
                static_cast<double>(after - before) / matches,
                static_cast<double>(peak - before) / matches);
}

// Frames back to back with no job started here, so the figures are the cost of drawing alone. Of
// 300 values, p95 is index 285 once sorted.
void still_frames(HeadlessViewer& viewer, const char* what) {
    std::vector<double> logic_ui;
    for (int i = 0; i < 300; ++i)
        logic_ui.push_back(viewer.frame().logic_ui);
    std::printf("  %-34s CPU update_logic+update_ui median %.3f p95 %.3f max %.3f ms\n", what,
                percentile(logic_ui, 50), percentile(logic_ui, 95), percentile(logic_ui, 100));
}

// The order matters: the last filter keeps every row, and both the still frames and the scrolling
// frame after it are measured over that view.
void csv_cases(const std::string& path) {
    HeadlessViewer viewer;
    Document& document = viewer.open(path);
    const size_t city = column_named(document, "city");
    search(viewer, "search romeo_42424 (rare)", "romeo_42424");
    search(viewer, "search @exemple.fr (every row)", "@exemple.fr");
    search_memory(viewer, "@exemple.fr");
    column_filter(viewer, "filter city contient lyon", city, "lyon");
    column_filter(viewer, "filter city contient \"\" (every row)", city, "");
    still_frames(viewer, "table over the filtered view");
    // What a search does when it finds a row of a filtered view.
    viewer.app->scroll_request = ScrollRequest{ScrollRequest::ToRow{view_rows_of(document) / 2}};
    // The request set above is for the middle of the view, and the single frame measured here is
    // the first to run after it.
    std::printf("  %-34s CPU update_logic+update_ui %.3f ms\n", "frame scrolling to a row of it",
                viewer.frame().logic_ui);
}

// Resident size, the file mapping's pages in it, and the program's own (anonymous) memory.
void print_resident(const char* after) {
    std::printf("  after %-32s VmRSS %7.1f MiB, RssFile %7.1f MiB, RssAnon %7.1f MiB\n", after,
                static_cast<double>(bench::proc_status_bytes("VmRSS")) / 1048576.0,
                static_cast<double>(bench::proc_status_bytes("RssFile")) / 1048576.0,
                static_cast<double>(bench::proc_status_bytes("RssAnon")) / 1048576.0);
}

// Draws frames until the given job is over. The condition is asked before each frame, so it must
// turn false through what a frame does.
void frames_while(HeadlessViewer& viewer, const std::function<bool(const Document&)>& running) {
    while (running(*viewer.app->document)) {
        viewer.frame();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // One more frame, so that the memory read next includes drawing the finished result.
    viewer.frame();
}

// One viewer goes through all the jobs, so each figure also contains what the earlier ones left
// behind, such as the matches of the search. The order of the steps is part of what is measured.
void resident_cases(const std::string& path) {
    HeadlessViewer viewer;
    Document& document = viewer.open(path);
    print_resident("indexing");
    // Search, filter and sort share the view_job slot, so one condition serves them all.
    const auto view_job = [](const Document& d) { return d.view_job.has_value(); };
    ViewerApp& app = *viewer.app;
    app.document->search.query = "@exemple.fr";
    start_search(app);
    frames_while(viewer, view_job);
    print_resident("search @exemple.fr");
    app.document->filter.column = column_named(document, "city");
    app.document->filter.text = "lyon";
    start_filter(app);
    frames_while(viewer, view_job);
    print_resident("filter city contient lyon");
    // Drops the lyon filter first, so that the statistics cover the whole file.
    clear_filters(app);
    start_column_stats(app, column_named(document, "name"));
    // Statistics run in a job of their own panel, not in view_job; the panel is checked first
    // because it may be absent.
    frames_while(viewer, [](const Document& d) { return d.stats_panel && d.stats_panel->job; });
    print_resident("statistics of name");
    start_sort(*app.document, column_named(document, "amount"));
    frames_while(viewer, view_job);
    print_resident("sort by amount");
    // Removes the order left by the sort on amount, so the next sort starts from the plain file.
    clear_filters(app);
    start_sort(*app.document, column_named(document, "name"));
    frames_while(viewer, view_job);
    print_resident("sort by name");
    clear_filters(app);
    const auto exported = std::filesystem::temp_directory_path() / "ostrany-resident-export.csv";
    // Set before start_export, as nobody is there to choose a file.
    viewer.platform().save_path = exported;
    start_export(app);
    frames_while(viewer, [](const Document& d) { return d.export_job.has_value(); });
    print_resident("export of every row");
    // Deleted after the figures are printed; the copy can be as large as the benchmark file.
    std::filesystem::remove(exported);
    std::printf("  file: %.1f MiB\n", static_cast<double>(document.file_len) / 1048576.0);
}

void log_cases(const std::string& path) {
    HeadlessViewer viewer;
    viewer.open(path);
    measure(viewer, "log filter WARN+ERROR", view_rows_of, [](ViewerApp& app) {
        app.document->log_filter.levels = {3, 4};
        start_log_filter(app);
    });
}

}  // namespace

int main(int argc, char** argv) {
    const std::string kind = argc >= 2 ? argv[1] : "";
    // csv and resident accept no further argument, and log needs its path. Anything else stops
    // here, before a directory is made or HOME changed.
    if (!(argc == 2 && (kind == "csv" || kind == "resident")) && !(argc == 3 && kind == "log")) {
        std::fprintf(stderr,
                     "usage: view_jobs_bench csv | view_jobs_bench resident | view_jobs_bench "
                     "log PATH\n");
        return 2;
    }
    // Opening a file saves the recent files: keep the user's settings out of it.
    const auto home = std::filesystem::temp_directory_path() / "ostrany-view-jobs-bench-home";
    std::filesystem::create_directories(home);
    // Must come before a viewer is created, and so before its threads, since setenv must not race
    // with getenv.
    setenv("HOME", home.c_str(), 1);
    if (kind == "csv")
        csv_cases(bench::input("OSTRANY_BENCH_CSV"));
    else if (kind == "resident")
        resident_cases(bench::input("OSTRANY_BENCH_CSV"));
    else
        log_cases(argv[2]);
    // Each case function has destroyed its viewer by the time it returns, so the directory goes
    // after the viewer that used it.
    std::filesystem::remove_all(home);
    return 0;
}
