// What a document's views know of its columns: the names and kinds, read once per index and
// dialect, and how many columns the grid shows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/dialect.h"
#include "engine/file_source.h"
#include "engine/indexer.h"

namespace ostrany {

// Which rows of which file, read how, the columns were read from. Weak references: they must
// neither keep a closed file's index alive nor mistake a new index at a reused address for the
// old one.
struct ColumnsSource {
    std::weak_ptr<const FileSource> file;
    std::weak_ptr<const RowIndex> index;  // empty for the preview
    uint64_t row_count = 0;
    uint64_t data_end = 0;
    uint8_t separator = 0;
    bool has_header = false;
    bool latin1 = false;
    uint64_t kind_first_row = 0;
    // The first bytes of row 0, so that a header rewritten in place shows at once without
    // copying a long first row in every frame.
    std::vector<uint8_t> first_row_head;
};

struct ColumnsState {
    bool read = false;
    ColumnsSource source;
    // One per column the grid shows: as many as the widest row sampled or shown.
    std::vector<std::string> names;
    std::vector<ColumnKind> kinds;
    size_t header_fields = 0;  // fields of row 0, whose names stand as they are
};

}  // namespace ostrany
