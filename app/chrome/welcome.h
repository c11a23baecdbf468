// The welcome screen shown while no document is open.
#pragma once

#include "app/toolkit/gui.h"

namespace ostrany {

struct WelcomeClicks {
    bool open_clicked = false;    // "Ouvrir un fichier… (⌘O)"
    bool sample_clicked = false;  // "Essayer avec un fichier d'exemple"
};

// Fills the rest of the current window; the caller acts on the clicks.
WelcomeClicks welcome_screen(const GuiContext& gui);
// The two buttons on one row, centred at the cursor's line.
WelcomeClicks welcome_buttons(const GuiContext& gui);

// The fill of the open button: the accent scaled by 0.45 in the dark style and 0.18 in the light
// one (premultiplied).
Rgba open_button_fill(bool dark_mode);

}  // namespace ostrany
