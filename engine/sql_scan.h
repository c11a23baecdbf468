// The document's own rows as the SQL table "data", for files that DuckDB's CSV reader refuses
// or may read otherwise than the table: the same row index, field splitter, quote rule and
// decoding as the table, with ragged rows padded with nulls.
#pragma once

#include <duckdb.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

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

// The file is checked in chunks of this many bytes, in parallel.
inline constexpr uint64_t LINE_END_CHECK_CHUNK_BYTES = 2 * 1024 * 1024;

// True when DuckDB's reader could accept the file and still read other rows than the table: a
// line end right after a line feed (it skips blank lines), at the file's start, or a carriage
// return alone (it may take it for a line end).
bool duckdb_may_read_other_rows(const FileSource& source);

// Indexes `source`, the file of `reading` opened, then registers "data" on `connection` as a view
// over its rows: column names
// from the header row, types as DuckDB's sniffer infers them from the first
// `sample_records` records, each value cast without failing (a value that does not convert is
// null). The view's rows are the table's data rows, in any order. Returns the number of data
// rows, or DuckDB's message.
std::expected<uint64_t, std::string> register_document_rows(
    duckdb_connection connection, const DocumentReading& reading,
    std::shared_ptr<const FileSource> source, size_t sample_records);

}  // namespace ostrany
