#include "app/windows/sql_window.h"

#include <fmt/format.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <misc/cpp/imgui_stdlib.h>

#include <algorithm>
#include <cfloat>
#include <vector>

#include "app/state/job_poll.h"
#include "app/toolkit/cell_text.h"
#include "app/toolkit/data_grid.h"
#include "app/toolkit/glyph_fallback.h"
#include "app/toolkit/panels.h"
#include "app/toolkit/widgets.h"

namespace ostrany {

namespace {

constexpr const char* EXPLANATION =
    "La table s'appelle \"data\". Exemple : select pays, count(*) as n from data group by pays "
    "order by n desc";
constexpr float RESULT_MAX_HEIGHT = 280;
constexpr GridOptions RESULT_GRID{18, 16, true};
constexpr ImU32 ERROR_COLOR = IM_COL32(255, 0, 0, 255);

// The editor is as high as its lines, and three lines when it holds fewer.
float editor_height(const std::string& text) {
    const auto lines = static_cast<float>(std::count(text.begin(), text.end(), '\n') + 1);
    return std::max(3.0f, lines) * ImGui::GetTextLineHeight() +
           ImGui::GetStyle().FramePadding.y * 2.0f;
}

void result_header_cell(const GuiContext& gui, DataGrid& grid, size_t column,
                        const std::string& name) {
    if (!grid.header_cell(column))
        return;
    want_glyphs(gui, ImGui::GetFont(), utf8_prefix(name, SHOWN_TEXT_MAX_BYTES));
    const ImRect cell = grid.content_rect();
    const ImVec2 pos(cell.Min.x, centred_text_y(grid.cell_rect()));
    const char* end = name.data() + name.size();
    ImGui::RenderText(pos, name.data(), end, false);  // strong: drawn twice, one point apart
    ImGui::RenderText(pos + ImVec2(1, 0), name.data(), end, false);
    const ImVec2 size = ImGui::CalcTextSize(name.data(), end) + ImVec2(1, 0);
    grid.fit_content(size.x);
    if (const ImGuiID id = grid.add_item(ImRect(pos, pos + size)))
        describe_item(id, name);
}

// A value is drawn as the table view draws a field: its first line, a few KiB at most, cut
// with an ellipsis at its column's edge, so that a huge value costs what a short one does.
void result_cell(const GuiContext& gui, DataGrid& grid, size_t column, const std::string& field,
                 std::string& shown) {
    if (!grid.cell(column))
        return;
    cell_display(field, shown);
    want_glyphs(gui, ImGui::GetFont(), shown);
    const CellTextPlace place = draw_cell_text(grid.content_rect(), shown, false);
    grid.fit_content(place.size.x);
    if (const ImGuiID id = grid.add_item(place.rect))
        describe_item(id, field);
}

void result_view(const GuiContext& gui, const SqlResult& result, uint64_t result_number) {
    const size_t shown = result.rows.size();
    label(result.truncated ? fmt::format("Résultat tronqué à {} lignes.", shown)
                           : fmt::format("{} lignes.", shown));
    // Room for every row and a horizontal scrollbar, up to the limit, and no more than the
    // window has left below the summary unless that is less than a few rows (the window then
    // scrolls to them).
    const float bar = ImGui::GetStyle().ScrollbarSize;
    const float needed =
        RESULT_GRID.header_height + RESULT_GRID.row_height * static_cast<float>(shown) + bar;
    const float least = RESULT_GRID.header_height + RESULT_GRID.row_height * 3 + bar;
    const float room = std::max(ImGui::GetContentRegionAvail().y, least);
    const float height = std::min({RESULT_MAX_HEIGHT, needed, room});
    if (ImGui::BeginChild("sql_result", ImVec2(0, height), false,
                          ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse))
        sql_result_grid(gui, result, result_number);
    ImGui::EndChild();
    if (!result.note.empty())
        label(result.note);
}

}  // namespace

SqlWindowClicks sql_window(const GuiContext& gui, std::string& text, bool running,
                           const std::optional<SqlOutcome>& result, uint64_t result_number) {
    SqlWindowClicks clicks;
    ImGui::PushTextWrapPos(0.0f);
    label(EXPLANATION);
    ImGui::PopTextWrapPos();
    ImGui::PushFont(gui.fonts.mono);
    ImGui::InputTextMultiline("##sql_text", &text, ImVec2(-FLT_MIN, editor_height(text)));
    ImGui::PopFont();
    clicks.run = ImGui::Button("Exécuter (résultats limités à 5000 lignes)");
    ImGui::Separator();
    if (running) {
        spinner(ImGui::GetFrameHeight());
        label("Exécution…");
        clicks.cancel = ImGui::SmallButton("✕ Annuler");
    } else if (result && !result->has_value()) {
        ImGui::PushStyleColor(ImGuiCol_Text, ERROR_COLOR);
        ImGui::PushTextWrapPos(0.0f);
        label(result->error());
        ImGui::PopTextWrapPos();
        ImGui::PopStyleColor();
    } else if (result) {
        result_view(gui, **result, result_number);
    }
    return clicks;
}

void sql_result_grid(const GuiContext& gui, const SqlResult& result, uint64_t result_number) {
    // No column wider than the pane beside its vertical scrollbar, less the least width of a
    // column: the next column's start stays in view.
    constexpr float least = 80;
    const float pane = ImGui::GetContentRegionAvail().x - ImGui::GetStyle().ScrollbarSize;
    const GridColumn column{100, least, std::max(least, pane - least), true, ColumnFit::Once};
    ImGui::PushID(static_cast<int>(result_number));
    DataGrid grid("sql_grid", GridColumns({&column, 1}, result.columns.size()), result.rows.size(),
                  RESULT_GRID, std::nullopt);
    const auto [first_column, end_column] = grid.columns_in_view();
    for (size_t k = first_column; k < end_column; ++k)
        result_header_cell(gui, grid, k, result.columns[k]);
    ImGui::PushFont(gui.fonts.mono);
    std::string shown;
    for (uint64_t i = grid.first_row(); i < grid.end_row(); ++i) {
        grid.row(i, false);
        // Fields past the last column are not shown; missing ones leave their cells empty.
        const auto& row = result.rows[static_cast<size_t>(i)];
        const size_t fields = std::min(row.size(), end_column);
        for (size_t k = first_column; k < fields; ++k)
            result_cell(gui, grid, k, row[k], shown);
    }
    ImGui::PopFont();
    if (grid.end())
        gui.platform->request_repaint();  // the columns' new widths
    ImGui::PopID();
}

void show_sql_window(ViewerApp& app, const ImRect& area) {
    if (!app.document || !app.document->sql.open)
        return;
    Document& document = *app.document;
    SqlWindowState& sql = document.sql;
    bool open = sql.open;
    SqlWindowClicks clicks;
    // Escape reverts the editor it leaves; when it closes the window, the text typed stays.
    const bool escape = ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape), false);
    std::string typed = escape ? sql.text : std::string();
    keep_next_window_in("Requête SQL", area);
    floating_window(*app.gui, "Requête SQL", &open, ImVec2(560, 420), [&] {
        // Each tab's editor and grid keep their own state.
        ImGui::PushID(document.path.c_str());
        clicks = sql_window(*app.gui, sql.text, sql.job.has_value(), sql.result, sql.outcomes);
        ImGui::PopID();
    });
    if (escape && !open)
        sql.text = std::move(typed);
    sql.open = open;
    if (clicks.run)
        run_sql_query(document);
    if (clicks.cancel && sql.job)
        sql.job->cancel.cancel();
}

void run_sql_query(Document& document) {
    CancelFlag cancel;
    Receiver<SqlOutcome> receiver =
        spawn_sql(document.path, document.separator, document.has_header, document.latin1,
                  document.sql.text, cancel);
    document.sql.job = JobHandle<SqlOutcome>{std::move(receiver), std::move(cancel)};
    document.sql.result.reset();
}

bool poll_sql(Document& document) {
    SqlWindowState& sql = document.sql;
    if (!sql.job)
        return false;
    const PollResult result = drain_messages(sql.job->receiver, [&](SqlOutcome& outcome) {
        sql.result = std::move(outcome);
        ++sql.outcomes;
        return true;
    });
    if (result == PollResult::Pending)
        return true;
    sql.job.reset();  // an outcome, or the job ended without one: no result
    return false;
}

}  // namespace ostrany
