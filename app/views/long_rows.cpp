/*
 * Tells long rows from ordinary ones and reads the start of their fields for the table view.
 */
#include "app/views/long_rows.h"

#include "app/toolkit/widgets.h"
#include "engine/rows.h"

namespace ostrany {

bool is_long_row(const RowIndex& index, uint64_t row) {
    // Checked first, as the span is asked for existing rows only.
    if (row >= index.row_count())
        return false;
    const auto [begin, end] = index.row_span(row);
    // A row of exactly 64 KiB is not long.
    return end - begin > LONG_ROW_BYTES;
}

LongRowCells read_long_row_cells(const FileSource& file, const RowIndex& index, uint64_t row,
                                 uint8_t separator, bool latin1, size_t first, size_t end) {
    std::vector<uint8_t> bytes;
    std::vector<std::string> fields;
    // A character cut by the bound decodes wrongly only past the head that is kept.
    constexpr size_t DECODED_BYTES = LONG_TEXT_HEAD_BYTES + 4;
    LongRowCells cells{first, end, 0, {}};
    cells.count = split_field_range_into(read_prepared_row(file, index, row, bytes), separator,
                                         latin1, first, end, fields, DECODED_BYTES);
    // Fields are indexed by column, so heads[0] belongs to column `first`; a row with fewer fields
    // leaves `heads` shorter or empty.
    for (size_t k = first; k < fields.size(); ++k)
        cells.heads.emplace_back(utf8_prefix(fields[k], LONG_TEXT_HEAD_BYTES));
    return cells;
}

}  // namespace ostrany
