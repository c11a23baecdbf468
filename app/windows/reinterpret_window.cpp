/*
 * Lets the user choose another separator and say whether the first line is a header, then applies
 * both to the open document. The widgets edit only the copy in app.reinterpret; the document
 * changes when apply_reinterpret runs. That step indexes the file again if the separator differs,
 * and resets the view in either case.
 */
#include "app/windows/reinterpret_window.h"

#include <imgui.h>

#include <utility>

#include "app/state/view_jobs.h"
#include "app/toolkit/panels.h"
#include "app/toolkit/widgets.h"

namespace ostrany {

namespace {

constexpr std::pair<const char*, uint8_t> SEPARATORS[] = {
    {",", 0x2C}, {";", 0x3B}, {"tab", 0x09}, {"|", 0x7C}};

}  // namespace

void separator_choices(uint8_t& separator) {
    bool first = true;
    for (const auto& [text, byte] : SEPARATORS) {
        if (!first)
            ImGui::SameLine();
        first = false;
        // A separator outside the list leaves every button unselected and stays as it is until one
        // is clicked.
        if (ImGui::RadioButton(text, separator == byte))
            separator = byte;
    }
}

ReinterpretClicks reinterpret_buttons() {
    ReinterpretClicks clicks;
    clicks.apply = ImGui::Button("Appliquer");
    ImGui::SameLine();
    clicks.cancel = ImGui::Button("Annuler");
    return clicks;
}

ReinterpretClicks reinterpret_window(uint8_t& separator, bool& has_header) {
    label("Séparateur :");
    separator_choices(separator);
    ImGui::Checkbox("La première ligne est un en-tête", &has_header);
    return reinterpret_buttons();
}

void apply_reinterpret(ViewerApp& app) {
    Document& document = *app.document;
    if (app.reinterpret.separator != document.separator) {
        // Row boundaries depend on the separator, so the rows are read again; the running
        // search, filter or sort would bring row numbers of the old rows.
        reindex_document(document, app.reinterpret.separator);
        document.view_job.reset();
    }
    document.has_header = app.reinterpret.has_header;
    // From here on everything also runs when only the header choice changed. Without a view list
    // the table falls back to file order, starting at row 1 or 0 as the new flag says.
    release_rows(std::move(document.view_rows));
    document.sort.reset();
    document.filter.text.clear();
    document.filter.column = 0;
    document.filter.status = {};
    document.search.query.clear();
    document.search.matches.clear();
    document.search.current = 0;
    document.search.status = {};
    document.selected_row.reset();
    app.reinterpret.open = false;
}

void show_reinterpret_window(ViewerApp& app, const ImRect& area) {
    ReinterpretState& state = app.reinterpret;
    if (!app.document || !state.open)
        return;
    ReinterpretClicks clicks;
    keep_next_window_in("Réinterpréter avec…", area);
    fixed_floating_window(*app.gui, "Réinterpréter avec…", &state.open,
                          [&] { clicks = reinterpret_window(state.separator, state.has_header); });
    // Cancelling just closes the window: the document was not touched, and the edited choices stay
    // in the state.
    if (clicks.cancel)
        state.open = false;
    if (clicks.apply)
        apply_reinterpret(app);
}

}  // namespace ostrany
