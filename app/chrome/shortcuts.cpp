/*
 * Turns the keys pressed in a frame into a set of flags and carries them out on the viewer state.
 * Reading only looks at ImGui's input and changes nothing, so it can be repeated within a frame;
 * acting is split in two because copying needs the selection made during the layout. Scrolling,
 * search focus and the go-to-line window are merely requested through fields of ViewerApp, while
 * the other actions run at once.
 */
#include "app/chrome/shortcuts.h"

#include <imgui.h>

#include <string>
#include <vector>

#include "app/chrome/export_controls.h"
#include "app/chrome/toolbar.h"
#include "app/state/columns.h"
#include "app/state/view_jobs.h"
#include "engine/rows.h"

namespace ostrany {

namespace {

// ImGui 1.86 maps only a few letters; every backend numbers the letter keys in a row from A.
int letter_key(char letter) {
    // Takes an upper-case letter: 'F' gives the index of A plus 5.
    return ImGui::GetIO().KeyMap[ImGuiKey_A] + (letter - 'A');
}

bool pressed(int key) {
    return key >= 0 && ImGui::IsKeyPressed(key, true);
}

// Moves the current match one place round the list and shows it; nothing without matches.
void move_to_match(ViewerApp& app, bool forward) {
    if (!app.document)
        return;
    SearchState& search = app.document->search;
    const size_t count = search.matches.size();
    if (count == 0)
        return;
    // The first modulo brings a stale position back into the list. The count is added before
    // subtracting because size_t cannot go below zero: with 5 matches, back from 0 gives (0 + 5 -
    // 1) % 5 = 4.
    const size_t current = search.current % count;
    search.current = forward ? (current + 1) % count : (current + count - 1) % count;
    show_current_match(app, *app.document);
}

}  // namespace

Shortcuts read_shortcuts() {
    const ImGuiIO& io = ImGui::GetIO();
    Shortcuts shortcuts;
    // Without Ctrl every flag stays false, so plain typing triggers nothing.
    if (!io.KeyCtrl)
        return shortcuts;
    shortcuts.top = pressed(ImGui::GetKeyIndex(ImGuiKey_UpArrow));
    shortcuts.bottom = pressed(ImGui::GetKeyIndex(ImGuiKey_DownArrow));
    shortcuts.find = pressed(letter_key('F'));
    shortcuts.goto_line = pressed(letter_key('L'));
    const bool g = pressed(letter_key('G'));
    shortcuts.next_match = g && !io.KeyShift;
    shortcuts.previous_match = g && io.KeyShift;
    shortcuts.copy_row = pressed(letter_key('C'));
    shortcuts.clear_filters = pressed(ImGui::GetKeyIndex(ImGuiKey_Backspace));
    shortcuts.export_ = pressed(letter_key('E'));
    shortcuts.new_tab = pressed(letter_key('T'));
    shortcuts.open = pressed(letter_key('O'));
    return shortcuts;
}

void copy_selected_row(ViewerApp& app) {
    if (!app.document || !app.document->selected_row)
        return;
    const Document& document = *app.document;
    const uint64_t row = *document.selected_row;
    const RowIndex& index = index_in_use(document);
    if (row >= index.row_count())
        return;  // beyond the preview while indexing
    const std::vector<Row> rows =
        read_row_range(*document.file, index, row, row + 1, document.separator, document.latin1);
    if (rows.empty())
        return;
    std::string text;
    for (size_t i = 0; i < rows[0].fields.size(); ++i) {
        // The tab goes before each field but the first, so three fields get two tabs and none at
        // the end.
        if (i > 0)
            text += '\t';
        text += rows[0].fields[i];
    }
    app.gui->platform->set_clipboard_text(text);
}

void apply_shortcuts(ViewerApp& app, const Shortcuts& shortcuts) {
    // There is a single scroll request, so the top wins when both arrows are pressed.
    if (shortcuts.top)
        app.scroll_request = ScrollRequest{ScrollRequest::Top{}};
    else if (shortcuts.bottom)
        app.scroll_request = ScrollRequest{ScrollRequest::Bottom{}};
    if (shortcuts.find)
        app.focus_search = true;
    if (shortcuts.goto_line)
        app.goto_line.open = true;
    if (shortcuts.next_match)
        move_to_match(app, true);
    if (shortcuts.previous_match)
        move_to_match(app, false);
    if (shortcuts.clear_filters)
        clear_filters(app);
    if (shortcuts.export_)
        start_export(app);
    if (shortcuts.new_tab)
        open_in_new_tab(app);
    if (shortcuts.open)
        open_file_from_dialog(app);
}

void apply_shortcuts_after_layout(ViewerApp& app, const Shortcuts& shortcuts) {
    if (shortcuts.copy_row)
        copy_selected_row(app);
}

}  // namespace ostrany
