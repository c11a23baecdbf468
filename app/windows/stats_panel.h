// The statistics panel of one column, on the right of the view.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "app/state/viewer_app.h"
#include "app/toolkit/panels.h"

namespace ostrany {

struct StatsPanelClicks {
    bool close = false;   // "✕"
    bool cancel = false;  // "✕ Annuler"
};

// "Statistiques : {}" and the close button; true when it was clicked.
bool stats_panel_header(std::string_view column_name);
StatsPanelClicks stats_panel_contents(std::string_view column_name, const StatsPanel& panel);
// A bar 80 points wide for `largest`, then "{value} ({count})".
void frequent_value_row(std::string_view value, uint64_t count, uint64_t largest);
// The shortest plain decimal text that reads back as `value`: 12, 5.69, 1 and 21 zeros.
std::string plain_number_text(double value);

// Shows the active document's panel when it has one, then closes or cancels as clicked.
void show_stats_panel(ViewerApp& app, PanelLayout& layout);

}  // namespace ostrany
