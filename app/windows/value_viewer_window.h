// The window "Valeur complète": the whole text of a cell the views show cut, to read, select and
// copy.
#pragma once

#include <imgui.h>
#include <imgui_internal.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "app/state/viewer_app.h"

namespace ostrany {

// A value is shown up to this many bytes (about a hundred pages): more is no longer read by a
// person, and the text field's cost per frame grows with what it holds (a few ms at this size
// for one long line while the field is active).
inline constexpr size_t VALUE_VIEWER_MAX_BYTES = 256 * 1024;

// The window while `value_viewer` holds a text, with or without a document, inside `area`.
void show_value_viewer(ViewerApp& app, const ImRect& area);

// The text, then "Fermer"; true when "Fermer" was clicked.
bool value_viewer_window(const GuiContext& gui, const ShownValue& value);
// A read-only multi-line field in the monospace font, as wide as the window, 4 rows high for a
// short text and at most 400 points high, over a copy of the text made for the frame, its long
// lines wrapped; a copy from it gives the value's own bytes. A note with the whole value's
// length follows when the text shown is cut.
void value_viewer_text(const GuiContext& gui, const ShownValue& value);

// A text with line breaks added where its lines are wider than `width` points (after blanks
// where there are some): ImGui's text fields do not wrap. `breaks` are the offsets in `text`
// of the breaks added, in increasing order.
struct WrappedText {
    std::string text;
    std::vector<size_t> breaks;
};
WrappedText wrap_text(const ImFont& font, float font_size, std::string_view text, float width);
// [first, last) of the wrapped text without the breaks added: the original's bytes.
std::string unwrapped_range(const WrappedText& wrapped, size_t first, size_t last);

}  // namespace ostrany
