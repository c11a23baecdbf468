// The window "Aller à la ligne": a line number typed by the user, then the view scrolled to it.
#pragma once

#include <imgui.h>
#include <imgui_internal.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/state/viewer_app.h"

namespace ostrany {

// The window while `goto_line.open`, with or without a document, and the jump it confirms; it
// opens inside `area`, clear of the toolbar.
void show_goto_line_window(ViewerApp& app, const ImRect& area);

// The field (focused in every frame) and "Aller". The file row to jump to when a valid number
// was confirmed in this frame, by Enter anywhere or by the button.
std::optional<uint64_t> goto_line_window(std::string& text);

// `text` trimmed of Unicode white space as an unsigned 64-bit decimal with an optional '+';
// nothing for anything else.
std::optional<uint64_t> parse_line_number(std::string_view text);

// Shows line `row` + 1 of the whole file in file order; sort, filter and search stay.
void jump_to_row(ViewerApp& app, uint64_t row);

}  // namespace ostrany
