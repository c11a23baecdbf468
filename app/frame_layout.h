// The second step of every frame: the window's panels in their fixed order (tab bar, toolbar,
// banners, status bar, windows, side panel, central view), each element's result applied right
// after it is shown; and the tab bar.
#pragma once

#include <cstddef>
#include <optional>
#include <variant>

#include "app/state/viewer_app.h"

namespace ostrany {

// What the tab bar was asked for in one frame. Indices are positions in ViewerApp::tabs.
struct TabAction {
    struct Switch {
        size_t index = 0;
    };
    struct CloseActive {};
    struct Close {
        size_t index = 0;
    };
    struct NewTab {};
    std::variant<Switch, CloseActive, Close, NewTab> value;
};

void update_ui(ViewerApp& app);

// The tabs (the active document first, then the parked ones) and "+ (⌘T)"; when several
// controls report a click, the last one gives the action.
std::optional<TabAction> tab_bar_contents(const ViewerApp& app);
void apply_tab_action(ViewerApp& app, const TabAction& action);

}  // namespace ostrany
