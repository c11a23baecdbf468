// The light and dark styles: spacing, padding, rounding, the accent and selection colours, the
// theme preference and the animation time.
#pragma once

#include <imgui.h>

#include "app/toolkit/gui.h"
#include "app/toolkit/theme.h"

namespace ostrany {

inline constexpr Rgba LIGHT_ACCENT{0x25, 0x63, 0xEB, 255};
inline constexpr Rgba DARK_ACCENT{0x5A, 0x9C, 0xF8, 255};

Rgba accent_color(bool dark_mode);
// Each channel times `factor`, plus 0.5, clamped to 0..255 and truncated (single precision, so
// that 90 x 0.45 gives 41 as it should).
Rgba scale_premultiplied(Rgba color, float factor);
// ImGui takes straight alpha.
ImVec4 premultiplied_to_imgui(Rgba color);
ImVec4 opaque_to_imgui(Rgba color);

// The toolkit's own light and dark styles, before setup_style.
Styles default_styles();
void setup_style(GuiContext& gui);
void set_animation_time(GuiContext& gui, float seconds);
// Light and Dark choose their style; System takes the operating system's theme when the shell
// knows it, and otherwise leaves the preference as it is.
void apply_theme(GuiContext& gui, Theme theme);

// The style the theme preference selects; with System and no known system theme, ImGui's own
// default, the dark style.
const ThemeStyle& active_style(const GuiContext& gui);
// Copies the active style into ImGui's context; the shell calls it before every frame.
void use_active_style(const GuiContext& gui);

}  // namespace ostrany
