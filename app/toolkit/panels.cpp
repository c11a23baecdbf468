/*
 * Carves a rectangle into docked panels and places floating windows over them. Each begin puts an
 * ImGui window against an edge of `remaining_`, and the matching end measures that window and
 * shrinks `remaining_`, so the order of calls decides the layout. keep_next_window_in acts through
 * ImGui's SetNextWindow calls and must therefore come just before the window it concerns begins.
 */
#include "app/toolkit/panels.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

#include "app/toolkit/gui.h"
#include "app/toolkit/style.h"

namespace ostrany {

namespace {

// NoBringToFrontOnFocus keeps a clicked panel from rising over the floating windows.
constexpr ImGuiWindowFlags PANEL_FLAGS =
    ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoCollapse |
    ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus |
    ImGuiWindowFlags_NoFocusOnAppearing;
constexpr ImGuiWindowFlags EDGE_PANEL_FLAGS = PANEL_FLAGS | ImGuiWindowFlags_NoResize |
                                              ImGuiWindowFlags_NoScrollbar |
                                              ImGuiWindowFlags_AlwaysAutoResize;
const ImVec2 PANEL_PADDING(8, 6);
// The gap between a floating window kept inside an area and the area's edges, when it opens.
const ImVec2 WINDOW_OFFSET(12, 12);

// end_panel pops exactly these two variables; a third push here needs its count raised too.
void push_panel_style() {
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, PANEL_PADDING);
}

void end_panel(float* size_out, bool height) {
    // Read before End, while the panel is still ImGui's current window.
    const ImVec2 size = ImGui::GetWindowSize();
    ImGui::End();
    ImGui::PopStyleVar(2);
    *size_out = height ? size.y : size.x;
}

}  // namespace

// Edge panels take their height from their contents (ImGui fits it from the previous frame).

void PanelLayout::begin_top(const char* id) {
    const float width = remaining_.GetWidth();
    ImGui::SetNextWindowPos(remaining_.Min);
    // Equal least and greatest widths pin the panel to the full width, while its height follows
    // the contents up to the space left.
    ImGui::SetNextWindowSizeConstraints(ImVec2(width, 0), ImVec2(width, remaining_.GetHeight()));
    push_panel_style();
    ImGui::Begin(id, nullptr, EDGE_PANEL_FLAGS);
}

void PanelLayout::end_top() {
    float height = 0;
    end_panel(&height, true);
    // With 600 points left from y = 0, a panel 40 high moves the top to 40. The clamp keeps the
    // rectangle from turning inside out when the panels need more than there is.
    remaining_.Min.y = std::min(remaining_.Min.y + height, remaining_.Max.y);
}

void PanelLayout::begin_bottom(const char* id) {
    const float width = remaining_.GetWidth();
    // The pivot (0, 1) sets the panel's bottom left corner on the point, so it grows upward from
    // the edge.
    ImGui::SetNextWindowPos(ImVec2(remaining_.Min.x, remaining_.Max.y), ImGuiCond_Always,
                            ImVec2(0, 1));
    ImGui::SetNextWindowSizeConstraints(ImVec2(width, 0), ImVec2(width, remaining_.GetHeight()));
    push_panel_style();
    ImGui::Begin(id, nullptr, EDGE_PANEL_FLAGS);
}

void PanelLayout::end_bottom() {
    float height = 0;
    end_panel(&height, true);
    remaining_.Max.y = std::max(remaining_.Max.y - height, remaining_.Min.y);
}

void PanelLayout::begin_right(const char* id, float default_width, float min_width,
                              float max_width) {
    const float height = remaining_.GetHeight();
    ImGui::SetNextWindowPos(ImVec2(remaining_.Max.x, remaining_.Min.y), ImGuiCond_Always,
                            ImVec2(1, 0));
    // The default applies only the first time, which leaves a width the user dragged alone. The
    // equal heights in the constraints make the panel follow the main window in every frame and
    // stop a vertical resize.
    ImGui::SetNextWindowSize(ImVec2(default_width, height), ImGuiCond_FirstUseEver);
    ImGui::SetNextWindowSizeConstraints(ImVec2(min_width, height), ImVec2(max_width, height));
    push_panel_style();
    ImGui::Begin(id, nullptr, PANEL_FLAGS);
}

void PanelLayout::end_right() {
    float width = 0;
    end_panel(&width, false);
    remaining_.Max.x = std::max(remaining_.Max.x - width, remaining_.Min.x);
}

void PanelLayout::begin_central() {
    ImGui::SetNextWindowPos(remaining_.Min);
    ImGui::SetNextWindowSize(remaining_.GetSize());
    push_panel_style();
    ImGui::Begin("central_panel", nullptr, PANEL_FLAGS | ImGuiWindowFlags_NoResize);
}

void PanelLayout::end_central() {
    // The size is dropped and `remaining_` stays as it was, so after the last panel remaining()
    // still gives the central panel's area.
    float unused = 0;
    end_panel(&unused, true);
}

bool layout_settled() {
    const ImGuiContext& g = *ImGui::GetCurrentContext();
    for (ImGuiWindow* window : g.Windows) {
        if (!window->Active)
            continue;
        // ImGui counts down here the frames in which it hides a window to measure it.
        if (window->HiddenFramesCannotSkipItems > 0)
            return false;
        // Compares the height the contents now ask for with the current one; half a point of
        // tolerance absorbs rounding. A collapsed window does not show its contents, so its fit is
        // not awaited.
        if ((window->Flags & ImGuiWindowFlags_AlwaysAutoResize) && !window->Collapsed &&
            std::abs(ImGui::CalcWindowNextAutoFitSize(window).y - window->SizeFull.y) > 0.5f)
            return false;
    }
    return true;
}

void keep_next_window_in(const char* title, const ImRect& area) {
    // The offset is kept on both sides: an area of 800 x 600 leaves 776 x 576. A tiny area gives 0
    // instead of a negative limit.
    const ImVec2 room = ImMax(area.GetSize() - WINDOW_OFFSET * 2.0f, ImVec2(0, 0));
    ImGui::SetNextWindowSizeConstraints(ImVec2(0, 0), room);
    const ImGuiWindow* window = ImGui::FindWindowByName(title);
    // A window not shown in the last frame is opening, for the first time or again, and the pivot
    // (1, 1) pins its bottom right corner near the area's.
    if (window == nullptr || !window->WasActive) {
        ImGui::SetNextWindowPos(ImMax(area.Max - WINDOW_OFFSET, area.Min), ImGuiCond_Always,
                                ImVec2(1, 1));
        return;
    }
    // ImGui resets this to FLT_MAX when it applies the pivoted position; setting another position
    // earlier would cancel the pending one.
    if (window->SetWindowPosVal.x != FLT_MAX)
        return;  // placed by the corner once ImGui has measured it
    // The constraint above will shrink the window to `room`, so the clamp already counts with that
    // size. In an area from x = 0 to 800, a window 300 wide at 600 moves to 500; one larger than
    // the area is aligned to its top left.
    const ImVec2 size = ImMin(window->Size, room);
    const ImVec2 pos = ImClamp(window->Pos, area.Min, ImMax(area.Min, area.Max - size));
    if (pos.x != window->Pos.x || pos.y != window->Pos.y)
        ImGui::SetNextWindowPos(pos);
}

bool begin_floating_window(const GuiContext& gui, const char* title, bool* open,
                           ImVec2 default_size, ImGuiWindowFlags flags) {
    const float margin = active_style(gui).window_margin;
    ImGui::SetNextWindowSize(default_size, ImGuiCond_FirstUseEver);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(margin, margin));
    const bool shown = ImGui::Begin(title, open, ImGuiWindowFlags_NoSavedSettings | flags);
    // Begin has already taken the padding, so popping it here keeps it from menus and pop-ups
    // opened by the contents.
    ImGui::PopStyleVar();
    // Without key repeat, one held Escape does not go on to close the next window that gets the
    // focus. The contents are still laid out in this frame, since `shown` is unchanged.
    if (open != nullptr && ImGui::IsWindowFocused(ImGuiFocusedFlags_RootAndChildWindows) &&
        ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape), false))
        *open = false;
    return shown;
}

void end_floating_window() {
    ImGui::End();
}

}  // namespace ostrany
