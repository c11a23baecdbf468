// The names and kinds of a document's columns, and numbers grouped by thousands, shared by the
// views, the toolbar, the panels and the export.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "app/state/viewer_app.h"
#include "engine/dialect.h"
#include "engine/indexer.h"
#include "engine/text.h"  // format_thousands

namespace ostrany {

// The RowIndex the views read through: the finished index, else the preview.
const RowIndex& index_in_use(const Document& document);

// One name per column: the fields of row 0 with a header row, else "Colonne 1" … "Colonne k";
// columns past row 0's fields (a wider row sampled or shown) are named "Colonne {}" after
// their number. Empty when there is no row. Read again only when the index, the dialect or the
// start of row 0 changes.
const std::vector<std::string>& column_names(const Document& document);
// The fields of the header row alone (none without one): names that do not change with the
// rows sampled or shown.
std::vector<std::string> header_row_names(const Document& document);
// "Colonne {first}" … "Colonne {last}"; empty when last < first.
std::vector<std::string> default_column_names(uint64_t first, uint64_t last);
// The kind of one column, sampled without the header row in the Table view; Text past the
// columns sampled.
ColumnKind column_kind(const Document& document, size_t column);
std::vector<ColumnKind> column_kinds(const Document& document, size_t start, size_t end);
// A row of `fields` fields was shown: the columns grow to hold them, until the index or the
// dialect changes.
void widen_columns(Document& document, size_t fields);

}  // namespace ostrany
