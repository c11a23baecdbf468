// The global keyboard shortcuts, all with the command modifier (Ctrl here; the texts write
// "⌘"): read from the frame's key presses whatever has the keyboard focus, and applied as the
// last step of the frame logic.
#pragma once

#include "app/state/viewer_app.h"

namespace ostrany {

// Each true when its key was pressed (or auto-repeated) in this frame with the command
// modifier held.
struct Shortcuts {
    bool top = false;             // ⌘↑
    bool bottom = false;          // ⌘↓
    bool find = false;            // ⌘F
    bool goto_line = false;       // ⌘L
    bool next_match = false;      // ⌘G
    bool previous_match = false;  // ⇧⌘G
    bool copy_row = false;        // ⌘C
    bool clear_filters = false;   // ⌘⌫
    bool export_ = false;         // ⌘E (`export` is a keyword)
    bool new_tab = false;         // ⌘T
    bool open = false;            // ⌘O, as "Ouvrir…"
};

// From the current ImGui context's input of this frame.
Shortcuts read_shortcuts();
// Every shortcut but ⌘C, at the end of the frame logic: what they ask of the view takes effect
// in the layout of the same frame.
void apply_shortcuts(ViewerApp& app, const Shortcuts& shortcuts);
// ⌘C, after the layout: a row number clicked in the same frame is then the selected row.
void apply_shortcuts_after_layout(ViewerApp& app, const Shortcuts& shortcuts);

// The selected row's fields joined by tabs, on the clipboard; nothing without a selected row
// or when the row cannot be read yet.
void copy_selected_row(ViewerApp& app);

}  // namespace ostrany
