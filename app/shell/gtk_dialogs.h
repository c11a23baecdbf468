// The native file dialogs, through GTK (initialised on first use), run modally.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "app/toolkit/platform.h"

namespace ostrany {

std::optional<std::filesystem::path> gtk_open_dialog(const FileFilter& filter);
std::optional<std::filesystem::path> gtk_save_dialog(const FileFilter& filter,
                                                     const std::string& file_name);

}  // namespace ostrany
