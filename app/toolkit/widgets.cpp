/*
 * Small text widgets, line-wrapping helpers and centred notices on top of ImGui and its internals.
 * Text is passed as pointer ranges, as a string_view need not end in a zero, and is copied to a
 * string only when the test hooks are on. The helpers act on ImGui's current cursor and last item,
 * so their place among the drawing calls matters. An ImGui::EndChild must follow
 * begin_centered_area whatever it returned.
 */
#include "app/toolkit/widgets.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <string>

namespace ostrany {

std::string_view utf8_prefix(std::string_view text, size_t max_bytes) {
    if (text.size() <= max_bytes)
        return text;
    // text[end] is the first byte left out, within bounds because the text is longer than the
    // limit. If it is a continuation byte the cut would split a character, so it moves back to the
    // lead byte: "aé" (3 bytes) limited to 2 gives "a".
    size_t end = max_bytes;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
        --end;
    return text.substr(0, end);
}

bool text_selectable(std::string_view text, bool selected) {
    const char* begin = text.data();
    const char* end = text.data() + text.size();
    // Where Selectable would put its label: on the line's text baseline.
    const ImVec2 text_pos = ImGui::GetCursorScreenPos() +
                            ImVec2(0, ImGui::GetCurrentWindow()->DC.CurrLineTextBaseOffset);
    // The false keeps "##" and what follows in the measure, since AddText below draws the text in
    // full.
    const ImVec2 size = ImGui::CalcTextSize(begin, end, false);
    // The identifier is the same for every text, so callers showing several in one window must
    // tell them apart with ImGui's ID stack. The text is drawn afterwards, to lie over the
    // highlight.
    const bool clicked = ImGui::Selectable("##text", selected, 0, size);
    ImGui::GetWindowDrawList()->AddText(text_pos, ImGui::GetColorU32(ImGuiCol_Text), begin, end);
    // Tests find the item by its text.
    ImGuiContext& g = *GImGui;
    // Reports the Selectable's id a second time, replacing the empty visible label of "##text" in
    // the log.
    if (g.TestEngineHookItems) {
        const std::string label(text);
        IMGUI_TEST_ENGINE_ITEM_INFO(g.LastItemData.ID, label.c_str(), g.LastItemData.StatusFlags);
    }
    return clicked;
}

void hover_text(const char* text) {
    if (ImGui::IsItemHovered())
        ImGui::SetTooltip("%s", text);
}

void label(std::string_view text) {
    const char* begin = text.data();
    const char* end = text.data() + text.size();
    ImGui::TextUnformatted(begin, end);
    // ImGui gives plain text no id, so one is derived from its characters for the tests.
    describe_item(ImGui::GetID(begin, end), text);
}

void strong_label(std::string_view text) {
    const char* begin = text.data();
    const char* end = text.data() + text.size();
    const ImGuiWindow* window = ImGui::GetCurrentWindow();
    const ImVec2 pos(window->DC.CursorPos.x,
                     window->DC.CursorPos.y + window->DC.CurrLineTextBaseOffset);
    // Bold is imitated by drawing the text twice, one point apart; the extra point of width makes
    // room for the second copy.
    const ImVec2 size = ImGui::CalcTextSize(begin, end) + ImVec2(1, 0);
    ImGui::ItemSize(size, 0.0f);
    // ItemSize has already reserved the space, so clipped text skips only the drawing and the
    // layout and scroll range stay the same.
    if (!ImGui::ItemAdd(ImRect(pos, pos + size), 0))
        return;
    ImGui::RenderText(pos, begin, end, false);
    ImGui::RenderText(pos + ImVec2(1, 0), begin, end, false);
    describe_item(ImGui::GetID(begin, end), text);
}

void spinner(float size) {
    const ImVec2 pos = ImGui::GetCursorScreenPos();
    ImGui::Dummy(ImVec2(size, size));
    // The 2 points keep the stroke inside the square: at size 20 the radius is 8 and the 2 point
    // line reaches 9 of the 10 available.
    const float radius = size / 2.0f - 2.0f;
    const ImVec2 center(pos.x + size / 2.0f, pos.y + size / 2.0f);
    // Six radians per second, a little under one turn; the angle comes from the clock, so the
    // speed does not depend on the frame rate.
    const float start = static_cast<float>(ImGui::GetTime()) * 6.0f;
    ImDrawList* draw = ImGui::GetWindowDrawList();
    draw->PathArcTo(center, radius, start, start + IM_PI * 1.5f, 24);
    draw->PathStroke(ImGui::GetColorU32(ImGuiCol_Text), false, 2.0f);
}

bool same_line_or_wrap(float width) {
    // SameLine comes first so that the space measured is what remains to the right of the previous
    // item. If `width` does not fit, NewLine ends that line and the next item starts below.
    ImGui::SameLine();
    if (ImGui::GetContentRegionAvail().x >= width)
        return true;
    ImGui::NewLine();
    ImGui::AlignTextToFramePadding();
    return false;
}

void next_group(float width) {
    // The separator's own point plus the spacing after it. It is drawn only if the group stays on
    // the line, so a wrapped line never begins with one.
    const float separator = ImGui::GetStyle().ItemSpacing.x + 1.0f;
    if (!same_line_or_wrap(separator + width))
        return;
    ImGui::SeparatorEx(ImGuiSeparatorFlags_Vertical);
    ImGui::SameLine();
}

float button_width(std::string_view text) {
    return ImGui::CalcTextSize(text.data(), text.data() + text.size()).x +
           ImGui::GetStyle().FramePadding.x * 2.0f;
}

// The status flags are those of the last item, so call this straight after the item described.
void describe_item(ImGuiID id, std::string_view text) {
    ImGuiContext& g = *GImGui;
    if (g.TestEngineHookItems) {
        const std::string label(text);
        IMGUI_TEST_ENGINE_ITEM_INFO(id, label.c_str(), g.LastItemData.StatusFlags);
    }
}

// A child area filling the rest of the window, its cursor placed so that a block of
// `content_height` sits in the middle, `lift` points higher.
bool begin_centered_area(const char* id, float content_height, float lift) {
    const ImVec2 size = ImGui::GetContentRegionAvail();
    const bool shown = ImGui::BeginChild(
        id, size, false, ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoBackground);
    // 400 points of height, a block of 100 and a lift of 20 give 130. A block taller than the area
    // starts at its top.
    const float top = std::max(0.0f, (size.y - content_height) / 2.0f - lift);
    ImGui::SetCursorPosY(ImGui::GetCursorPosY() + top);
    return shown;
}

// Call just before the item: with 500 points available, one 100 wide is moved 200 to the right. An
// item too wide stays at the left.
void center_next_item(float width) {
    const float avail = ImGui::GetContentRegionAvail().x;
    ImGui::SetCursorPosX(ImGui::GetCursorPosX() + std::max(0.0f, (avail - width) / 2.0f));
}

void centered_text(const char* text, ImGuiCol color) {
    center_next_item(ImGui::CalcTextSize(text).x);
    ImGui::PushStyleColor(ImGuiCol_Text, ImGui::GetStyleColorVec4(color));
    ImGui::TextUnformatted(text);
    ImGui::PopStyleColor();
}

void vertical_space(float points) {
    ImGui::Dummy(ImVec2(0, points));
}

void indexing_notice() {
    const float size = ImGui::GetFrameHeight();
    const char* label = "Indexation en cours…";
    // Three stacked items (spinner, gap of 6, text line) have two item spacings between them;
    // change this sum along with the calls below.
    const float height =
        size + 6 + ImGui::GetTextLineHeight() + ImGui::GetStyle().ItemSpacing.y * 2;
    if (begin_centered_area("indexing_notice", height, 0.0f)) {
        center_next_item(size);
        spinner(size);
        vertical_space(6);
        centered_text(label, ImGuiCol_Text);
    }
    ImGui::EndChild();
}

void failed_notice(std::string_view text) {
    if (begin_centered_area("failed_notice", ImGui::GetTextLineHeight(), 0.0f)) {
        center_next_item(ImGui::CalcTextSize(text.data(), text.data() + text.size()).x);
        // Pushed around label, which draws in the current text colour and also reports the message
        // to the tests.
        ImGui::PushStyleColor(ImGuiCol_Text, ERROR_COLOUR);
        label(text);
        ImGui::PopStyleColor();
    }
    ImGui::EndChild();
}

// Key repeat is left on, so a held Enter reports true again at ImGui's repeat rate.
bool enter_pressed() {
    return ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Enter)) ||
           ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_KeyPadEnter));
}

}  // namespace ostrany
