/*
 * Builds a light and a dark style, selects one by the theme preference and copies it into ImGui.
 * default_styles fills the pair with ImGui's own colours, setup_style then writes the
 * application's spacing, rounding and accent over them, and apply_theme sets the preference that
 * active_style reads. use_active_style overwrites ImGui's whole style, so lasting changes belong
 * in the stored styles.
 */
#include "app/toolkit/style.h"

#include <algorithm>

namespace ostrany {

namespace {

// The selection is the accent with all four premultiplied channels scaled, so the factor acts as
// its opacity. The light accent (37, 99, 235, 255) becomes (13, 35, 82, 89).
constexpr float LIGHT_SELECTION_FACTOR = 0.35f;
// ImGui's light frames are as white as its menus: an unchecked box or radio button vanished.
const ImVec4 LIGHT_FRAME_BG(0.80f, 0.80f, 0.80f, 1.0f);
constexpr float DARK_SELECTION_FACTOR = 0.55f;

// Clamped before the cast, because converting a float outside the range of uint8_t is undefined.
uint8_t scale_channel(uint8_t value, float factor) {
    const float scaled = static_cast<float>(value) * factor + 0.5f;
    return static_cast<uint8_t>(std::clamp(scaled, 0.0f, 255.0f));
}

// `dark_mode` must be set beforehand, as it picks the accent and the factor. Colours not assigned
// here keep what default_styles gave them.
void write_style_values(ThemeStyle& style) {
    const Rgba accent = accent_color(style.dark_mode);
    const Rgba selection_bg = scale_premultiplied(
        accent, style.dark_mode ? DARK_SELECTION_FACTOR : LIGHT_SELECTION_FACTOR);

    ImGuiStyle& s = style.imgui;
    s.ItemSpacing = ImVec2(8, 6);
    style.button_padding = ImVec2(10, 5);
    s.FramePadding = style.button_padding;
    style.min_interactive_height = 26.0f;
    style.window_margin = 12;
    s.WindowPadding = ImVec2(8, 8);  // menus and pop-ups
    s.ItemInnerSpacing.x = 6.0f;     // between a check box or radio button and its label
    s.WindowRounding = 10;
    s.PopupRounding = 6;
    s.FrameRounding = 6;
    s.GrabRounding = 6;
    s.TabRounding = 6;

    style.hyperlink_color = accent;
    style.selection_stroke = accent;
    style.selection_bg = selection_bg;
    style.active_bg_stroke = accent;
    style.active_fg_stroke = accent;

    s.Colors[ImGuiCol_NavHighlight] = opaque_to_imgui(accent);
    // The selection is translucent and premultiplied, so it needs the division by alpha that the
    // opaque accent can do without.
    s.Colors[ImGuiCol_TextSelectedBg] = premultiplied_to_imgui(selection_bg);
    s.Colors[ImGuiCol_Header] = premultiplied_to_imgui(selection_bg);
    s.Colors[ImGuiCol_SliderGrabActive] = opaque_to_imgui(accent);
    s.Colors[ImGuiCol_ResizeGripActive] = opaque_to_imgui(accent);
    s.Colors[ImGuiCol_SeparatorActive] = opaque_to_imgui(accent);
    if (!style.dark_mode)
        s.Colors[ImGuiCol_FrameBg] = LIGHT_FRAME_BG;
}

}  // namespace

Rgba accent_color(bool dark_mode) {
    return dark_mode ? DARK_ACCENT : LIGHT_ACCENT;
}

Rgba scale_premultiplied(Rgba color, float factor) {
    return {scale_channel(color.r, factor), scale_channel(color.g, factor),
            scale_channel(color.b, factor), scale_channel(color.a, factor)};
}

ImVec4 premultiplied_to_imgui(Rgba color) {
    // Full transparency holds no colour to recover, and dividing by its alpha would be a division
    // by zero.
    if (color.a == 0)
        return ImVec4(0, 0, 0, 0);
    const float alpha = static_cast<float>(color.a);
    // Undoes the premultiplication: (13, 35, 82, 89) gives about 0.15, 0.39, 0.92 with alpha 0.35.
    // A channel above its alpha is capped at 1.
    return ImVec4(std::min(color.r / alpha, 1.0f), std::min(color.g / alpha, 1.0f),
                  std::min(color.b / alpha, 1.0f), alpha / 255.0f);
}

ImVec4 opaque_to_imgui(Rgba color) {
    return ImVec4(color.r / 255.0f, color.g / 255.0f, color.b / 255.0f, color.a / 255.0f);
}

Styles default_styles() {
    Styles styles;
    styles.light.dark_mode = false;
    ImGui::StyleColorsLight(&styles.light.imgui);
    styles.dark.dark_mode = true;
    ImGui::StyleColorsDark(&styles.dark.imgui);
    // Keeps the padding that use_active_style reads equal to ImGui's own until setup_style
    // replaces it.
    for (ThemeStyle* style : {&styles.light, &styles.dark})
        style->button_padding = style->imgui.FramePadding;
    return styles;
}

void setup_style(GuiContext& gui) {
    write_style_values(gui.styles.light);
    write_style_values(gui.styles.dark);
}

// Written to both styles, so that the time does not depend on which one is active.
void set_animation_time(GuiContext& gui, float seconds) {
    gui.styles.light.animation_time = seconds;
    gui.styles.dark.animation_time = seconds;
}

void apply_theme(GuiContext& gui, Theme theme) {
    if (theme != Theme::System) {
        gui.styles.preference = theme;
        return;
    }
    // The answer is stored as Light or Dark, so a later change of the system's theme counts only
    // when this is called again. This path needs `gui.platform` to be set.
    if (const auto system = gui.platform->system_theme())
        gui.styles.preference = *system == SystemTheme::Dark ? Theme::Dark : Theme::Light;
}

const ThemeStyle& active_style(const GuiContext& gui) {
    switch (gui.styles.preference.value) {
        case Theme::Light:
            return gui.styles.light;
        case Theme::Dark:
            return gui.styles.dark;
        case Theme::System:
            break;
    }
    // A null platform counts as an unknown system theme.
    const auto system = gui.platform ? gui.platform->system_theme() : std::nullopt;
    // An empty optional never equals Light, so the unknown case falls to the dark style.
    return system == SystemTheme::Light ? gui.styles.light : gui.styles.dark;
}

void use_active_style(const GuiContext& gui) {
    const ThemeStyle& style = active_style(gui);
    ImGuiStyle& target = ImGui::GetStyle();
    // Replaces every field, so the padding computed below has to follow this copy and be redone
    // after each one.
    target = style.imgui;
    // ImGui has no minimum widget height: frames grow with their vertical padding instead.
    const ImGuiIO& io = ImGui::GetIO();
    // The default font if one is set, else the first loaded; 13 stands in when there is none yet.
    const ImFont* font =
        io.FontDefault ? io.FontDefault : (io.Fonts->Fonts.empty() ? nullptr : io.Fonts->Fonts[0]);
    const float font_size = font ? font->FontSize : 13.0f;
    // With a minimum height of 26 and a padding of 5, a 14 point font gets (26 - 14) / 2 = 6 and a
    // frame of exactly 26. An 18 point font would get 4, so the padding of 5 wins and the frame is
    // 28 high.
    target.FramePadding.y =
        std::max(style.button_padding.y, (style.min_interactive_height - font_size) / 2.0f);
}

}  // namespace ostrany
