/*
 * Lays out one whole frame of the window and applies what each panel reports before the next one
 * is drawn. Panels take their strips from the edges of a shared layout, and the central view gets
 * whatever is left, so the order of calls decides both the geometry and which state later panels
 * see. Tab actions move whole documents between the active slot and the list of parked tabs. Since
 * the active document can change or vanish along the way, each step tests it afresh.
 */
#include "app/frame_layout.h"

#include <imgui.h>
#include <imgui_internal.h>

#include "app/chrome/banners.h"
#include "app/chrome/shortcuts.h"
#include "app/chrome/status_bar.h"
#include "app/chrome/toolbar.h"
#include "app/chrome/welcome.h"
#include "app/state/sample_file.h"
#include "app/toolkit/glyph_fallback.h"
#include "app/toolkit/overloaded.h"
#include "app/toolkit/panels.h"
#include "app/toolkit/widgets.h"
#include "app/views/log_view.h"
#include "app/views/table_view.h"
#include "app/windows/goto_line_window.h"
#include "app/windows/reinterpret_window.h"
#include "app/windows/sql_window.h"
#include "app/windows/stats_panel.h"
#include "app/windows/value_viewer_window.h"

namespace ostrany {

namespace {

constexpr const char* CLOSE_TAB_HINT = "Fermer cet onglet";

// Removing a tab shifts the later ones down by one, so an index is good for one action only. An
// index past the end gives nullopt and leaves the list alone.
std::optional<Document> take_tab(ViewerApp& app, size_t index) {
    if (index >= app.tabs.size())
        return std::nullopt;
    Document document = std::move(app.tabs[index]);
    app.tabs.erase(app.tabs.begin() + static_cast<std::ptrdiff_t>(index));
    return document;
}

void central_view(ViewerApp& app) {
    if (!app.document) {
        const WelcomeClicks clicks = welcome_screen(*app.gui);
        if (clicks.open_clicked)
            open_file_from_dialog(app);
        if (clicks.sample_clicked)
            open_sample_file(app);
        return;  // a scroll request waits for the grid
    }
    if (app.document->view_mode == ViewMode::Logs) {
        log_view(app);
        return;
    }
    table_view(app);
}

}  // namespace

// The bar is drawn from constant state and only reports the request. Changing the tabs here would
// disturb the loop that walks them.
std::optional<TabAction> tab_bar_contents(const ViewerApp& app) {
    std::optional<TabAction> action;
    ImGui::AlignTextToFramePadding();
    bool first = true;
    // Puts each item on the row of the previous one. The first is tracked with a flag because the
    // active tab, which otherwise starts the row, may be absent.
    const auto next_item = [&] {
        if (!first)
            ImGui::SameLine();
        first = false;
    };
    if (app.document) {
        // Every tab has the same "✕" label, so each needs its own identifier scope: a word for the
        // active one, the position for the others.
        ImGui::PushID("active");
        next_item();
        const std::string label = file_label(app.document->path);
        want_glyphs(*app.gui, ImGui::GetFont(), label);
        text_selectable(label, true);
        ImGui::SameLine();
        if (ImGui::SmallButton("✕"))
            action = TabAction{TabAction::CloseActive{}};
        hover_text(CLOSE_TAB_HINT);
        ImGui::PopID();
    }
    for (size_t i = 0; i < app.tabs.size(); ++i) {
        ImGui::PushID(static_cast<int>(i));
        next_item();
        const std::string label = file_label(app.tabs[i].path);
        want_glyphs(*app.gui, ImGui::GetFont(), label);
        if (text_selectable(label, false))
            action = TabAction{TabAction::Switch{i}};
        ImGui::SameLine();
        if (ImGui::SmallButton("✕"))
            action = TabAction{TabAction::Close{i}};
        hover_text(CLOSE_TAB_HINT);
        ImGui::PopID();
    }
    next_item();
    if (ImGui::Button("+ (⌘T)"))
        action = TabAction{TabAction::NewTab{}};
    hover_text("Nouvel onglet");
    return action;
}

void apply_tab_action(ViewerApp& app, const TabAction& action) {
    std::visit(Overloaded{
                   [&](const TabAction::Switch& to) {
                       // Checked before parking, because a bad index would otherwise leave the
                       // window without an active document.
                       if (to.index >= app.tabs.size())
                           return;
                       // The index is used after parking, so parking must not shift the tabs that
                       // are already listed.
                       park_active_document(app);
                       app.document = take_tab(app, to.index);
                   },
                   [&](const TabAction::CloseActive&) {
                       // A moved-from optional still holds a value, hence the explicit reset. The
                       // live tail is stopped while its document exists, and the document is
                       // destroyed before the next one takes its place. With A active and B, C
                       // parked, closing A makes B active and leaves C; with no tabs parked, the
                       // welcome screen follows.
                       std::optional<Document> closed = std::move(app.document);
                       app.document.reset();
                       if (closed)
                           stop_live_tail(*closed);
                       closed.reset();
                       if (!app.tabs.empty())
                           app.document = take_tab(app, 0);
                   },
                   [&](const TabAction::Close& tab) {
                       // The active document is untouched. The closed one lives until the end of
                       // this if, long enough to stop its live tail.
                       if (auto closed = take_tab(app, tab.index))
                           stop_live_tail(*closed);
                   },
                   [&](const TabAction::NewTab&) { open_in_new_tab(app); },
               },
               action.value);
}

void update_ui(ViewerApp& app) {
    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    PanelLayout layout(ImRect(viewport->Pos, viewport->Pos + viewport->Size));

    // The bar also shows when only parked tabs exist, so that they can still be reached. Its
    // action runs once the panel is finished, and the toolbar below then shows the new active
    // document.
    if (app.document || !app.tabs.empty()) {
        std::optional<TabAction> action;
        layout.top_panel("tab_bar", [&] { action = tab_bar_contents(app); });
        if (action)
            apply_tab_action(app, *action);
    }
    layout.top_panel("toolbar", [&] { toolbar_contents(app); });
    // Tested after the toolbar, which may just have replaced the document.
    if (app.document && app.document->change_banner) {
        std::optional<ChangeBannerAction> action;
        layout.top_panel("external_file_change_banner",
                         [&] { action = change_banner_contents(app); });
        if (action)
            apply_change_banner_action(app, std::move(*action));
    }
    if (app.show_onboarding) {
        bool acknowledged = false;
        layout.top_panel("onboarding_banner", [&] { acknowledged = onboarding_banner_contents(); });
        if (acknowledged)
            acknowledge_onboarding(app);
    }
    layout.bottom_panel("status_bar", [&] { status_bar_contents(app); });
    // The remaining area is asked for again at each call because it shrinks as panels are added.
    // The statistics panel gets the layout itself, so the windows after it and the central view
    // receive the area it leaves.
    show_goto_line_window(app, layout.remaining());
    show_reinterpret_window(app, layout.remaining());
    show_stats_panel(app, layout);
    show_sql_window(app, layout.remaining());
    show_value_viewer(app, layout.remaining());
    layout.central_panel([&] { central_view(app); });
    // Reads the same frame's input a second time; only the copy flag is used here.
    apply_shortcuts_after_layout(app, read_shortcuts());
}

}  // namespace ostrany
