// The top panel "toolbar": its first row (opening files, recent files, the sample file, the open
// file's name, reinterpretation, the view mode and the "Affichage ▾" menu), then the search
// and filter row.
#pragma once

#include <filesystem>
#include <optional>
#include <span>

#include "app/state/settings.h"
#include "app/state/viewer_app.h"
#include "app/toolkit/gui.h"

namespace ostrany {

void toolbar_contents(ViewerApp& app);
// "Ouvrir…": the open dialog, then the chosen file in place of the active document.
void open_file_from_dialog(ViewerApp& app);
// The first row; its clicks take effect at once.
void file_controls(ViewerApp& app);
// The menu button "Affichage ▾".
void view_menu(ViewerApp& app);
// Theme and reduced motion; a change is applied and saved at once.
void view_menu_contents(AppConfig& config, GuiContext& gui);
// One entry per recent path; a click puts that path into `chosen`.
void recent_files_menu(std::span<const std::filesystem::path> recent,
                       std::optional<std::filesystem::path>& chosen);

}  // namespace ostrany
