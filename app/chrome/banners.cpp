/*
 * Draws the two banners with ImGui and applies what was clicked in them. Drawing and acting are
 * kept apart: the contents functions leave the app's state alone and return the click, and the
 * apply and acknowledge functions then change the document or the settings.
 */
#include "app/chrome/banners.h"

#include <imgui.h>

#include "app/toolkit/overloaded.h"
#include "app/toolkit/widgets.h"

namespace ostrany {

namespace {

constexpr const char* ONBOARDING_TEXT =
    "Bienvenue — 3 gestes clés : ⌘O ouvrir, ⌘F chercher, filtrer une colonne dans la barre du "
    "haut.";

}  // namespace

const char* change_banner_text(FileChange change) {
    switch (change) {
        case FileChange::Grown:
            return "Le fichier a grossi depuis son ouverture. Rechargez pour inclure les nouvelles "
                   "lignes, ou activez Live tail pour suivre les logs.";
        case FileChange::Replaced:
            return "Le chemin ouvert pointe maintenant vers un autre fichier. Rechargez pour lire "
                   "la nouvelle version, ou continuez sur l'ancien fichier ouvert.";
        case FileChange::Truncated:
            return "Le fichier a été tronqué depuis son ouverture. Rechargez pour éviter les "
                   "lectures obsolètes.";
    }
    // Reached only by a value outside the enumerators above; the caller then shows an empty label.
    return "";
}

// Needs both app.document and its change_banner set, since both are dereferenced here without a
// test. The result is empty in a frame without a click.
std::optional<ChangeBannerAction> change_banner_contents(const ViewerApp& app) {
    const Document& document = *app.document;
    std::optional<ChangeBannerAction> action;
    ImGui::AlignTextToFramePadding();
    strong_label("Fichier modifié");
    ImGui::SameLine();
    ImGui::PushTextWrapPos(0.0f);  // wraps at the panel's edge
    label(change_banner_text(*document.change_banner));
    ImGui::PopTextWrapPos();
    same_line_or_wrap(button_width("Recharger"));
    if (ImGui::Button("Recharger"))
        action = ChangeBannerAction{ChangeBannerAction::Reload{document.path}};
    same_line_or_wrap(button_width("Continuer"));
    if (ImGui::Button("Continuer"))
        action = ChangeBannerAction{ChangeBannerAction::Dismiss{}};
    return action;
}

// The action owns its copy of the path, so the path stays valid while open_file replaces the
// document it came from.
void apply_change_banner_action(ViewerApp& app, ChangeBannerAction action) {
    std::visit(
        Overloaded{
            [&](ChangeBannerAction::Reload& reload) { open_file(app, std::move(reload.path)); },
            [&](const ChangeBannerAction::Dismiss&) {
                if (!app.document)
                    return;
                // Copied before the reset, which would otherwise lose the kind being dismissed.
                app.document->dismissed_change = app.document->change_banner;
                app.document->change_banner.reset();
            },
        },
        action.value);
}

bool onboarding_banner_contents() {
    ImGui::AlignTextToFramePadding();
    ImGui::PushTextWrapPos(0.0f);  // wraps at the panel's edge
    label(ONBOARDING_TEXT);
    ImGui::PopTextWrapPos();
    same_line_or_wrap(button_width("Compris"));
    return ImGui::Button("Compris");
}

void acknowledge_onboarding(ViewerApp& app) {
    app.show_onboarding = false;
    // Set before save, so that the written settings include it.
    app.config.onboarding_seen = true;
    app.config.save();
}

}  // namespace ostrany
