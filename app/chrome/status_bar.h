// The bottom panel "status_bar": without a document the last error or "Prêt"; with one, the
// indexing progress, its result or its failure, then the file's size, opening time, encoding,
// separator and header flag.
#pragma once

#include <cstdint>
#include <string>

#include "app/state/viewer_app.h"

namespace ostrany {

void status_bar_contents(const ViewerApp& app);

// processed / total in single precision, 1 when total is 0; not clamped.
float indexing_fraction(uint64_t processed, uint64_t total);
// "indexation 42%".
std::string indexing_text(float fraction);
// "1 234 567 lignes · indexé en 2.50 s".
std::string index_ready_text(uint64_t rows, double elapsed_ms);
// "12.35 Mo · ouvert (mmap) en 3.46 ms · UTF-8 · sép. ";" · en-tête oui".
std::string file_properties_text(const Document& document);

}  // namespace ostrany
