// Docked panels over ImGui windows. Top panels stack downward from the top edge in the order
// they are shown, bottom panels upward from the bottom edge, a side panel takes the right edge
// of what is left and the central panel fills the rest. Floating windows are ordinary ImGui
// windows and stay above the panels.
#pragma once

#include <imgui.h>
#include <imgui_internal.h>

namespace ostrany {

struct GuiContext;

class PanelLayout {
  public:
    explicit PanelLayout(const ImRect& root) : remaining_(root) {}

    // Each shows the panel with the given identifier and lays out `contents` inside it.
    template <class F>
    void top_panel(const char* id, F&& contents) {
        begin_top(id);
        contents();
        end_top();
    }
    template <class F>
    void bottom_panel(const char* id, F&& contents) {
        begin_bottom(id);
        contents();
        end_bottom();
    }
    // The user may drag its inner edge between the two widths.
    template <class F>
    void right_panel(const char* id, float default_width, float min_width, float max_width,
                     F&& contents) {
        begin_right(id, default_width, min_width, max_width);
        contents();
        end_right();
    }
    // Fills what the other panels left; show it last.
    template <class F>
    void central_panel(F&& contents) {
        begin_central();
        contents();
        end_central();
    }

    const ImRect& remaining() const { return remaining_; }

  private:
    void begin_top(const char* id);
    void end_top();
    void begin_bottom(const char* id);
    void end_bottom();
    void begin_right(const char* id, float default_width, float min_width, float max_width);
    void end_right();
    void begin_central();
    void end_central();

    ImRect remaining_;
};

// False while ImGui has not finished placing this frame's windows: a window shown for the first
// time is measured in one frame and drawn in the next, and an auto-sized window that changed
// its contents takes its new size one frame later. The shell draws another frame then.
bool layout_settled();

// Keeps the next floating window, `title`, inside `area` (what the panels leave of the main
// window): it opens in the area's bottom right corner, clear of the toolbar and of the view's
// first rows, and never grows or stays beyond the area, so that all of it can be reached at
// any size of the main window.
void keep_next_window_in(const char* title, const ImRect& area);

// A floating window with a close button bound to `open`, the style's window margin and
// rounding; `default_size` applies the first time, `flags` are added to ImGui's. Escape closes
// it while it has the focus. begin returns whether the contents are to be laid out; end is
// called either way.
bool begin_floating_window(const GuiContext& gui, const char* title, bool* open,
                           ImVec2 default_size, ImGuiWindowFlags flags = 0);
void end_floating_window();

template <class F>
void floating_window(const GuiContext& gui, const char* title, bool* open, ImVec2 default_size,
                     F&& contents) {
    if (begin_floating_window(gui, title, open, default_size))
        contents();
    end_floating_window();
}

// A floating window that cannot be collapsed or resized: it takes the size of its contents.
template <class F>
void fixed_floating_window(const GuiContext& gui, const char* title, bool* open, F&& contents) {
    const ImGuiWindowFlags flags =
        ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_AlwaysAutoResize;
    if (begin_floating_window(gui, title, open, ImVec2(0, 0), flags))
        contents();
    end_floating_window();
}

}  // namespace ostrany
