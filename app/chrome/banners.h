// The two banners under the toolbar: the change banner, shown while the open file has changed on
// disk, and the onboarding banner, shown until the user acknowledges it once.
#pragma once

#include <filesystem>
#include <optional>
#include <variant>

#include "app/state/viewer_app.h"

namespace ostrany {

// What the change banner was asked for in one frame.
struct ChangeBannerAction {
    struct Reload {
        std::filesystem::path path;  // the active document's
    };
    struct Dismiss {};
    std::variant<Reload, Dismiss> value;
};

// The text shown for each kind of change.
const char* change_banner_text(FileChange change);

// For the active document, whose change_banner is set.
std::optional<ChangeBannerAction> change_banner_contents(const ViewerApp& app);
// Reload opens the path anew in place of the document; Dismiss hides the banner for this kind.
void apply_change_banner_action(ViewerApp& app, ChangeBannerAction action);

// True when "Compris" was clicked.
bool onboarding_banner_contents();
// Hides the banner for good: remembered in the settings.
void acknowledge_onboarding(ViewerApp& app);

}  // namespace ostrany
