#include "app/chrome/banners.h"

#include <imgui.h>

#include "app/toolkit/overloaded.h"
#include "app/toolkit/widgets.h"

namespace ostrany {

namespace {

constexpr const char* ONBOARDING_TEXT =
    "Bienvenue — 3 gestes clés : ⌘O ouvrir, ⌘F chercher, filtrer une colonne dans la barre du "
    "haut.";

// Keeps the next item on the current line when it fits there.
void next_in_wrapping_row(float width) {
    ImGui::SameLine();
    if (ImGui::GetContentRegionAvail().x < width)
        ImGui::NewLine();
}

float button_width(const char* text) {
    return ImGui::CalcTextSize(text).x + ImGui::GetStyle().FramePadding.x * 2.0f;
}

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
    return "";
}

std::optional<ChangeBannerAction> change_banner_contents(const ViewerApp& app) {
    const Document& document = *app.document;
    std::optional<ChangeBannerAction> action;
    ImGui::AlignTextToFramePadding();
    strong_label("Fichier modifié");
    ImGui::SameLine();
    ImGui::PushTextWrapPos(0.0f);  // wraps at the panel's edge
    label(change_banner_text(*document.change_banner));
    ImGui::PopTextWrapPos();
    next_in_wrapping_row(button_width("Recharger"));
    if (ImGui::Button("Recharger"))
        action = ChangeBannerAction{ChangeBannerAction::Reload{document.path}};
    next_in_wrapping_row(button_width("Continuer"));
    if (ImGui::Button("Continuer"))
        action = ChangeBannerAction{ChangeBannerAction::Dismiss{}};
    return action;
}

void apply_change_banner_action(ViewerApp& app, ChangeBannerAction action) {
    std::visit(
        Overloaded{
            [&](ChangeBannerAction::Reload& reload) { open_file(app, std::move(reload.path)); },
            [&](const ChangeBannerAction::Dismiss&) {
                if (!app.document)
                    return;
                app.document->dismissed_change = app.document->change_banner;
                app.document->change_banner.reset();
            },
        },
        action.value);
}

bool onboarding_banner_contents() {
    ImGui::AlignTextToFramePadding();
    label(ONBOARDING_TEXT);
    ImGui::SameLine();
    return ImGui::Button("Compris");
}

void acknowledge_onboarding(ViewerApp& app) {
    app.show_onboarding = false;
    app.config.onboarding_seen = true;
    app.config.save();
}

}  // namespace ostrany
