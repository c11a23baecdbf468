// The window "Réinterpréter avec…": another separator or header choice for the active document,
// and the view reset.
#pragma once

#include <imgui.h>
#include <imgui_internal.h>

#include <cstdint>

#include "app/state/viewer_app.h"

namespace ostrany {

// The window while a document is active and `reinterpret.open`, and what its buttons ask; it
// opens inside `area`, clear of the toolbar.
void show_reinterpret_window(ViewerApp& app, const ImRect& area);

struct ReinterpretClicks {
    bool apply = false;
    bool cancel = false;
};

// "Séparateur :", the separator choices, the header box and the two buttons.
ReinterpretClicks reinterpret_window(uint8_t& separator, bool& has_header);
// One row of radio buttons: "," ";" "tab" "|".
void separator_choices(uint8_t& separator);
// "Appliquer" and "Annuler".
ReinterpretClicks reinterpret_buttons();

// The chosen separator and header flag on the active document; its view, sort, filter, search
// and selection reset. Another separator reads the rows again, and its view job is dropped.
void apply_reinterpret(ViewerApp& app);

}  // namespace ostrany
