// The items ImGui reports through its test-engine hooks (rectangle, label, status), so that
// headless tests find widgets by their label. Recording is off unless a log is installed; the
// program never installs one and then pays one branch per item.
#pragma once

#include <imgui.h>
#include <imgui_internal.h>

#include <string>
#include <vector>

namespace ostrany {

struct LoggedItem {
    ImGuiID id = 0;
    ImRect rect;
    std::string label;  // the visible part: what comes before "##"
    ImGuiItemStatusFlags flags = 0;
    ImGuiItemFlags item_flags = 0;  // as the item was added: disabled, read-only…

    bool disabled() const { return (item_flags & ImGuiItemFlags_Disabled) != 0; }
};

struct ItemLog {
    std::vector<LoggedItem> items;
};

// Records every item of `ctx` into `log` from now on; nullptr stops recording.
void install_item_log(ImGuiContext* ctx, ItemLog* log);

}  // namespace ostrany
