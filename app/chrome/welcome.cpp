/*
 * Draws a vertically centred block with the title, an invitation, two buttons and a line of tips,
 * and hands the clicks back without acting on them. The block's height is computed before anything
 * is drawn, since centring needs it up front.
 */
#include "app/chrome/welcome.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cmath>

#include "app/toolkit/style.h"
#include "app/toolkit/widgets.h"

namespace ostrany {

namespace {

constexpr const char* OPEN_LABEL = "Ouvrir un fichier… (⌘O)";
constexpr const char* SAMPLE_LABEL = "Essayer avec un fichier d'exemple";
constexpr const char* INVITATION = "Glissez un CSV, TSV ou fichier de log ici pour commencer.";
constexpr const char* TIPS =
    "⌘F pour chercher · ⌘L pour aller à une ligne · glisser-déposer pour ouvrir";

float button_width(const char* label) {
    return ImGui::CalcTextSize(label).x + ImGui::GetStyle().FramePadding.x * 2.0f;
}

}  // namespace

Rgba open_button_fill(bool dark_mode) {
    // In premultiplied colour the channels scale along with alpha, so the factor makes the accent
    // more transparent rather than darker.
    return scale_premultiplied(accent_color(dark_mode), dark_mode ? 0.45f : 0.18f);
}

WelcomeClicks welcome_buttons(const GuiContext& gui) {
    const float spacing = ImGui::GetStyle().ItemSpacing.x;
    // Centring places only the next item, so the width of the whole row, gap included, must be
    // known before the first button.
    center_next_item(button_width(OPEN_LABEL) + spacing + button_width(SAMPLE_LABEL));
    WelcomeClicks clicks;
    ImGui::PushStyleColor(ImGuiCol_Button,
                          premultiplied_to_imgui(open_button_fill(active_style(gui).dark_mode)));
    clicks.open_clicked = ImGui::Button(OPEN_LABEL);
    ImGui::PopStyleColor();
    ImGui::SameLine();
    clicks.sample_clicked = ImGui::Button(SAMPLE_LABEL);
    return clicks;
}

WelcomeClicks welcome_screen(const GuiContext& gui) {
    const ImGuiStyle& style = ImGui::GetStyle();
    // The heading font is pushed here only to measure its line.
    ImGui::PushFont(gui.fonts.heading);
    const float heading_height = ImGui::GetTextLineHeight();
    ImGui::PopFont();
    const float line = ImGui::GetTextLineHeight();
    // Must match what is drawn below: four rows and three spaces make seven items, each counted
    // with one item spacing. Adding or resizing an item there means changing this sum.
    const float height = heading_height + 4 + line + 18 + ImGui::GetFrameHeight() + 20 + line +
                         style.ItemSpacing.y * 7;

    WelcomeClicks clicks;
    if (begin_centered_area("welcome", height, 32.0f)) {
        ImGui::PushFont(gui.fonts.heading);
        centered_text("Ostrany", ImGuiCol_Text);
        ImGui::PopFont();
        vertical_space(4);
        centered_text(INVITATION, ImGuiCol_TextDisabled);
        vertical_space(18);
        clicks = welcome_buttons(gui);
        vertical_space(20);
        centered_text(TIPS, ImGuiCol_TextDisabled);
    }
    // Called even when the area reports nothing visible, as ImGui requires for child windows.
    ImGui::EndChild();
    return clicks;
}

}  // namespace ostrany
