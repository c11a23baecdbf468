// Small widgets over ImGui for text that comes from files: ImGui reads "##" in a label as the
// start of an identifier and '%' in a format, so such text is drawn as it is instead.
#pragma once

#include <imgui.h>

#include <cstddef>
#include <string_view>

namespace ostrany {

// Text from a file is cut to this before it is measured or drawn on one line, so that a huge
// field or name costs no more than a short one.
inline constexpr size_t SHOWN_TEXT_MAX_BYTES = 1024;

// Errors are written in opaque red.
inline const ImVec4 ERROR_COLOUR(1.0f, 0.0f, 0.0f, 1.0f);

// A selectable exactly as wide as `text`; true when clicked. The caller pushes a unique id.
bool text_selectable(std::string_view text, bool selected);

// The hover text of the last item.
void hover_text(const char* text);

// A line of text, as it is.
void label(std::string_view text);
// A line of text drawn a second time one point to the right: ImGui has a single weight.
void strong_label(std::string_view text);

// A turning arc in a square of `size` points at the cursor.
void spinner(float size);

// Keeps the next item, `width` wide, on the current line when it fits there, else starts a new
// line (its text aligned on the buttons' baseline): rows wrap in a narrow window. True when the
// item stays on the current line.
bool same_line_or_wrap(float width);
// Before a group of controls whose first items are `width` wide: a vertical separator when they
// fit on the current line, else a new line.
void next_group(float width);
// The width of a button labelled `text`.
float button_width(std::string_view text);
// The first `max_bytes` of UTF-8 `text` or less, cut at a character boundary.
std::string_view utf8_prefix(std::string_view text, size_t max_bytes);

// Names the last item added, `id` (or a label's own identifier), by `text` for the headless
// tests, which find items by their text; nothing happens unless a test records items.
void describe_item(ImGuiID id, std::string_view text);

// A child area filling the rest of the window, its cursor placed so that a block of
// `content_height` sits in the middle, `lift` points higher. End it with ImGui::EndChild().
bool begin_centered_area(const char* id, float content_height, float lift);
// Moves the cursor so that an item `width` wide is centred on the line.
void center_next_item(float width);
// A line of text centred, in the style's `color`.
void centered_text(const char* text, ImGuiCol color);
void vertical_space(float points);

// A spinner as tall as a control and "Indexation en cours…", centred in the rest of the current
// window: what a view shows while its file is being indexed.
void indexing_notice();
// `text` in ERROR_COLOUR, centred in the rest of the current window: what a view shows when its
// file could not be indexed.
void failed_notice(std::string_view text);

// True when Enter was pressed in this frame, whatever has the keyboard focus.
bool enter_pressed();

}  // namespace ostrany
