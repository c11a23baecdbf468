#include "app/views/columns.h"

#include <fmt/format.h>

#include <memory>
#include <optional>

#include "engine/rows.h"

namespace ostrany {

namespace {

// Which rows of which file a result was computed from. Weak references: a memo must neither
// keep a closed file's index alive nor mistake a new index at a reused address for the old one.
// The first row's bytes are read again each time, so that a file rewritten in place under the
// same index shows its new header at once.
struct RowsIdentity {
    std::weak_ptr<const FileSource> file;
    std::weak_ptr<const RowIndex> index;  // empty for the preview
    uint64_t row_count = 0;
    uint64_t data_end = 0;
    std::vector<uint8_t> first_row;

    static RowsIdentity of(const Document& document) {
        RowsIdentity identity;
        identity.file = document.file;
        if (const auto* ready = std::get_if<IndexState::Ready>(&document.index.value))
            identity.index = ready->index;
        const RowIndex& rows = index_in_use(document);
        identity.row_count = rows.row_count();
        identity.data_end = rows.data_end();
        const auto bytes = read_prepared_row(*document.file, rows, 0, identity.first_row);
        identity.first_row.assign(bytes.begin(), bytes.end());
        return identity;
    }

    bool matches(const RowsIdentity& other) const {
        return !file.expired() && same(file, other.file) && same(index, other.index) &&
               row_count == other.row_count && data_end == other.data_end &&
               first_row == other.first_row;
    }

  private:
    template <class T>
    static bool same(const std::weak_ptr<T>& a, const std::weak_ptr<T>& b) {
        return !a.owner_before(b) && !b.owner_before(a);
    }
};

// The views ask for the names and kinds in every frame; reading 200 rows per column each time
// would cost a wide file milliseconds per frame. Every input is part of the key, so a new index,
// separator or header flag shows at the next frame as it would without the memo.
struct NamesMemo {
    RowsIdentity rows;
    uint8_t separator = 0;
    bool has_header = false;
    bool latin1 = false;
    std::vector<std::string> names;
};

struct KindsMemo {
    RowsIdentity rows;
    uint8_t separator = 0;
    bool latin1 = false;
    uint64_t first_row = 0;
    std::vector<std::optional<ColumnKind>> kinds;  // by column, filled on demand
};

// The user-interface thread is the only caller.
std::optional<NamesMemo> names_memo;
std::optional<KindsMemo> kinds_memo;

std::vector<std::string> read_column_names(const Document& document) {
    const RowIndex& rows = index_in_use(document);
    auto row0 = read_row_range(*document.file, rows, 0, std::min<uint64_t>(1, rows.row_count()),
                               document.separator, document.latin1);
    if (row0.empty())
        return {};
    if (document.has_header)
        return std::move(row0.front().fields);
    return default_column_names(1, row0.front().fields.size());
}

uint64_t kind_sample_first_row(const Document& document) {
    return document.has_header && document.view_mode == ViewMode::Table ? 1 : 0;
}

KindsMemo& kinds_for(const Document& document) {
    const RowsIdentity rows = RowsIdentity::of(document);
    const uint64_t first_row = kind_sample_first_row(document);
    if (!kinds_memo || !kinds_memo->rows.matches(rows) ||
        kinds_memo->separator != document.separator || kinds_memo->latin1 != document.latin1 ||
        kinds_memo->first_row != first_row) {
        kinds_memo = KindsMemo{rows, document.separator, document.latin1, first_row, {}};
    }
    return *kinds_memo;
}

ColumnKind kind_in(KindsMemo& memo, const Document& document, size_t column) {
    if (memo.kinds.size() <= column)
        memo.kinds.resize(column + 1);
    auto& kind = memo.kinds[column];
    if (!kind) {
        kind = infer_column_kind(*document.file, index_in_use(document), document.separator, column,
                                 memo.first_row, document.latin1);
    }
    return *kind;
}

}  // namespace

const RowIndex& index_in_use(const Document& document) {
    if (const auto* ready = std::get_if<IndexState::Ready>(&document.index.value))
        return *ready->index;
    return document.preview;
}

std::vector<std::string> column_names(const Document& document) {
    const RowsIdentity rows = RowsIdentity::of(document);
    if (!names_memo || !names_memo->rows.matches(rows) ||
        names_memo->separator != document.separator ||
        names_memo->has_header != document.has_header || names_memo->latin1 != document.latin1) {
        names_memo = NamesMemo{rows, document.separator, document.has_header, document.latin1,
                               read_column_names(document)};
    }
    return names_memo->names;
}

std::vector<std::string> default_column_names(uint64_t first, uint64_t last) {
    std::vector<std::string> names;
    if (last < first)
        return names;
    for (uint64_t i = first;; ++i) {
        names.push_back(fmt::format("Colonne {}", i));
        if (i == last)
            return names;
    }
}

ColumnKind column_kind(const Document& document, size_t column) {
    return kind_in(kinds_for(document), document, column);
}

std::vector<ColumnKind> column_kinds(const Document& document, size_t start, size_t end) {
    KindsMemo& memo = kinds_for(document);
    std::vector<ColumnKind> kinds;
    for (size_t column = start; column < end; ++column)
        kinds.push_back(kind_in(memo, document, column));
    return kinds;
}

std::string format_thousands(uint64_t n) {
    const std::string digits = fmt::format("{}", n);
    std::string out;
    out.reserve(digits.size() + digits.size() / 3);
    for (size_t i = 0; i < digits.size(); ++i) {
        const size_t from_right = digits.size() - i;
        if (i > 0 && from_right % 3 == 0)
            out.push_back(' ');
        out.push_back(digits[i]);
    }
    return out;
}

}  // namespace ostrany
