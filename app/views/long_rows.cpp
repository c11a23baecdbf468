#include "app/views/long_rows.h"

namespace ostrany {

bool is_long_row(const RowIndex& index, uint64_t row) {
    if (row >= index.row_count())
        return false;
    const auto [begin, end] = index.row_span(row);
    return end - begin > LONG_ROW_BYTES;
}

}  // namespace ostrany
