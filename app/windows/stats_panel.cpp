#include "app/windows/stats_panel.h"

#include <fmt/format.h>
#include <imgui.h>

#include <array>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <vector>

#include "app/state/columns.h"
#include "app/toolkit/cell_text.h"
#include "app/toolkit/glyph_fallback.h"
#include "app/toolkit/widgets.h"

namespace ostrany {

namespace {

constexpr float PANEL_WIDTH = 240;
constexpr float PANEL_MIN_WIDTH = 96;
constexpr float BAR_WIDTH = 80;
constexpr float BAR_HEIGHT = 14;
constexpr ImU32 BAR_COLOR = IM_COL32(0x5A, 0x96, 0xDC, 0xFF);
constexpr float BAR_ROUNDING = 2;

// Three decimals; NaN written as the min and max write it.
std::string mean_text(double mean) {
    return std::isnan(mean) ? "NaN" : fmt::format("{:.3f}", mean);
}

void stats_result(const ColumnStats& stats) {
    label(fmt::format("{} lignes analysées", stats.count));
    label(
        fmt::format("{} valeurs distinctes{}", stats.distinct, stats.capped ? " (au moins)" : ""));
    if (stats.numeric) {
        ImGui::Separator();
        label(fmt::format("min : {}", plain_number_text(stats.min)));
        label(fmt::format("max : {}", plain_number_text(stats.max)));
        label(fmt::format("moyenne : {}", mean_text(stats.mean)));
    }
    ImGui::Separator();
    label("Valeurs les plus fréquentes :");
    const uint64_t largest =
        stats.top_values.empty() ? 1 : std::max<uint64_t>(stats.top_values.front().second, 1);
    ImGui::PushTextWrapPos(-1.0f);  // one line per value, however long
    for (size_t i = 0; i < stats.top_values.size(); ++i) {
        ImGui::PushID(static_cast<int>(i));
        frequent_value_row(stats.top_values[i].first, stats.top_values[i].second, largest);
        ImGui::PopID();
    }
    ImGui::PopTextWrapPos();
}

// The column name and the frequent values, as far as the panel can show them.
void want_stats_glyphs(const GuiContext& gui, std::string_view column_name,
                       const StatsPanel& panel) {
    const ImFont* font = ImGui::GetFont();
    want_glyphs(gui, font, utf8_prefix(column_name, SHOWN_TEXT_MAX_BYTES));
    if (!panel.result || panel.job)
        return;
    for (const auto& [value, count] : panel.result->top_values)
        want_glyphs(gui, font, utf8_prefix(value, SHOWN_TEXT_MAX_BYTES));
}

}  // namespace

bool stats_panel_header(std::string_view column_name) {
    strong_label(fmt::format("Statistiques : {}", column_name));
    ImGui::SameLine();
    return ImGui::SmallButton("✕");
}

StatsPanelClicks stats_panel_contents(std::string_view column_name, const StatsPanel& panel) {
    StatsPanelClicks clicks;
    clicks.close = stats_panel_header(column_name);
    ImGui::Separator();
    // Lines wrap at the panel's edge rather than lose their end.
    ImGui::PushTextWrapPos(0.0f);
    if (panel.job) {
        spinner(ImGui::GetFrameHeight());
        label("Calcul en cours…");
        clicks.cancel = ImGui::SmallButton("✕ Annuler");
    } else if (panel.result) {
        stats_result(*panel.result);
    } else {
        label("(aucun résultat)");
    }
    ImGui::PopTextWrapPos();
    return clicks;
}

void frequent_value_row(std::string_view value, uint64_t count, uint64_t largest) {
    const ImVec2 pos = ImGui::GetCursorScreenPos();
    ImGui::Dummy(ImVec2(BAR_WIDTH, BAR_HEIGHT));  // hovering only
    const float fraction = static_cast<float>(count) / static_cast<float>(largest);
    ImGui::GetWindowDrawList()->AddRectFilled(
        pos, ImVec2(pos.x + BAR_WIDTH * fraction, pos.y + BAR_HEIGHT), BAR_COLOR, BAR_ROUNDING);
    ImGui::SameLine();
    // Only what a label can show of the value: a huge one would be laid out whole every frame.
    std::string shown;
    cell_display(value, shown);
    label(fmt::format("{} ({})", shown, count));
}

std::string plain_number_text(double value) {
    if (std::isnan(value))
        return "NaN";
    // Fixed notation without a precision is the shortest text that reads back the same; the
    // longest are those of the largest doubles (309 digits) and of 2^-1074 (326 characters).
    std::array<char, 400> buffer{};
    const auto written = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value,
                                       std::chars_format::fixed);
    return std::string(buffer.data(), written.ptr);
}

void show_stats_panel(ViewerApp& app, PanelLayout& layout) {
    if (!app.document || !app.document->stats_panel)
        return;
    Document& document = *app.document;
    StatsPanel& panel = *document.stats_panel;
    const std::vector<std::string> names = column_names(document);
    const std::string_view name =
        panel.column < names.size() ? std::string_view(names[panel.column]) : "";
    StatsPanelClicks clicks;
    layout.right_panel("stats_panel", PANEL_WIDTH, PANEL_MIN_WIDTH, FLT_MAX, [&] {
        want_stats_glyphs(*app.gui, name, panel);
        clicks = stats_panel_contents(name, panel);
    });
    if (clicks.cancel && panel.job)
        panel.job->cancel.cancel();
    if (clicks.close)
        document.stats_panel.reset();  // a running job goes on unobserved
}

}  // namespace ostrany
