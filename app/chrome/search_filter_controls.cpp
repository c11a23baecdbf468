#include "app/chrome/search_filter_controls.h"

#include <fmt/format.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <misc/cpp/imgui_stdlib.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "app/chrome/export_controls.h"
#include "app/chrome/live_tail.h"
#include "app/state/column_stats.h"
#include "app/state/columns.h"
#include "app/state/view_jobs.h"
#include "app/toolkit/widgets.h"

namespace ostrany {

namespace {

constexpr float PROGRESS_WIDTH = 100.0f;
// ImGui's own default (most of the window's width) would leave no room for the rest of the row.
constexpr float FIELD_WIDTH = 130.0f;
constexpr float COMBO_WIDTH = 110.0f;
constexpr float DATE_FIELD_WIDTH = 140.0f;
constexpr const char* DATE_HINT = "AAAA-MM-JJ HH:MM:SS";
constexpr const char* DATE_EXAMPLE = "0000-00-00 00:00:00";
constexpr const char* CANCEL = "✕ Annuler";
// The two stages of a sort: its column read into keys, then its rows put in order.
constexpr const char* SORT_READING = "lecture de la colonne";
constexpr const char* SORT_SORTING = "tri des lignes";

struct LevelToggle {
    const char* label;
    uint8_t code;
};
constexpr LevelToggle LEVEL_TOGGLES[] = {
    {"ERROR", 4}, {"WARN", 3}, {"INFO", 2}, {"DEBUG", 1}, {"TRACE", 0}};

// Items placed one after the other, wrapping like the toolbar's first row: an item that does
// not fit starts a new line, and so does a group whose first items do not fit beside its
// separator. Widths given include what must stay on the same line as the item.
class RowLine {
  public:
    void item(float width) {
        if (!empty_ && !placed_)
            same_line_or_wrap(width);
        empty_ = false;
        placed_ = false;
    }
    void group(float width) {
        if (empty_) {
            ImGui::SeparatorEx(ImGuiSeparatorFlags_Vertical);
            empty_ = false;
            return;
        }
        next_group(width);
        placed_ = true;
    }

    // A place `width` wide for what `draw` shows on one line, often nothing: a job's status.
    // What follows stays where it is while jobs start and end, and the row wraps the same.
    template <class Draw>
    void slot(float width, Draw&& draw) {
        item(width);
        const ImVec2 start = ImGui::GetCursorPos();
        draw();
        ImGui::SetCursorPos(start);
        ImGui::ItemSize(ImVec2(width, ImGui::GetFrameHeight()), ImGui::GetStyle().FramePadding.y);
    }

  private:
    bool empty_ = true;
    bool placed_ = false;  // by the group: the next item goes where the cursor is
};

float text_width(std::string_view text) {
    return ImGui::CalcTextSize(text.data(), text.data() + text.size()).x;
}

// 140 points, or what the font needs to show the hint or a date and time in full: the frame's
// padding on both sides and the cursor after the text.
float date_field_width() {
    const float text = std::max(text_width(DATE_HINT), text_width(DATE_EXAMPLE));
    return std::max(DATE_FIELD_WIDTH, text + ImGui::GetStyle().FramePadding.x * 2.0f + 1.0f);
}

// The width of `first` and of what follows it on its line, `rest` wide.
float with_next(float first, float rest) {
    return first + ImGui::GetStyle().ItemSpacing.x + rest;
}

// Clicks recorded while the filter part is laid out, carried out after it.
struct FilterClicks {
    bool filter = false;
    bool clear = false;
    bool cancel = false;
    bool live_tail = false;
    bool statistics = false;
    bool sql = false;
};

// Fields are named for the headless tests by their identifier without the "##".
void text_field(const char* id, std::string& text, float width, const char* hint = nullptr) {
    ImGui::SetNextItemWidth(width);
    if (hint)
        ImGui::InputTextWithHint(id, hint, &text);
    else
        ImGui::InputText(id, &text);
    describe_item(ImGui::GetItemID(), id + 2);
}

// A button as wide as its text, framed and highlighted while selected.
bool toggle_button(const char* text, bool selected) {
    const bool clicked = ImGui::Selectable(text, selected, 0, ImGui::CalcTextSize(text));
    if (selected) {
        ImGui::GetWindowDrawList()->AddRect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax(),
                                            ImGui::GetColorU32(ImGuiCol_Border));
    }
    return clicked;
}

// A bar without text and "✕ Annuler"; true when the button was clicked. `id` tells the
// search's apart from the filter's.
bool running_status(const char* id, const JobProgress::Running& running) {
    ImGui::PushID(id);
    const double fraction = static_cast<double>(running.done) /
                            static_cast<double>(std::max<uint64_t>(running.total, 1));
    ImGui::ProgressBar(static_cast<float>(std::min(fraction, 1.0)), ImVec2(PROGRESS_WIDTH, 0), "");
    describe_item(ImGui::GetID("progress"), id);
    ImGui::SameLine();
    const bool cancel = ImGui::SmallButton(CANCEL);
    ImGui::PopID();
    return cancel;
}

// The width of a job's status slot: the bar and "✕ Annuler" while it runs, or `shown` after.
float status_width(float shown) {
    return std::max(with_next(PROGRESS_WIDTH, button_width(CANCEL)), shown);
}

float sort_stage_width() {
    return std::max(text_width(SORT_READING), text_width(SORT_SORTING));
}

// A running sort's stage, then its bar and "✕ Annuler" (true when clicked). The stage has the
// place of the wider of its two texts, so that the bar and the button stay where they are.
bool sort_status(const RowListEvent::Progress& progress) {
    const float start = ImGui::GetCursorPosX();
    label(progress.sorting ? SORT_SORTING : SORT_READING);
    ImGui::SameLine(start + sort_stage_width(), ImGui::GetStyle().ItemSpacing.x);
    return running_status("sort", JobProgress::Running{progress.done, progress.total});
}

struct SearchClicks {
    bool start = false;
    bool cancel = false;
};

SearchClicks search_part(ViewerApp& app, RowLine& line, bool ready) {
    SearchState& search = app.document->search;
    SearchClicks clicks;
    line.item(with_next(text_width("🔍"), FIELD_WIDTH));
    ImGui::AlignTextToFramePadding();
    label("🔍");
    line.item(FIELD_WIDTH);
    if (app.focus_search && ready)
        ImGui::SetKeyboardFocusHere();
    ImGui::BeginDisabled(!ready);
    text_field("##ostrany_search_field", search.query, FIELD_WIDTH);
    ImGui::EndDisabled();
    // Enter takes the focus from the field; leaving it any other way starts nothing.
    clicks.start = ImGui::IsItemDeactivated() && enter_pressed() && ready;

    constexpr const char* NO_MATCH = "aucune correspondance";
    const std::string counter =
        search.matches.empty()
            ? std::string()
            : fmt::format("{}/{} (⌘G / ⇧⌘G)", search.current + 1, search.matches.size());
    line.slot(status_width(std::max(text_width(NO_MATCH), text_width(counter))), [&] {
        if (const auto* running = std::get_if<JobProgress::Running>(&search.status.value)) {
            clicks.cancel = running_status("search", *running);
        } else if (!counter.empty()) {
            label(counter);
        } else if (!search.query.empty()) {
            label(NO_MATCH);
        }
    });
    return clicks;
}

// The frame of the combo, drawn by ImGui, gets its text from here: ImGui would cut a column
// name at "##".
void column_combo(Document& document) {
    const std::vector<std::string>& names = column_names(document);
    const std::string_view selected =
        document.filter.column < names.size()
            ? utf8_prefix(names[document.filter.column], SHOWN_TEXT_MAX_BYTES)
            : std::string_view();
    ImDrawList* draw_list = ImGui::GetWindowDrawList();
    const ImVec2 min = ImGui::GetCursorScreenPos();
    const ImGuiStyle& style = ImGui::GetStyle();
    const ImRect text_area(
        min + style.FramePadding,
        min + ImVec2(COMBO_WIDTH - ImGui::GetFrameHeight() - style.FramePadding.x,
                     ImGui::GetFrameHeight()));
    ImGui::SetNextItemWidth(COMBO_WIDTH);
    if (ImGui::BeginCombo("##filter_column", "")) {
        for (size_t i = 0; i < names.size(); ++i) {
            ImGui::PushID(static_cast<int>(i));
            if (text_selectable(utf8_prefix(names[i], SHOWN_TEXT_MAX_BYTES),
                                i == document.filter.column))
                document.filter.column = i;
            ImGui::PopID();
        }
        ImGui::EndCombo();
    }
    describe_item(ImGui::GetID("##filter_column"), "filter_column");
    if (selected.empty())
        return;
    const ImVec4 clip(text_area.Min.x, text_area.Min.y, text_area.Max.x, text_area.Max.y);
    draw_list->AddText(nullptr, 0.0f, text_area.Min, ImGui::GetColorU32(ImGuiCol_Text),
                       selected.data(), selected.data() + selected.size(), 0.0f, &clip);
}

// The filter's status, or a running sort's, which also gives the view its rows.
void filter_buttons(const Document& document, RowLine& line, FilterClicks& clicks) {
    const std::string count = document.view_rows
                                  ? fmt::format("{} lignes filtrées", document.view_rows->size())
                                  : std::string();
    const float status =
        std::max(status_width(text_width(count)), with_next(sort_stage_width(), status_width(0)));
    // The buttons stay on the line of their status: a line never starts with its blank place.
    line.item(
        with_next(button_width("Filtrer"), with_next(button_width("Effacer filtres"), status)));
    clicks.filter = ImGui::Button("Filtrer");
    line.item(button_width("Effacer filtres"));
    clicks.clear = ImGui::Button("Effacer filtres");
    const ViewJob* sort = document.view_job && document.view_job->kind == ViewJobKind::Sort
                              ? &*document.view_job
                              : nullptr;
    line.slot(status, [&] {
        if (sort)
            clicks.cancel = sort_status(sort->sort_progress);
        else if (const auto* running =
                     std::get_if<JobProgress::Running>(&document.filter.status.value))
            clicks.cancel = running_status("filter", *running);
        else if (!count.empty())
            label(count);
    });
}

void table_filter_part(Document& document, RowLine& line, FilterClicks& clicks) {
    const float text_filter = with_next(text_width("contient"), FIELD_WIDTH);
    // The column alone may end a line: the search status's place leaves less room in the
    // narrowest windows, where one line less leaves the view its room.
    line.group(COMBO_WIDTH);
    line.item(COMBO_WIDTH);
    column_combo(document);
    line.item(text_filter);
    label("contient");
    line.item(FIELD_WIDTH);
    text_field("##filter_text", document.filter.text, FIELD_WIDTH);
    filter_buttons(document, line, clicks);
    line.group(with_next(button_width("Statistiques…"), button_width("SQL…")));
    line.item(button_width("Statistiques…"));
    clicks.statistics = ImGui::Button("Statistiques…");
    hover_text("Min/max/moyenne, valeurs distinctes et histogramme pour la colonne sélectionnée");
    line.item(button_width("SQL…"));
    clicks.sql = ImGui::Button("SQL…");
    hover_text("Requêter le fichier avec SQL (table \"data\")");
}

void toggle_level(std::vector<uint8_t>& levels, uint8_t code) {
    const auto found = std::find(levels.begin(), levels.end(), code);
    if (found != levels.end())
        levels.erase(found);
    else
        levels.push_back(code);
}

void logs_filter_part(Document& document, RowLine& line, FilterClicks& clicks) {
    const bool tail_on = document.tail_job.has_value();
    LogFilter& filter = document.log_filter;
    float toggles = -ImGui::GetStyle().ItemSpacing.x;
    for (const LevelToggle& toggle : LEVEL_TOGGLES)
        toggles = with_next(toggles, text_width(toggle.label));
    line.group(toggles);
    for (const LevelToggle& toggle : LEVEL_TOGGLES) {
        line.item(text_width(toggle.label));
        const bool on = std::ranges::find(filter.levels, toggle.code) != filter.levels.end();
        if (toggle_button(toggle.label, on))
            toggle_level(filter.levels, toggle.code);
    }
    const float date_width = date_field_width();
    line.item(with_next(text_width("de"), date_width));
    label("de");
    line.item(date_width);
    text_field("##from", filter.from, date_width, DATE_HINT);
    line.item(with_next(text_width("à"), date_width));
    label("à");
    line.item(date_width);
    text_field("##to", filter.to, date_width, DATE_HINT);
    filter_buttons(document, line, clicks);
    const ImGuiStyle& style = ImGui::GetStyle();
    const float follow_box = ImGui::GetFrameHeight() + style.ItemInnerSpacing.x +
                             text_width("Suivre les nouvelles lignes");
    line.group(with_next(text_width("⏺ Live tail"), follow_box));
    line.item(text_width("⏺ Live tail"));
    clicks.live_tail = toggle_button("⏺ Live tail", tail_on);
    hover_text("Suivre ce fichier de log en temps réel pendant qu'il grossit");
    line.slot(follow_box, [&] {
        if (tail_on)
            ImGui::Checkbox("Suivre les nouvelles lignes", &document.follow_tail);
    });
}

void run_filter_clicks(ViewerApp& app, const FilterClicks& clicks) {
    if (clicks.filter) {
        if (app.document->view_mode == ViewMode::Logs)
            start_log_filter(app);
        else
            start_filter(app);
    } else if (clicks.clear) {
        clear_filters(app);
    }
    if (clicks.cancel)
        cancel_view_job(app);
    if (clicks.live_tail)
        toggle_live_tail(app);
    if (clicks.statistics)
        start_column_stats(app, app.document->filter.column);
    if (clicks.sql)
        app.document->sql.open = true;
}

void export_part(ViewerApp& app, RowLine& line, bool ready) {
    line.group(button_width("Exporter (⌘E)"));
    line.item(button_width("Exporter (⌘E)"));
    ImGui::BeginDisabled(!ready);
    const bool start = ImGui::Button("Exporter (⌘E)");
    ImGui::EndDisabled();
    hover_text("Exporter la vue actuelle (filtrée/triée) en CSV");
    bool cancel = false;
    if (app.document) {
        const Document& document = *app.document;
        const float shown = document.status_message ? text_width(*document.status_message) : 0.0f;
        if (document.export_job) {
            // A place as wide as the widest text of this export: "✕ Annuler" stays put.
            const float widest = std::max(
                {shown, text_width(export_start_text(document.export_long_start)),
                 text_width(export_progress_text(document.export_rows, document.export_rows))});
            line.slot(with_next(widest, button_width(CANCEL)), [&] {
                const float left = ImGui::GetCursorPosX();
                if (document.status_message) {
                    label(*document.status_message);
                    ImGui::SameLine(left + widest, ImGui::GetStyle().ItemSpacing.x);
                } else {
                    ImGui::SetCursorPosX(with_next(left + widest, 0));
                }
                ImGui::PushID("export");
                cancel = ImGui::SmallButton(CANCEL);
                ImGui::PopID();
            });
        } else if (document.status_message) {
            line.item(shown);
            label(*document.status_message);
        }
    }
    if (start)
        start_export(app);
    if (cancel)
        cancel_export(app);
}

}  // namespace

void search_filter_controls(ViewerApp& app) {
    RowLine line;
    if (!app.document) {
        app.focus_search = false;
        line.group(0);
        export_part(app, line, false);
        return;
    }
    const bool ready = std::holds_alternative<IndexState::Ready>(app.document->index.value);

    const SearchClicks search = search_part(app, line, ready);
    app.focus_search = false;
    if (search.start)
        start_search(app);
    if (search.cancel)
        cancel_view_job(app);

    if (std::holds_alternative<IndexState::Indexing>(app.document->index.value)) {
        constexpr const char* NOTICE =
            "(recherche/filtre disponibles une fois l'indexation terminée)";
        line.group(text_width(NOTICE));
        line.item(text_width(NOTICE));
        label(NOTICE);
    } else if (ready) {
        FilterClicks clicks;
        if (app.document->view_mode == ViewMode::Table)
            table_filter_part(*app.document, line, clicks);
        else
            logs_filter_part(*app.document, line, clicks);
        run_filter_clicks(app, clicks);
    }
    export_part(app, line, ready);
}

}  // namespace ostrany
