/*
 * Stores what ImGui reports about its items in the log that the context's TestEngine pointer
 * designates. ItemAdd appends an entry with rectangle and item flags, ItemInfo then completes it
 * with label and status, and the debug label lookup reads it back. With no log installed the hooks
 * do nothing. Nothing here empties the log, so entries accumulate until its owner clears them.
 */
#include "app/toolkit/imgui_ext/item_log.h"

#include <cstring>

namespace {

ostrany::ItemLog* log_of(ImGuiContext* ctx) {
    return static_cast<ostrany::ItemLog*>(ctx->TestEngine);
}

// "Save##file" gives "Save"; "##text" and a null label give an empty string.
std::string visible_label(const char* label) {
    if (label == nullptr)
        return {};
    const char* end = std::strstr(label, "##");
    return end ? std::string(label, end) : std::string(label);
}

}  // namespace

namespace ostrany {

// The context keeps the bare pointer, so the log must outlive its installation.
void install_item_log(ImGuiContext* ctx, ItemLog* log) {
    ctx->TestEngine = log;
    ctx->TestEngineHookItems = log != nullptr;
}

}  // namespace ostrany

// The hooks ImGui calls when compiled with IMGUI_ENABLE_TEST_ENGINE.

void ImGuiTestEngineHook_ItemAdd(ImGuiContext* ctx, const ImRect& bb, ImGuiID id) {
    if (auto* log = log_of(ctx))
        log->items.push_back({id, bb, {}, 0, ctx->LastItemData.InFlags});
}

void ImGuiTestEngineHook_ItemInfo(ImGuiContext* ctx, ImGuiID id, const char* label,
                                  ImGuiItemStatusFlags flags) {
    auto* log = log_of(ctx);
    if (log == nullptr)
        return;
    // Searched from the newest entry, since an id comes back in each frame that shows its item.
    for (auto it = log->items.rbegin(); it != log->items.rend(); ++it) {
        if (it->id == id) {
            it->label = visible_label(label);
            it->flags = flags;
            return;
        }
    }
    // An id that ItemAdd never logged, such as the one label() makes for plain text, gets its own
    // entry with the rectangle of the last item.
    log->items.push_back(
        {id, ctx->LastItemData.Rect, visible_label(label), flags, ctx->LastItemData.InFlags});
}

void ImGuiTestEngineHook_Log(ImGuiContext*, const char*, ...) {}

// The pointer belongs to the log entry and is good only until the log changes.
const char* ImGuiTestEngine_FindItemDebugLabel(ImGuiContext* ctx, ImGuiID id) {
    if (auto* log = log_of(ctx)) {
        for (auto it = log->items.rbegin(); it != log->items.rend(); ++it) {
            if (it->id == id)
                return it->label.c_str();
        }
    }
    return "";
}
