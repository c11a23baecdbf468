// What the user interface holds of the GUI toolkit besides ImGui's own context: the shell's
// services, the light and dark styles with the theme preference, and the fonts.
#pragma once

#include <imgui.h>

#include <cstdint>

#include "app/toolkit/platform.h"
#include "app/toolkit/theme.h"

namespace ostrany {

// A colour with 8-bit channels; premultiplied or not as its user says.
struct Rgba {
    uint8_t r = 0;
    uint8_t g = 0;
    uint8_t b = 0;
    uint8_t a = 255;
    friend bool operator==(const Rgba&, const Rgba&) = default;
};

// The animation time of the styles, unless reduced motion turns animations off.
inline constexpr float ANIMATION_SECONDS = 1.0f / 12.0f;

// One of the two styles. ImGui has one style at a time; what it has no field for is kept here
// and used by our own widgets.
struct ThemeStyle {
    bool dark_mode = false;
    ImGuiStyle imgui;
    Rgba hyperlink_color;
    Rgba selection_stroke;
    Rgba selection_bg;  // premultiplied
    Rgba active_bg_stroke;
    Rgba active_fg_stroke;
    ImVec2 button_padding;
    float min_interactive_height = 0;
    float window_margin = 0;  // floating windows; ImGui's WindowPadding serves menus
    float animation_time = ANIMATION_SECONDS;
};

struct Styles {
    ThemeStyle light;
    ThemeStyle dark;
    Theme preference = Theme::System;
};

class GlyphFallback;

// Fonts of the atlas; null means ImGui's default font.
struct Fonts {
    ImFont* text = nullptr;
    ImFont* mono = nullptr;
    ImFont* heading = nullptr;          // 28 points, the product name of the welcome screen
    ImFont* small = nullptr;            // the status bar
    GlyphFallback* fallback = nullptr;  // other scripts, when the shell has set it up
};

struct GuiContext {
    Platform* platform = nullptr;
    Styles styles;
    Fonts fonts;
};

}  // namespace ostrany
