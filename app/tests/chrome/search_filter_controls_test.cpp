/*
 * Drives the search and filter toolbar through a simulated UI: tests open a small CSV or log file,
 * click, type and run frames, then check the logged items and the document's state. Two kinds of
 * job appear: real ones, waited for with a bounded loop, and fake ones whose messages the test
 * sends itself, so that a running, cancelled or finished state can be held on screen as long as
 * needed. A sent message or a click shows its effect once frames have run, so the usual order is
 * act, run frames, check. Layout tests compare item rectangles, either with each other for reading
 * order or between snapshots for movement.
 */
#include "app/chrome/search_filter_controls.h"

#include <gtest/gtest.h>

#include <map>
#include <numeric>
#include <span>

#include "app/chrome/live_tail.h"
#include "app/state/view_jobs.h"
#include "app/tests/viewer_harness.h"
#include "app/toolkit/glyph_fallback.h"
#include "app/views/table_view.h"
#include "engine/export.h"

namespace ostrany {
namespace {

// Ten data rows under a header; "needle" in rows 2, 5 and 9.
constexpr std::string_view TEN_ROWS =
    "id,name\n1,a\n2,needle\n3,c\n4,d\n5,xneedlex\n6,f\n7,g\n8,h\n9,NEEDLE\n10,j\n";

// There is no header, so the rows count from 0: INFO is row 0, WARN row 1 and ERROR row 2. The
// times are exactly one day apart, which lets a date bound fall right on a row.
constexpr std::string_view THREE_LOG_LINES =
    "2024-01-01 10:00:00 INFO started\n"
    "2024-01-02 10:00:00 WARN slow\n"
    "2024-01-03 10:00:00 ERROR failed\n";

// Gives consecutive row numbers, e.g. first 1 and count 10 give 1 to 10, the data rows of TEN_ROWS
// without header row 0. A count of 0 gives an empty list.
std::vector<uint64_t> rows_from(uint64_t first, uint64_t count) {
    std::vector<uint64_t> rows(count);
    std::iota(rows.begin(), rows.end(), first);
    return rows;
}

// A view job whose messages the test sends itself.
struct FakeJob {
    // Sends to the receiver that the document's view job holds. It returns false once that job has
    // been dropped, which tests use to tell a dropped job from a live one.
    Sender<RowListEvent> sender;
    // Shares its state with the copy inside the view job, so a cancel made through the toolbar can
    // be read here.
    CancelFlag cancel;
};
// Puts a job of the given kind in place without any worker behind it: the job stays running until
// the test sends Done or Cancelled. Whatever view job the document had is replaced. The caller
// must keep the returned sender for as long as it wants to steer the job.
FakeJob install_fake_job(Document& document, ViewJobKind kind) {
    auto [sender, receiver] = make_channel<RowListEvent>();
    CancelFlag cancel;
    document.view_job = ViewJob{{std::move(receiver), cancel}, kind};
    return {std::move(sender), cancel};
}

// Each item in `labels` is there, after the one before it on the same line or on a later line.
void expect_in_reading_order(const test::UiHarness& ui, std::span<const std::string_view> labels) {
    const LoggedItem* previous = nullptr;
    for (std::string_view text : labels) {
        const LoggedItem* item = ui.find(text);
        ASSERT_NE(item, nullptr) << text;
        if (previous && item->rect.GetCenter().y < previous->rect.Max.y) {
            EXPECT_GE(item->rect.Min.x, previous->rect.Max.x) << text;  // same line
        } else if (previous) {
            EXPECT_GT(item->rect.Min.y, previous->rect.Min.y) << text;  // a later line
        }
        previous = item;
    }
}

// Each test gets its own fixture object and so its own viewer. The helpers turn user actions into
// input plus the frames needed for the app to take them in.
class SearchFilterControls : public ::testing::Test {
  protected:
    // Returns with the file fully indexed and the toolbar drawn in that state. The reference is to
    // the app's current document, so tests that open a file repeatedly take it anew each time.
    Document& open(std::string_view name, std::string_view bytes) {
        open_file(viewer.app, viewer.write(std::string(name), bytes));
        viewer.frames_until_indexed();
        viewer.ui.frames(2);
        return *viewer.app.document;
    }
    // Clicks into the field and types `text`.
    void type_into(std::string_view field, const char* text) {
        // The click has to come first, because the characters go to whichever field has the focus.
        // They are only queued until the next frame, hence the frame at the end. An empty text
        // adds nothing and merely leaves the field focused.
        viewer.ui.click(field);
        ImGui::GetIO().AddInputCharactersUTF8(text);
        viewer.ui.frame();
    }
    void search_for(const char* needle) {
        type_into("ostrany_search_field", needle);
        viewer.ui.press_key(test::KEY_ENTER);
    }
    // Frames until the view job is gone (bounded).
    void frames_until_job_done() {
        // The job's outcome is taken in by a frame, so sleeping alone would not end the wait. With
        // 10,000 rounds of at least 1 ms each, a stuck job fails after ten seconds or more instead
        // of hanging the run.
        for (int i = 0; i < 10'000 && viewer.app.document->view_job; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            viewer.ui.frame();
        }
        ASSERT_FALSE(viewer.app.document->view_job.has_value());
        // One more frame draws the toolbar with the job gone, so that callers can look up the
        // final status text straight away.
        viewer.ui.frame();
    }
    void expect_in_order(std::initializer_list<std::string_view> labels) {
        expect_in_reading_order(viewer.ui, labels);
    }

    test::ViewerHarness viewer;
};

TEST_F(SearchFilterControls, WithoutDocumentOnlyADisabledExportButton) {
    // The request to focus the search field is consumed even though there is no field to receive
    // it. Left set, it would take the focus as soon as a document was opened.
    viewer.app.focus_search = true;
    viewer.ui.frames(2);
    EXPECT_TRUE(viewer.ui.get("Exporter (⌘E)").disabled());
    EXPECT_EQ(viewer.ui.find("ostrany_search_field"), nullptr);
    EXPECT_EQ(viewer.ui.find("Filtrer"), nullptr);
    EXPECT_FALSE(viewer.app.focus_search);
}

TEST_F(SearchFilterControls, TableRowInItsOrder) {
    open("data.csv", TEN_ROWS);
    expect_in_order({"🔍", "ostrany_search_field", "filter_column", "contient", "filter_text",
                     "Filtrer", "Effacer filtres", "Statistiques…", "SQL…", "Exporter (⌘E)"});
    EXPECT_FALSE(viewer.ui.get("ostrany_search_field").disabled());
    EXPECT_FALSE(viewer.ui.get("Exporter (⌘E)").disabled());
    EXPECT_EQ(viewer.ui.find("ERROR"), nullptr);
    EXPECT_EQ(viewer.ui.find("⏺ Live tail"), nullptr);
}

TEST_F(SearchFilterControls, LogsRowInItsOrder) {
    // Set before opening, so that the frames run by open() already lay out the row at this width.
    ImGui::GetIO().DisplaySize = ImVec2(1400, 640);  // the row is wider than 1000 points
    open("app.log", THREE_LOG_LINES);
    ASSERT_EQ(viewer.app.document->view_mode, ViewMode::Logs);
    expect_in_order({"🔍", "ostrany_search_field", "ERROR", "WARN", "INFO", "DEBUG", "TRACE", "de",
                     "from", "à", "to", "Filtrer", "Effacer filtres", "⏺ Live tail",
                     "Exporter (⌘E)"});
    EXPECT_GE(viewer.ui.get("from").rect.GetWidth(), 140);
    EXPECT_EQ(viewer.ui.get("to").rect.GetWidth(), viewer.ui.get("from").rect.GetWidth());
    EXPECT_EQ(viewer.ui.find("Suivre les nouvelles lignes"), nullptr);  // live tail is off
    EXPECT_EQ(viewer.ui.find("filter_column"), nullptr);
    EXPECT_EQ(viewer.ui.find("Statistiques…"), nullptr);
}

// The date fields show their hint and a typed date and time in full, with ImGui's font and the
// program's: at least 140 points, and as wide as the text needs.
TEST_F(SearchFilterControls, DateFieldsShowTheirHintAndATypedDateInFull) {
    GlyphFallback fallback;
    for (const bool program_fonts : {false, true}) {
        SCOPED_TRACE(program_fonts ? "program's fonts" : "ImGui's font");
        if (program_fonts)
            viewer.ui.use_program_fonts(fallback);
        ImGui::GetIO().DisplaySize = ImVec2(1400, 640);
        open("app.log", THREE_LOG_LINES);
        // The frame padding applies to both sides of the text, so a field shows a text in full
        // only if it is as wide as the text plus twice the padding.
        const float padding = 2 * ImGui::GetStyle().FramePadding.x;
        for (const char* field : {"from", "to"}) {
            // Measured before typing: the width must already fit a date that has yet to be
            // entered.
            const float width = viewer.ui.get(field).rect.GetWidth();
            EXPECT_GE(width, 140) << field;
            EXPECT_GE(width, ImGui::CalcTextSize("AAAA-MM-JJ HH:MM:SS").x + padding) << field;
            type_into(field, "2024-03-01 09:00:05");
            EXPECT_GT(width, ImGui::CalcTextSize("2024-03-01 09:00:05").x + padding) << field;
            // ImGui keeps a single edit state for the active field, so the scroll offset has to be
            // read before Enter ends the editing.
            EXPECT_EQ(GImGui->InputTextState.ScrollX, 0.0f) << field;  // nothing scrolled away
            viewer.ui.press_key(test::KEY_ENTER);
        }
    }
}

// With every status text shown, the row wraps in a window of the default and of the minimum
// width: each control is on screen and inside the toolbar, whose height follows the lines, and
// the controls keep their order line after line.
TEST(SearchFilterRow, WrapsInANarrowWindowKeepingItsOrder) {
    struct Case {
        const char* file;
        std::string_view bytes;
        std::vector<std::string_view> controls;
    };
    // The case lists hold views into this string, so it has to be declared before them and stay
    // unchanged while they are in use.
    const std::string status = "Export terminé : /home/someone/exports/data-filtered.csv";
    const std::vector<Case> cases = {
        {"data.csv",
         TEN_ROWS,
         {"🔍", "ostrany_search_field", "1/3 (⌘G / ⇧⌘G)", "filter_column", "contient", "filter_text",
          "Filtrer", "Effacer filtres", "3 lignes filtrées", "Statistiques…", "SQL…",
          "Exporter (⌘E)", status}},
        {"app.log",
         THREE_LOG_LINES,
         {"🔍", "ostrany_search_field", "1/3 (⌘G / ⇧⌘G)", "ERROR", "WARN", "INFO", "DEBUG", "TRACE",
          "de", "from", "à", "to", "Filtrer", "Effacer filtres", "3 lignes filtrées",
          "⏺ Live tail", "Suivre les nouvelles lignes", "Exporter (⌘E)", status}},
    };
    for (const Case& c : cases) {
        for (const float width : {1000.0f, 640.0f}) {
            SCOPED_TRACE(testing::Message() << c.file << " at " << width);
            // A new harness for each file and width keeps live tail, statuses and layout from
            // carrying over into the next combination.
            test::ViewerHarness harness;
            ImGui::GetIO().DisplaySize = ImVec2(width, 400);
            open_file(harness.app, harness.write(c.file, c.bytes));
            harness.frames_until_indexed();
            Document& document = *harness.app.document;
            // The state is written directly instead of running jobs, so that every status text
            // shows at once: three matches give "1/3", three view rows give "3 lignes filtrées",
            // and the long export message forces the row to wrap.
            document.search.query = "a";
            document.search.matches = {0, 1, 2};
            document.view_rows = test::shared_rows({0, 1, 2});
            document.status_message = status;
            if (document.view_mode == ViewMode::Logs)
                toggle_live_tail(harness.app);
            harness.ui.frames(4);

            const ImGuiWindow* toolbar = ImGui::FindWindowByName("toolbar");
            ASSERT_NE(toolbar, nullptr);
            // Both containers are checked, because an item could lie inside a toolbar that itself
            // runs past the window's edge, or on screen but below a toolbar that did not grow with
            // its lines.
            const ImRect screen(0, 0, width, 400);
            for (std::string_view control : c.controls) {
                const LoggedItem* item = harness.ui.find(control);
                ASSERT_NE(item, nullptr) << control;
                EXPECT_TRUE(screen.Contains(item->rect)) << control;
                EXPECT_TRUE(toolbar->Rect().Contains(item->rect)) << control;
            }
            expect_in_reading_order(harness.ui, c.controls);
        }
    }
}

// The toolbar's rectangle and those of the controls in it, by item id.
struct ToolbarLayout {
    ImRect toolbar;
    // Keyed by id and not by label, so a control whose text changes between two snapshots is still
    // compared with itself. The label is kept for messages and for skipping by prefix.
    std::map<ImGuiID, std::pair<std::string, ImRect>> controls;
};
// Takes a snapshot of the latest frame. At least one frame with the toolbar must have been drawn,
// since the window is looked up and used at once. Items that are not wholly inside the toolbar,
// such as those of the table, are left out; if two items share an id, the later one stays.
ToolbarLayout toolbar_layout(const test::UiHarness& ui) {
    ToolbarLayout layout;
    layout.toolbar = ImGui::FindWindowByName("toolbar")->Rect();
    for (const LoggedItem& item : ui.items()) {
        if (layout.toolbar.Contains(item.rect))
            layout.controls[item.id] = {item.label, item.rect};
    }
    return layout;
}

// The layouts of `states`, each against the first: the toolbar and every control of the first
// are where they were, but a text that starts with `changing`.
void expect_same_places(const std::vector<std::pair<const char*, ToolbarLayout>>& states,
                        std::string_view changing = {}) {
    // The first state is the reference, so `states` must not be empty. Controls that appear only
    // in a later state, such as a cancel button, are not compared; those of the first state must
    // exist in each later one.
    const ToolbarLayout& first = states.front().second;
    ASSERT_NE(first.controls.size(), 0u);
    for (const auto& [name, layout] : states) {
        SCOPED_TRACE(name);
        EXPECT_EQ(layout.toolbar.Min, first.toolbar.Min);
        EXPECT_EQ(layout.toolbar.Max, first.toolbar.Max);
        for (const auto& [id, control] : first.controls) {
            // The test for an empty prefix is needed because every string starts with the empty
            // string: without it, the default argument would skip all the controls and nothing
            // would be compared.
            if (!changing.empty() && control.first.starts_with(changing))
                continue;
            const auto found = layout.controls.find(id);
            ASSERT_NE(found, layout.controls.end()) << control.first;
            EXPECT_EQ(found->second.second.Min, control.second.Min) << control.first;
            EXPECT_EQ(found->second.second.Max, control.second.Max) << control.first;
        }
    }
}

// Live tail switched on, then a filter, a search and a sort started and ended: no control of
// either toolbar row moves, so that a second click lands where the first one aimed. While an
// export runs, its status grows and its "✕ Annuler" stays put.
TEST(SearchFilterRow, ControlsStayPutWhileJobsStartAndEnd) {
    for (const char* file : {"app.log", "data.csv"}) {
        for (const float width : {1280.0f, 1000.0f}) {
            SCOPED_TRACE(testing::Message() << file << " at " << width);
            test::ViewerHarness viewer;
            ImGui::GetIO().DisplaySize = ImVec2(width, 640);
            const bool logs = std::string_view(file) == "app.log";
            open_file(viewer.app, viewer.write(file, logs ? THREE_LOG_LINES : TEN_ROWS));
            viewer.frames_until_indexed();
            Document& document = *viewer.app.document;
            viewer.ui.frames(2);
            std::vector<std::pair<const char*, ToolbarLayout>> states;
            states.emplace_back("idle", toolbar_layout(viewer.ui));
            // Checks that the expected text is on screen before recording, so that a snapshot
            // cannot stand for a state that was never reached. The assertions leave only this
            // lambda; the test goes on with the states it has.
            const auto state = [&](const char* name, std::string_view shown) {
                viewer.ui.frames(2);
                ASSERT_NE(viewer.ui.find(shown), nullptr) << shown;
                states.emplace_back(name, toolbar_layout(viewer.ui));
            };

            if (logs) {
                toggle_live_tail(viewer.app);
                state("live tail on", "Suivre les nouvelles lignes");
            }
            FakeJob job = install_fake_job(document, ViewJobKind::Filter);
            // One row of three is done. The fake job stays at this point until the next message,
            // so the snapshot cannot race with a worker.
            job.sender.send(RowListEvent{RowListEvent::Progress{1, 3}});
            state("filter running", "filter");
            job.sender.send(RowListEvent{RowListEvent::Done{{1}}});
            state("filter done", "1 lignes filtrées");
            document.search.query = "slow";
            FakeJob search = install_fake_job(document, ViewJobKind::Search);
            search.sender.send(RowListEvent{RowListEvent::Progress{1, 3}});
            state("search running", "search");
            search.sender.send(RowListEvent{RowListEvent::Done{{1}}});
            state("search done", "1/1 (⌘G / ⇧⌘G)");
            FakeJob sort = install_fake_job(document, ViewJobKind::Sort);
            // Nothing has been sent yet: a sort shows its reading stage from the start, before any
            // progress is known.
            state("sort starting", "lecture de la colonne");
            sort.sender.send(RowListEvent{RowListEvent::Progress{5, 10}});
            state("sort reading", "lecture de la colonne");
            // The third value marks the sorting stage, which replaces the reading text. The large
            // numbers check that the row does not shift with the size of the job.
            sort.sender.send(RowListEvent{RowListEvent::Progress{10'000'000, 20'000'000, true}});
            state("sort sorting", "tri des lignes");
            sort.sender.send(RowListEvent{RowListEvent::Done{{2, 1}}});
            state("sort done", "2 lignes filtrées");
            expect_same_places(states);
            if (logs)
                toggle_live_tail(viewer.app);

            // The export's states, each against its start, "✕ Annuler" included.
            auto [sender, receiver] = make_channel<ExportEvent>();
            // The test holds the sender and sends no outcome, so the export stays running through
            // all three snapshots.
            document.export_job = JobHandle<ExportEvent>{std::move(receiver), CancelFlag{}};
            document.export_rows = 20'000'000;
            document.status_message = "Export démarré…";
            std::vector<std::pair<const char*, ToolbarLayout>> exporting;
            const auto export_state = [&](const char* name, std::string_view shown) {
                viewer.ui.frames(2);
                ASSERT_NE(viewer.ui.find(shown), nullptr) << shown;
                ASSERT_NE(viewer.ui.find("✕ Annuler"), nullptr);
                exporting.emplace_back(name, toolbar_layout(viewer.ui));
            };
            export_state("export started", "Export démarré…");
            sender.send(ExportEvent{ExportEvent::Progress{8, 20'000'000}});
            export_state("export begun", "Export en cours… 8/20000000");
            sender.send(ExportEvent{ExportEvent::Progress{19'999'999, 20'000'000}});
            export_state("export almost done", "Export en cours… 19999999/20000000");
            // The trailing space matters: it skips the status texts "Export démarré…" and "Export
            // en cours…", whose length changes, but not the button "Exporter (⌘E)", which has an
            // "e" in that place and must stay put.
            expect_same_places(exporting, "Export ");
        }
    }
}

TEST_F(SearchFilterControls, WhileIndexingTheSearchIsDisabledAndTheNoticeShown) {
    Document& document = open("data.csv", TEN_ROWS);
    auto [sender, receiver] = make_channel<IndexEvent>();  // an indexing that never ends
    // The sender stays in scope and sends nothing, which keeps the document in the indexing state
    // for the whole test.
    document.index.value = IndexState::Indexing{std::move(receiver), {}};
    viewer.app.focus_search = true;
    viewer.ui.frame();
    EXPECT_FALSE(viewer.app.focus_search);
    EXPECT_TRUE(viewer.ui.get("ostrany_search_field").disabled());
    EXPECT_TRUE(viewer.ui.get("Exporter (⌘E)").disabled());
    EXPECT_NE(viewer.ui.find("(recherche/filtre disponibles une fois l'indexation terminée)"),
              nullptr);
    EXPECT_EQ(viewer.ui.find("Filtrer"), nullptr);

    search_for("needle");
    EXPECT_EQ(document.search.query, "");  // the field takes no text
    EXPECT_FALSE(document.view_job.has_value());
    // The query is set by hand so that start_search() has something to look for. That no job
    // starts then shows that the function itself refuses while indexing, not just the disabled
    // field.
    document.search.query = "needle";
    start_search(viewer.app);
    EXPECT_FALSE(document.view_job.has_value());
}

TEST_F(SearchFilterControls, TypingShowsNoMatchWithoutStartingASearch) {
    Document& document = open("data.csv", TEN_ROWS);
    type_into("ostrany_search_field", "needle");
    viewer.ui.frames(2);
    EXPECT_EQ(document.search.query, "needle");
    // The text depends on a query being present while the match list is empty, not on a search
    // having been run.
    EXPECT_NE(viewer.ui.find("aucune correspondance"), nullptr);
    EXPECT_FALSE(document.view_job.has_value());
}

TEST_F(SearchFilterControls, EnterSearchesAndTheCounterShowsTheFirstOfThreeMatches) {
    Document& document = open("data.csv", TEN_ROWS);
    search_for("needle");
    frames_until_job_done();
    // Row numbers count the header as row 0. Row 5 holds "xneedlex" and row 9 "NEEDLE", so the
    // search finds parts of a cell and ignores case. The counter starts at 1, hence "1/3" for the
    // first match.
    EXPECT_EQ(document.search.matches, (std::vector<uint64_t>{2, 5, 9}));
    EXPECT_NE(viewer.ui.find("1/3 (⌘G / ⇧⌘G)"), nullptr);
    EXPECT_EQ(viewer.ui.find("aucune correspondance"), nullptr);
}

TEST_F(SearchFilterControls, FocusRequestPutsTypingIntoTheSearchField) {
    Document& document = open("data.csv", TEN_ROWS);
    viewer.app.focus_search = true;
    viewer.ui.frame();
    EXPECT_FALSE(viewer.app.focus_search);
    viewer.ui.frames(2);  // ImGui moves the focus over the next frames
    ImGui::GetIO().AddInputCharactersUTF8("abc");
    viewer.ui.frames(2);
    EXPECT_EQ(document.search.query, "abc");
}

TEST_F(SearchFilterControls, EnterOnAnEmptyFieldEmptiesTheMatchesAndKeepsTheRunningSearch) {
    Document& document = open("data.csv", TEN_ROWS);
    FakeJob job = install_fake_job(document, ViewJobKind::Search);
    document.search.matches = {2, 5};
    viewer.ui.click("ostrany_search_field");
    viewer.ui.press_key(test::KEY_ENTER);
    EXPECT_TRUE(document.search.matches.empty());
    EXPECT_EQ(viewer.ui.find("aucune correspondance"), nullptr);  // query empty: nothing
    ASSERT_TRUE(document.view_job.has_value());

    // The earlier search was left alone, so its result still arrives and fills the emptied match
    // list, even though the query is empty.
    ASSERT_TRUE(job.sender.send(RowListEvent{RowListEvent::Done{{7}}}));
    viewer.ui.frames(2);
    EXPECT_EQ(document.search.matches, std::vector<uint64_t>{7});
    EXPECT_NE(viewer.ui.find("1/1 (⌘G / ⇧⌘G)"), nullptr);
}

TEST_F(SearchFilterControls, RunningStatusesShowABarAndCancelTheViewJob) {
    const struct {
        ViewJobKind kind;
        const char* bar;
    } cases[] = {{ViewJobKind::Search, "search"}, {ViewJobKind::Filter, "filter"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bar);
        Document& document = open("data.csv", TEN_ROWS);
        FakeJob job = install_fake_job(document, c.kind);
        job.sender.send(RowListEvent{RowListEvent::Progress{3, 4}});
        viewer.ui.frames(2);
        EXPECT_EQ(viewer.ui.get(c.bar).rect.GetWidth(), 100);
        viewer.ui.click("✕ Annuler");
        // The click only raises the flag. The job and its status go away when the worker answers
        // with Cancelled, which the test sends below in its place.
        EXPECT_TRUE(job.cancel.is_cancelled());
        ASSERT_TRUE(document.view_job.has_value());  // stays until its outcome comes

        job.sender.send(RowListEvent{RowListEvent::Cancelled{}});
        viewer.ui.frames(2);
        EXPECT_FALSE(document.view_job.has_value());
        EXPECT_TRUE(document.search.status.is_idle());
        EXPECT_TRUE(document.filter.status.is_idle());
        EXPECT_EQ(viewer.ui.find("✕ Annuler"), nullptr);
    }
}

TEST_F(SearchFilterControls, FilterWithEmptyTextKeepsEveryDataRow) {
    Document& document = open("data.csv", TEN_ROWS);
    viewer.ui.click("Filtrer");
    frames_until_job_done();
    // An empty text matches every row, yet the result is a real list of rows 1 to 10: header row 0
    // is never part of it.
    EXPECT_EQ(test::view_rows_of(document), rows_from(1, 10));
    EXPECT_NE(viewer.ui.find("10 lignes filtrées"), nullptr);
}

TEST_F(SearchFilterControls, FilterInTheChosenColumn) {
    Document& document = open("data.csv", TEN_ROWS);
    viewer.ui.click("filter_column");
    // The first click opens the list of columns, and its entries can be clicked only once a frame
    // has drawn them.
    viewer.ui.frame();
    viewer.ui.click("name");
    EXPECT_EQ(document.filter.column, 1u);
    type_into("filter_text", "NEEDLE");
    viewer.ui.click("Filtrer");
    frames_until_job_done();
    EXPECT_EQ(test::view_rows_of(document), (std::vector<uint64_t>{2, 5, 9}));
    EXPECT_NE(viewer.ui.find("3 lignes filtrées"), nullptr);
}

TEST_F(SearchFilterControls, LogsFilterWithNothingSetKeepsEveryRowFromRowZero) {
    Document& document = open("app.log", THREE_LOG_LINES);
    // The flag is forced on to show that it has no effect here: row 0 must still be in the result,
    // unlike in the table view.
    document.has_header = true;  // no header row in the Logs view
    viewer.ui.click("Filtrer");
    frames_until_job_done();
    EXPECT_EQ(test::view_rows_of(document), rows_from(0, 3));
    EXPECT_NE(viewer.ui.find("3 lignes filtrées"), nullptr);
}

TEST_F(SearchFilterControls, LevelTogglesKeepTheirClickOrder) {
    Document& document = open("app.log", THREE_LOG_LINES);
    viewer.ui.click("WARN");
    viewer.ui.click("ERROR");
    // WARN is stored as 3 and ERROR as 4. A click adds a level at the end and a second click takes
    // it out, so {3, 4} becomes {4} and the filter leaves just row 2, the ERROR line.
    EXPECT_EQ(document.log_filter.levels, (std::vector<uint8_t>{3, 4}));
    viewer.ui.click("WARN");
    EXPECT_EQ(document.log_filter.levels, std::vector<uint8_t>{4});
    viewer.ui.click("Filtrer");
    frames_until_job_done();
    EXPECT_EQ(test::view_rows_of(document), std::vector<uint64_t>{2});
}

TEST_F(SearchFilterControls, DateFieldsBoundTheLogFilterOnlyWhenTheyParse) {
    const struct {
        const char* from;
        const char* to;
        // Both bounds are inclusive: a start equal to the time of row 1 keeps rows 1 and 2, and an
        // end equal to it keeps rows 0 and 1. A start later than the end keeps no row, which is an
        // empty result and not an absent filter.
        std::vector<uint64_t> rows;
    } cases[] = {
        {"2024-01-02 10:00:00 ", "", {1, 2}},  // trailing blank: still a bound
        {"", " 2024-01-02 10:00:00", {0, 1}},
        {"2024-13-02 10:00:00", "", {0, 1, 2}},  // month 13: no bound, no message
        {"2024-01-03 10:00:00", "2024-01-01 10:00:00", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.from) + "|" + c.to);
        Document& document = open("app.log", THREE_LOG_LINES);
        type_into("from", c.from);
        type_into("to", c.to);
        // The field's text is stored as typed, blanks included; surrounding blanks are ignored
        // only when it is read as a date.
        EXPECT_EQ(document.log_filter.from, c.from);
        viewer.ui.click("Filtrer");
        frames_until_job_done();
        EXPECT_EQ(test::view_rows_of(document), c.rows);
    }
}

TEST_F(SearchFilterControls, ClearWhileAFilterRunsShowsAllRowsUntilTheResultComes) {
    Document& document = open("app.log", THREE_LOG_LINES);
    FakeJob job = install_fake_job(document, ViewJobKind::Filter);
    job.sender.send(RowListEvent{RowListEvent::Progress{1, 3}});
    // Fills everything that clearing might touch, so that the checks below can tell what is reset
    // (rows, sort, filter text, levels, dates) from what is kept (chosen column, search matches,
    // running job).
    document.view_rows = test::shared_rows({1});
    document.sort = SortOrder{0, true};
    document.filter = FilterState{{}, "x", 1};
    document.log_filter = LogFilter{{4, 3}, "a", "b"};
    document.search.matches = {2};
    viewer.ui.frame();
    viewer.ui.click("Effacer filtres");
    EXPECT_EQ(document.view_rows, nullptr);
    EXPECT_FALSE(document.sort.has_value());
    EXPECT_EQ(document.filter.text, "");
    EXPECT_EQ(document.filter.column, 1u);
    EXPECT_FALSE(document.filter.status.is_idle());
    EXPECT_TRUE(document.log_filter.levels.empty());
    EXPECT_EQ(document.log_filter.from, "");
    EXPECT_EQ(document.log_filter.to, "");
    EXPECT_EQ(document.search.matches, std::vector<uint64_t>{2});
    ASSERT_TRUE(document.view_job.has_value());

    // Clearing did not stop the job, so its result still becomes the view: rows 0 and 2 replace
    // the full list.
    job.sender.send(RowListEvent{RowListEvent::Done{{0, 2}}});
    viewer.ui.frames(2);
    EXPECT_EQ(test::view_rows_of(document), (std::vector<uint64_t>{0, 2}));
    EXPECT_NE(viewer.ui.find("2 lignes filtrées"), nullptr);
}

TEST_F(SearchFilterControls, AfterASortTheIdleStatusCountsTheSortedRows) {
    Document& document = open("data.csv", TEN_ROWS);
    start_sort(document, 1);
    frames_until_job_done();
    ASSERT_TRUE(document.sort.has_value());
    // The status counts the rows of the current view whatever produced them, so a sort without any
    // filter also reads as ten filtered rows.
    EXPECT_NE(viewer.ui.find("10 lignes filtrées"), nullptr);
}

// A header click shows the sort's stages beside its bar; "✕ Annuler" stops it and leaves the
// rows and the header's arrow as they were before the click.
TEST_F(SearchFilterControls, ASortShowsItsStagesAndItsCancelPutsTheViewBack) {
    const struct {
        const char* name;
        std::optional<SortOrder> before;
        const char* clicked;  // the header clicked
        const char* sorting;  // the header while the sort runs
    } cases[] = {
        {"unsorted", std::nullopt, "name", "name ▲"},
        {"sorted ascending", SortOrder{1, true}, "name ▲", "name ▼"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Document& document = open("data.csv", TEN_ROWS);
        document.sort = c.before;
        // Kept for the comparison after the cancel. The unsorted case has no row list at all, so
        // cancelling must bring back null there and not a list of all rows.
        const SharedRows before = c.before ? test::shared_rows({3, 1, 2}) : nullptr;
        document.view_rows = before;
        viewer.ui.frames(2);
        viewer.ui.click(c.clicked);
        ASSERT_TRUE(document.view_job.has_value());
        ASSERT_EQ(document.view_job->kind, ViewJobKind::Sort);
        // The job the click started, held by the test from here on.
        auto [sender, receiver] = make_channel<RowListEvent>();
        CancelFlag cancel;
        // Only the handle is exchanged, so the rest of the job stays as the click left it.
        // install_fake_job() would build a new job and lose that. The worker the click started can
        // no longer reach the document through the old handle.
        document.view_job->handle = {std::move(receiver), cancel};

        viewer.ui.frames(2);
        EXPECT_NE(viewer.ui.find(c.sorting), nullptr);
        const ImRect stage = viewer.ui.get("lecture de la colonne").rect;
        const ImRect bar = viewer.ui.get("sort").rect;
        EXPECT_EQ(bar.GetWidth(), 100);
        // The bar must start at least one item spacing to the right of the stage text, so the two
        // cannot overlap.
        EXPECT_GE(bar.Min.x, stage.Max.x + ImGui::GetStyle().ItemSpacing.x);
        sender.send(RowListEvent{RowListEvent::Progress{10, 10}});
        // Both messages are sent before any frame runs. The later one decides what is shown:
        // sorting, with 4 of 10 done.
        sender.send(RowListEvent{RowListEvent::Progress{4, 10, true}});
        viewer.ui.frames(2);
        EXPECT_NE(viewer.ui.find("tri des lignes"), nullptr);
        EXPECT_EQ(viewer.ui.find("lecture de la colonne"), nullptr);

        viewer.ui.click("✕ Annuler");
        EXPECT_TRUE(cancel.is_cancelled());
        ASSERT_TRUE(document.view_job.has_value());  // stays until its outcome comes
        sender.send(RowListEvent{RowListEvent::Cancelled{}});
        viewer.ui.frames(2);
        EXPECT_FALSE(document.view_job.has_value());
        // The header already showed the new direction while the sort ran, so the cancel has to
        // undo it together with the rows.
        EXPECT_EQ(document.sort, c.before);
        EXPECT_EQ(document.view_rows, before);
        EXPECT_NE(viewer.ui.find(c.clicked), nullptr);
        EXPECT_EQ(viewer.ui.find(c.sorting), nullptr);
        EXPECT_EQ(viewer.ui.find("tri des lignes"), nullptr);
        EXPECT_EQ(viewer.ui.find("✕ Annuler"), nullptr);
    }
}

TEST_F(SearchFilterControls, ASearchDropsARunningFilter) {
    Document& document = open("data.csv", TEN_ROWS);
    FakeJob filter = install_fake_job(document, ViewJobKind::Filter);
    search_for("needle");
    EXPECT_FALSE(filter.cancel.is_cancelled());  // dropped, not cancelled
    // Sending fails because the new search replaced the view job and with it the receiver. A late
    // filter result therefore cannot change the view, and view_rows is still null at the end.
    EXPECT_FALSE(filter.sender.send(RowListEvent{RowListEvent::Done{{1}}}));
    frames_until_job_done();
    EXPECT_EQ(document.view_rows, nullptr);
    EXPECT_EQ(document.search.matches, (std::vector<uint64_t>{2, 5, 9}));
}

TEST_F(SearchFilterControls, SqlButtonOpensTheSqlWindow) {
    Document& document = open("data.csv", TEN_ROWS);
    viewer.ui.click("SQL…");
    EXPECT_TRUE(document.sql.open);
}

}  // namespace
}  // namespace ostrany
