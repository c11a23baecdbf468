/*
 * Asks for a line number and scrolls the table to that line. show_goto_line_window draws the
 * window, goto_line_window reads the field and turns a confirmed number into a file row, and
 * jump_to_row leaves a scroll request that the table picks up when it is drawn.
 */
#include "app/windows/goto_line_window.h"

#include <imgui.h>
#include <imgui_internal.h>
#include <misc/cpp/imgui_stdlib.h>

#include <charconv>
#include <span>
#include <utility>

#include "app/state/view_jobs.h"
#include "app/toolkit/panels.h"
#include "app/toolkit/widgets.h"
#include "engine/text.h"

namespace ostrany {

std::optional<uint64_t> parse_line_number(std::string_view text) {
    const auto bytes = std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    if (valid_utf8_prefix(bytes) != text.size())
        return std::nullopt;
    text = trim_unicode_white_space(text);
    // std::from_chars accepts neither a plus sign nor white space, so both go first: " +42 " gives
    // 42. "12a" stops before the end, and an empty, negative or too large number is an error.
    if (text.starts_with('+'))
        text.remove_prefix(1);
    uint64_t value = 0;
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    if (error != std::errc() || stop != end)
        return std::nullopt;
    return value;
}

std::optional<uint64_t> goto_line_window(std::string& text) {
    // Afterwards not while the pointer rests on an item or a button is held: the focus, taken
    // in the next frame, would take the press from the close button, "Aller" or the title bar.
    const ImGuiID field = ImGui::GetID("##line_number");
    if (ImGui::IsWindowAppearing() ||
        (ImGui::GetActiveID() != field && !ImGui::IsAnyItemHovered() && !ImGui::IsAnyMouseDown()))
        ImGui::SetKeyboardFocusHere();
    ImGui::InputText("##line_number", &text);
    ImGui::SameLine();
    const bool go = ImGui::Button("Aller");
    if (!go && !enter_pressed())
        return std::nullopt;
    const std::optional<uint64_t> line = parse_line_number(text);
    if (!line)
        return std::nullopt;
    // Lines count from 1 and rows from 0, so 42 gives row 41. Zero is kept apart because the
    // unsigned subtraction would wrap around.
    return *line == 0 ? 0 : *line - 1;
}

void jump_to_row(ViewerApp& app, uint64_t row) {
    // A view list may leave the row out, and table_scroll_target would then find nothing.
    if (app.document)
        release_rows(std::move(app.document->view_rows));
    app.scroll_request = ScrollRequest{ScrollRequest::ToRow{row}};
}

void show_goto_line_window(ViewerApp& app, const ImRect& area) {
    GotoLineState& state = app.goto_line;
    if (!state.open)
        return;
    std::optional<uint64_t> row;
    keep_next_window_in("Aller à la ligne", area);
    fixed_floating_window(*app.gui, "Aller à la ligne", &state.open,
                          [&] { row = goto_line_window(state.text); });
    // Text that is not a number also ends here, so the window stays open for correction.
    if (!row)
        return;
    jump_to_row(app, *row);
    state.open = false;
    state.text.clear();
}

}  // namespace ostrany
