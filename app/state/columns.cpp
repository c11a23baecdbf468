#include "app/state/columns.h"

#include <fmt/format.h>

#include <array>
#include <span>

#include "engine/rows.h"

namespace ostrany {

namespace {

constexpr size_t FIRST_ROW_HEAD_BYTES = 4096;
// What the kinds read of a sampled row, on the user-interface thread: more than any row the views
// read whole in a frame, so that the kinds of such rows are those of all their fields.
constexpr uint64_t KIND_ROW_HEAD_BYTES = 64 * 1024;
// What the names read of a header row, on the user-interface thread: a file of one long line
// read with a header must not be read whole for its names.
constexpr uint64_t HEADER_ROW_HEAD_BYTES = 1024 * 1024;

// Up to FIRST_ROW_HEAD_BYTES of row 0; empty when there is no row or it cannot be read.
std::span<const uint8_t> first_row_head(const FileSource& file, const RowIndex& rows,
                                        std::span<uint8_t> buffer) {
    if (rows.row_count() == 0)
        return {};
    const auto [start, end] = rows.row_span(0);
    const auto part =
        buffer.first(static_cast<size_t>(std::min<uint64_t>(end - start, buffer.size())));
    if (!file.read_into(start, part))
        return {};
    return part;
}

template <class T, class U>
bool same_owner(const std::weak_ptr<T>& a, const U& b) {
    return !a.owner_before(b) && !b.owner_before(a);
}

uint64_t kind_sample_first_row(const Document& document) {
    return document.has_header && document.view_mode == ViewMode::Table ? 1 : 0;
}

ColumnsSource source_of(const Document& document, std::span<const uint8_t> head) {
    const RowIndex& rows = index_in_use(document);
    return ColumnsSource{document.file,
                         document.index.ready_index(),
                         rows.row_count(),
                         rows.data_end(),
                         document.separator,
                         document.has_header,
                         document.latin1,
                         kind_sample_first_row(document),
                         {head.begin(), head.end()}};
}

bool reads_same(const ColumnsSource& source, const Document& document,
                std::span<const uint8_t> head) {
    const RowIndex& rows = index_in_use(document);
    return same_owner(source.file, document.file) &&
           same_owner(source.index, document.index.ready_index()) &&
           source.row_count == rows.row_count() && source.data_end == rows.data_end() &&
           source.separator == document.separator && source.has_header == document.has_header &&
           source.latin1 == document.latin1 &&
           source.kind_first_row == kind_sample_first_row(document) &&
           std::equal(head.begin(), head.end(), source.first_row_head.begin(),
                      source.first_row_head.end());
}

void widen(ColumnsState& columns, size_t count) {
    for (size_t k = columns.names.size(); k < count; ++k)
        columns.names.push_back(fmt::format("Colonne {}", k + 1));
    if (columns.kinds.size() < count)
        columns.kinds.resize(count, ColumnKind::Text);
}

// The fields of row 0 within its first HEADER_ROW_HEAD_BYTES; the field cut there is left out.
std::vector<std::string> header_fields(const Document& document, const RowIndex& rows) {
    std::vector<std::string> fields;
    std::vector<uint8_t> buffer;
    const auto [start, end] = rows.row_span(0);
    if (end - start <= HEADER_ROW_HEAD_BYTES) {
        split_fields_into(read_prepared_row(*document.file, rows, 0, buffer), document.separator,
                          document.latin1, fields);
        return fields;
    }
    buffer.resize(static_cast<size_t>(HEADER_ROW_HEAD_BYTES));
    if (!document.file->read_into(start, buffer))
        return fields;
    split_fields_into(strip_bom(0, buffer), document.separator, document.latin1, fields);
    if (!fields.empty())
        fields.pop_back();
    return fields;
}

// The header row split once for the names, the sampled rows split once each for all the kinds.
// Without a header, row 0 is among the sampled rows.
ColumnsState read_columns(const Document& document, std::span<const uint8_t> head) {
    ColumnsState columns;
    columns.read = true;
    columns.source = source_of(document, head);
    const RowIndex& rows = index_in_use(document);
    std::vector<std::string> row0;
    if (document.has_header && rows.row_count() > 0)
        row0 = header_fields(document, rows);
    columns.kinds =
        infer_column_kinds(*document.file, rows, document.separator, columns.source.kind_first_row,
                           document.latin1, KIND_ROW_HEAD_BYTES);
    const size_t count = std::max(row0.size(), columns.kinds.size());
    if (document.has_header) {
        columns.header_fields = row0.size();
        columns.names = std::move(row0);
    }
    widen(columns, count);
    return columns;
}

const ColumnsState& columns_of(const Document& document) {
    std::array<uint8_t, FIRST_ROW_HEAD_BYTES> buffer;
    const auto head = first_row_head(*document.file, index_in_use(document), buffer);
    if (!document.columns.read || !reads_same(document.columns.source, document, head))
        document.columns = read_columns(document, head);
    return document.columns;
}

}  // namespace

const RowIndex& index_in_use(const Document& document) {
    if (const auto* ready = std::get_if<IndexState::Ready>(&document.index.value))
        return *ready->index;
    return document.preview;
}

const std::vector<std::string>& column_names(const Document& document) {
    return columns_of(document).names;
}

std::vector<std::string> header_row_names(const Document& document) {
    const ColumnsState& columns = columns_of(document);
    return {columns.names.begin(),
            columns.names.begin() + static_cast<std::ptrdiff_t>(columns.header_fields)};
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
    const auto& kinds = columns_of(document).kinds;
    return column < kinds.size() ? kinds[column] : ColumnKind::Text;
}

std::vector<ColumnKind> column_kinds(const Document& document, size_t start, size_t end) {
    const auto& kinds = columns_of(document).kinds;
    std::vector<ColumnKind> out;
    for (size_t column = start; column < end; ++column)
        out.push_back(column < kinds.size() ? kinds[column] : ColumnKind::Text);
    return out;
}

void widen_columns(Document& document, size_t fields) {
    columns_of(document);
    widen(document.columns, fields);
}

}  // namespace ostrany
