/*
 * Draws the toolbar's two rows and acts on their clicks while drawing. Each click is stored in a
 * local, the tooltip is attached to its button, and only then does the action run, so controls
 * further right already see a newly opened document. Menus follow ImGui's popup protocol: the
 * button opens the popup by name, and its contents are drawn only in frames where it is open. View
 * settings are written straight into the configuration, then applied and saved.
 */
#include "app/chrome/toolbar.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <string>

#include "app/chrome/search_filter_controls.h"
#include "app/state/sample_file.h"
#include "app/toolkit/glyph_fallback.h"
#include "app/toolkit/style.h"
#include "app/toolkit/widgets.h"

namespace ostrany {

namespace {

// A button that opens the popup `popup` right under itself (aligned on its right edge when
// `align_right`); true while the popup is open, between this call and ImGui::EndPopup.
bool menu_button(const char* label, const char* popup, bool align_right) {
    // Opening is a one-time event, while BeginPopup below is asked in every frame; callers must
    // call EndPopup only when this function returns true.
    if (ImGui::Button(label))
        ImGui::OpenPopup(popup);
    const ImRect button = GImGui->LastItemData.Rect;
    // The pivot (1, 0) puts the popup's top right corner at the button's bottom right, so it grows
    // leftwards. When the popup is closed, BeginPopup discards this position, so it does not reach
    // another window.
    if (align_right)
        ImGui::SetNextWindowPos(ImVec2(button.Max.x, button.Max.y), ImGuiCond_Always, ImVec2(1, 0));
    else
        ImGui::SetNextWindowPos(ImVec2(button.Min.x, button.Max.y));
    return ImGui::BeginPopup(popup);
}

// A selectable as wide as its label, selected when `mode` is the document's.
void view_mode_button(Document& document, const char* text, ViewMode mode) {
    if (ImGui::Selectable(text, document.view_mode == mode, 0, ImGui::CalcTextSize(text)))
        document.view_mode = mode;
}

void document_controls(ViewerApp& app) {
    Document& document = *app.document;
    const std::string name = file_label(document.path);
    want_glyphs(*app.gui, ImGui::GetFont(), name);
    next_group(ImGui::CalcTextSize(name.c_str()).x + 1.0f);
    strong_label(name);
    same_line_or_wrap(button_width("Réinterpréter…") - ImGui::GetStyle().FramePadding.x);
    const bool reinterpret = ImGui::SmallButton("Réinterpréter…");
    hover_text(
        "Choisir manuellement le séparateur et l'en-tête si la détection automatique s'est "
        "trompée");
    const float spacing = ImGui::GetStyle().ItemSpacing.x;
    // The room needed is measured for the label and both modes with the two gaps between them, so
    // that the three are placed as one group.
    next_group(ImGui::CalcTextSize("Vue : Table Logs").x + 2.0f * spacing);
    label("Vue :");
    ImGui::SameLine();
    view_mode_button(document, "Table", ViewMode::Table);
    ImGui::SameLine();
    view_mode_button(document, "Logs", ViewMode::Logs);
    // The window starts from the settings now in use, so confirming without a change keeps them.
    if (reinterpret) {
        app.reinterpret.open = true;
        app.reinterpret.separator = document.separator;
        app.reinterpret.has_header = document.has_header;
    }
}

}  // namespace

void toolbar_contents(ViewerApp& app) {
    file_controls(app);
    ImGui::Dummy(ImVec2(0, 2));
    ImGui::Separator();
    search_filter_controls(app);
}

// Nothing happens when the dialog returns no path.
void open_file_from_dialog(ViewerApp& app) {
    if (auto chosen = show_open_dialog(app))
        open_file(app, std::move(*chosen));
}

void file_controls(ViewerApp& app) {
    ImGui::AlignTextToFramePadding();
    const bool open_clicked = ImGui::Button("Ouvrir…");
    hover_text("Ouvrir un fichier (⌘O)");
    if (open_clicked)
        open_file_from_dialog(app);

    same_line_or_wrap(button_width("Récents ▾"));
    // The menu only records a path. It is opened after EndPopup, when the recent list is no longer
    // being walked and the popup is properly closed.
    std::optional<std::filesystem::path> chosen;
    if (menu_button("Récents ▾", "recent_files", false)) {
        for (const auto& path : app.config.recent_files)
            want_glyphs(*app.gui, ImGui::GetFont(), file_label(path));
        recent_files_menu(app.config.recent_files, chosen);
        ImGui::EndPopup();
    }
    if (chosen)
        open_file(app, std::move(*chosen));

    same_line_or_wrap(button_width("Fichier d'exemple"));
    const bool sample_clicked = ImGui::Button("Fichier d'exemple");
    hover_text("Ouvrir un petit CSV de démonstration");
    if (sample_clicked)
        open_sample_file(app);

    // Tested after the buttons above, so a file they have just opened shows its controls in this
    // same frame.
    if (app.document)
        document_controls(app);

    // Right end of the row, when there is room left.
    const float width = button_width("Affichage ▾");
    same_line_or_wrap(width);
    // The cursor is only ever moved to the right: with a content edge at 1000 and a button 100
    // wide it goes to 900, unless the row already reaches further.
    const float right = ImGui::GetWindowContentRegionMax().x - width;
    if (right > ImGui::GetCursorPosX())
        ImGui::SetCursorPosX(right);
    view_menu(app);
}

void view_menu(ViewerApp& app) {
    if (menu_button("Affichage ▾", "view_menu", true)) {
        view_menu_contents(app.config, *app.gui);
        ImGui::EndPopup();
    }
}

void view_menu_contents(AppConfig& config, GuiContext& gui) {
    label("Thème");
    bool changed = false;
    const std::pair<const char*, Theme> choices[] = {
        {"Système", Theme::System}, {"Clair", Theme::Light}, {"Sombre", Theme::Dark}};
    for (const auto& [text, theme] : choices) {
        // A radio button also reports a click when it is already selected; the second test avoids
        // a needless save.
        if (ImGui::RadioButton(text, config.theme == theme) && config.theme != theme) {
            config.theme = theme;
            changed = true;
        }
    }
    ImGui::Separator();
    // The checkbox has already written the new value into the configuration when it returns true.
    if (ImGui::Checkbox("Réduire les animations", &config.reduced_motion)) {
        set_animation_time(gui, config.reduced_motion ? 0.0f : ANIMATION_SECONDS);
        changed = true;
    }
    // Both kinds of change meet here, so the file is saved at most once per frame.
    if (changed) {
        apply_theme(gui, config.theme);
        config.save();
    }
}

void recent_files_menu(std::span<const std::filesystem::path> recent,
                       std::optional<std::filesystem::path>& chosen) {
    if (recent.empty()) {
        label("(aucun)");
        return;
    }
    for (size_t i = 0; i < recent.size(); ++i) {
        // Two paths can give the same label, so the index keeps their ImGui identifiers apart.
        ImGui::PushID(static_cast<int>(i));
        if (text_selectable(file_label(recent[i]), false)) {
            chosen = recent[i];
            ImGui::CloseCurrentPopup();
        }
        ImGui::PopID();
    }
}

}  // namespace ostrany
