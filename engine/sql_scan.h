// The document's own rows as the SQL table "data": the same row index, field splitter, quote
// rule, header and decoding as the table, with ragged rows padded with nulls.
#pragma once

#include <duckdb.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/file_source.h"

namespace ostrany {

// The table function behind "data": the only scan a query's plan may hold. A user's query may
// not call it by name.
inline constexpr std::string_view DOCUMENT_ROWS_FUNCTION = "ostrany_document_rows";

// How the table reads the document.
struct DocumentReading {
    std::filesystem::path path;
    uint8_t delimiter = ',';
    bool has_header = true;
    bool latin1 = false;
};

// A text as an SQL string literal.
std::string sql_literal(std::string_view text);

// The table function's column holding each row's number in the file; "data" does not show it.
inline constexpr std::string_view ROW_COLUMN = "row";

// A column of "data": its name, and the type its values are read in.
struct DataColumn {
    std::string name;
    std::string type = "VARCHAR";
};

// What "data" is made of.
struct DocumentTable {
    uint64_t rows = 0;  // data rows
    std::vector<DataColumn> columns;
    std::optional<std::string> date_format;
    std::optional<std::string> timestamp_format;
};

// Indexes `source`, the file of `reading` opened, then registers "data" on `connection` as a view
// over its rows: column names from the header row, types as DuckDB's sniffer infers them from
// the first `sample_records` records. A value that does not convert to its column's type ends
// the query with an error that failed_column() reads, never a silent null. The view's rows are
// the table's data rows, in any order. Returns what "data" is made of, or DuckDB's message.
// A table of very many columns is read as text, since DuckDB binds views of many columns
// slowly.
std::expected<DocumentTable, std::string> register_document_rows(
    duckdb_connection connection, const DocumentReading& reading, duckdb_database database,
    std::shared_ptr<const FileSource> source, size_t sample_records);

// The column of "data" whose value did not convert, from the error that ended a query.
std::optional<size_t> failed_column(std::string_view error);

// The first row whose value did not convert to its column's type.
struct FailedConversion {
    size_t column = 0;
    uint64_t row = 0;  // in the file
    std::string value;
};

// The first row of the file whose value in `column` does not convert; none when every value
// does (or the column is text).
std::expected<std::optional<FailedConversion>, std::string> first_failed_conversion(
    duckdb_connection connection, const DocumentTable& table, size_t column);

// "La colonne « {} » est lue comme texte : la ligne {} (« {} ») n'est pas un nombre." (or une
// date, une date avec heure, une heure, un booléen), with the row as the table numbers it.
std::string conversion_note(const DocumentTable& table, const FailedConversion& failure);

// Registers "data" again with `column` read as text.
std::expected<void, std::string> read_as_text(duckdb_connection connection, DocumentTable& table,
                                              size_t column);

}  // namespace ostrany
