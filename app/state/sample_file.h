// The built-in sample file: a small CSV of sales records that a new user can try everything on.
#pragma once

#include <expected>
#include <filesystem>
#include <string_view>

#include "engine/file_source.h"

namespace ostrany {

struct ViewerApp;

inline constexpr std::string_view SAMPLE_FILE_NAME = "ostrany_sample.csv";

// The contents: a header "date,produit,montant,pays,statut" and 200 rows, UTF-8, LF line ends.
extern const std::string_view SAMPLE_CSV;

// Writes SAMPLE_CSV anew to "ostrany_sample.csv" in a directory of this user only:
// $XDG_RUNTIME_DIR when it is set and private, else "ostrany-{uid}" (mode 0700) in the
// temporary directory. A link in its place is not followed.
std::expected<std::filesystem::path, IoError> write_sample_file();
// Writes the sample and opens it into the active slot; a failure to write goes to
// ViewerApp::error_message.
void open_sample_file(ViewerApp& app);

}  // namespace ostrany
