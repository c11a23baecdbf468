#include "engine/sql_scan.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "engine/indexer.h"
#include "engine/rows.h"
#include "engine/text.h"

namespace ostrany {

namespace {

// Rows a scanning thread takes at a time.
constexpr uint64_t SCAN_RANGE_ROWS = 64 * 1024;
// Ends the error of a query that met a value of "data" that does not convert, before the
// column's number and a full stop.
constexpr std::string_view CONVERSION_MARK = "valeur non convertie, colonne ";

// Past this many columns, DuckDB's binding of a view over the table function grows with their
// square (it looks each column up in a list): "data" is then the table function itself, under
// the table's names, every column text.
constexpr size_t TYPED_COLUMNS_MAX = 4096;

// ---- The table function ----

// What the view reads: the file, its index and how to split it. Owned by DuckDB through the
// function's extra info.
struct Document {
    std::shared_ptr<const FileSource> source;
    RowIndex index;
    uint64_t first_row = 0;  // past the header
    size_t columns = 0;
    // The table's names when "data" is the function itself; else none, and the view over the
    // function names its columns.
    std::vector<std::string> names;
    uint8_t delimiter = ',';
    bool latin1 = false;
};

struct ScanState {
    std::atomic<uint64_t> next_row{0};
    // The document column of each output column: `columns` for the row's number, past it for
    // DuckDB's own row id.
    std::vector<idx_t> projected;
    size_t first_field = 0;
    size_t end_field = 0;
};

struct ThreadState {
    RowBatchReader reader;
    std::vector<std::string> fields;
    uint64_t row = 0;
    uint64_t end = 0;
};

void bind_rows(duckdb_bind_info info) {
    const auto* document = static_cast<const Document*>(duckdb_bind_get_extra_info(info));
    duckdb_logical_type text = duckdb_create_logical_type(DUCKDB_TYPE_VARCHAR);
    for (size_t c = 0; c < document->columns; ++c) {
        duckdb_bind_add_result_column(
            info,
            document->names.empty() ? fmt::format("c{}", c).c_str() : document->names[c].c_str(),
            text);
    }
    duckdb_destroy_logical_type(&text);
    if (document->names.empty()) {
        duckdb_logical_type number = duckdb_create_logical_type(DUCKDB_TYPE_UBIGINT);
        duckdb_bind_add_result_column(info, std::string(ROW_COLUMN).c_str(), number);
        duckdb_destroy_logical_type(&number);
    }
    duckdb_bind_set_cardinality(info, document->index.row_count() - document->first_row, true);
}

void init_rows(duckdb_init_info info) {
    const auto* document = static_cast<const Document*>(duckdb_init_get_extra_info(info));
    auto* state = new (std::nothrow) ScanState;
    if (!state) {
        duckdb_init_set_error(info, "mémoire insuffisante");
        return;
    }
    state->next_row = document->first_row;
    const idx_t count = duckdb_init_get_column_count(info);
    state->projected.reserve(count);
    state->first_field = document->columns;
    for (idx_t k = 0; k < count; ++k) {
        const idx_t column = duckdb_init_get_column_index(info, k);
        state->projected.push_back(column);
        if (column < document->columns) {
            state->first_field = std::min<size_t>(state->first_field, column);
            state->end_field = std::max<size_t>(state->end_field, column + 1);
        }
    }
    const uint64_t rows = document->index.row_count() - document->first_row;
    duckdb_init_set_max_threads(info, std::max<idx_t>(1, rows / SCAN_RANGE_ROWS + 1));
    duckdb_init_set_init_data(info, state,
                              [](void* data) { delete static_cast<ScanState*>(data); });
}

void init_thread(duckdb_init_info info) {
    auto* state = new (std::nothrow) ThreadState;
    if (!state) {
        duckdb_init_set_error(info, "mémoire insuffisante");
        return;
    }
    duckdb_init_set_init_data(info, state,
                              [](void* data) { delete static_cast<ThreadState*>(data); });
}

void set_null(duckdb_vector vector, idx_t row) {
    duckdb_vector_ensure_validity_writable(vector);
    duckdb_validity_set_row_invalid(duckdb_vector_get_validity(vector), row);
}

// File row `row` into line `out_row` of the output: a missing or empty field is null, as
// DuckDB's reader gives it.
void emit_row(const Document& document, ScanState& scan, ThreadState& local, uint64_t row,
              std::span<const uint8_t> bytes, duckdb_data_chunk output, idx_t out_row) {
    if (scan.end_field > scan.first_field)
        split_field_range_into(bytes, document.delimiter, document.latin1, scan.first_field,
                               scan.end_field, local.fields);
    for (size_t k = 0; k < scan.projected.size(); ++k) {
        duckdb_vector vector = duckdb_data_chunk_get_vector(output, k);
        const idx_t column = scan.projected[k];
        if (column == document.columns) {
            static_cast<uint64_t*>(duckdb_vector_get_data(vector))[out_row] = row;
            continue;
        }
        if (column >= local.fields.size() || column >= scan.end_field ||
            local.fields[column].empty()) {
            set_null(vector, out_row);
            continue;
        }
        const std::string& field = local.fields[column];
        duckdb_vector_assign_string_element_len(vector, out_row, field.data(), field.size());
    }
}

void scan_rows(duckdb_function_info info, duckdb_data_chunk output) {
    const auto* document = static_cast<const Document*>(duckdb_function_get_extra_info(info));
    auto& scan = *static_cast<ScanState*>(duckdb_function_get_init_data(info));
    auto& local = *static_cast<ThreadState*>(duckdb_function_get_local_init_data(info));
    const uint64_t rows = document->index.row_count();
    if (local.row >= local.end) {
        local.row = scan.next_row.fetch_add(SCAN_RANGE_ROWS, std::memory_order_relaxed);
        local.end = std::min(rows, local.row + SCAN_RANGE_ROWS);
    }
    if (local.row >= local.end) {
        duckdb_data_chunk_set_size(output, 0);
        return;
    }
    const uint64_t last = std::min(local.end, local.row + duckdb_vector_size());
    idx_t out_row = 0;
    try {
        local.reader.for_each(*document->source, document->index, local.row, last,
                              [&](uint64_t row, std::span<const uint8_t> bytes) {
                                  emit_row(*document, scan, local, row, bytes, output, out_row++);
                              });
    } catch (const std::bad_alloc&) {
        duckdb_function_set_error(info, "mémoire insuffisante");
        return;
    }
    local.row = last;
    duckdb_data_chunk_set_size(output, out_row);
}

// ---- Running our own statements ----

struct Result {
    duckdb_result value{};
    Result() = default;
    Result(const Result&) = delete;
    Result& operator=(const Result&) = delete;
    ~Result() { duckdb_destroy_result(&value); }
};

std::string error_of(duckdb_result& result) {
    const char* message = duckdb_result_error(&result);
    return message ? message : "erreur inconnue";
}

// The rows of a query of ours whose columns are all VARCHAR; a null is none.
using TextRows = std::vector<std::vector<std::optional<std::string>>>;
std::expected<TextRows, std::string> text_rows(duckdb_connection connection,
                                               const std::string& sql) {
    Result result;
    if (duckdb_query(connection, sql.c_str(), &result.value) == DuckDBError)
        return std::unexpected(error_of(result.value));
    TextRows rows;
    const idx_t columns = duckdb_column_count(&result.value);
    while (duckdb_data_chunk chunk = duckdb_fetch_chunk(result.value)) {
        const idx_t size = duckdb_data_chunk_get_size(chunk);
        for (idx_t r = 0; r < size; ++r) {
            auto& row = rows.emplace_back(columns);
            for (idx_t c = 0; c < columns; ++c) {
                duckdb_vector vector = duckdb_data_chunk_get_vector(chunk, c);
                uint64_t* validity = duckdb_vector_get_validity(vector);
                if (validity && !duckdb_validity_row_is_valid(validity, r))
                    continue;
                auto* text = static_cast<duckdb_string_t*>(duckdb_vector_get_data(vector)) + r;
                row[c].emplace(duckdb_string_t_data(text), duckdb_string_t_length(*text));
            }
        }
        duckdb_destroy_data_chunk(&chunk);
    }
    return rows;
}

std::expected<void, std::string> execute(duckdb_connection connection, const std::string& sql) {
    Result result;
    if (duckdb_query(connection, sql.c_str(), &result.value) == DuckDBError)
        return std::unexpected(error_of(result.value));
    return {};
}

// `text` between two `quote` characters, each one inside it doubled.
std::string quoted_sql(std::string_view text, char quote) {
    std::string quoted(1, quote);
    for (char c : text) {
        quoted += c;
        if (c == quote)
            quoted += quote;
    }
    return quoted + quote;
}

// ---- Column names and types ----

// A type name as DuckDB's sniffer writes it, and nothing else, goes into our SQL text.
bool plain_type_name(std::string_view type) {
    return !type.empty() && std::all_of(type.begin(), type.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '_' || c == '(' || c == ')' || c == ',' || c == ' ';
    });
}

// Names from the header row (column{i} without one, or for an empty name), made unique the
// way DuckDB does, with a suffix. Linear in the names, however many are alike.
std::vector<DataColumn> header_columns(const std::vector<std::string>& header, size_t count) {
    std::vector<DataColumn> columns(count);
    std::unordered_set<std::string> taken;  // folded to lower case
    // The next suffix to try for a folded base name.
    std::unordered_map<std::string, size_t> next_suffix;
    taken.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        std::string name =
            i < header.size() && !header[i].empty() ? header[i] : fmt::format("column{}", i);
        std::string key = ascii_lowercase(name);
        if (taken.contains(key)) {
            const std::string base = name;
            size_t& suffix = next_suffix.try_emplace(key, 1).first->second;
            do {
                name = fmt::format("{}_{}", base, suffix++);
                key = ascii_lowercase(name);
            } while (taken.contains(key));
        }
        taken.insert(std::move(key));
        columns[i].name = std::move(name);
    }
    return columns;
}

struct Sniffed {
    std::vector<DataColumn> columns;
    std::optional<std::string> date_format;
    std::optional<std::string> timestamp_format;
};

// DuckDB's own reading of the file's first records, leniently: the names and types it would
// give. None when it cannot read them.
std::optional<Sniffed> sniff(duckdb_connection connection, const DocumentReading& reading,
                             size_t sample_records) {
    const auto rows = text_rows(
        connection,
        fmt::format("SELECT c.name::VARCHAR, c.type::VARCHAR, DateFormat::VARCHAR, "
                    "TimestampFormat::VARCHAR FROM (SELECT unnest(Columns) AS c, DateFormat, "
                    "TimestampFormat FROM sniff_csv({}, header = {}, delim = {}, quote = '\"', "
                    "escape = '\"', comment = '', sample_size = {}, compression = 'none', "
                    "strict_mode = false, null_padding = true, skip = 0{}))",
                    sql_literal(reading.path.native()), reading.has_header ? "true" : "false",
                    sql_literal(std::string(1, static_cast<char>(reading.delimiter))),
                    sample_records, reading.latin1 ? ", encoding = 'latin-1'" : ""));
    if (!rows || rows->empty())
        return std::nullopt;
    Sniffed sniffed;
    for (const auto& row : *rows) {
        if (!row[0] || !row[1] || !plain_type_name(*row[1]))
            return std::nullopt;
        sniffed.columns.push_back({*row[0], *row[1]});
    }
    sniffed.date_format = rows->front()[2];
    sniffed.timestamp_format = rows->front()[3];
    return sniffed;
}

// Where the sniffer cannot read the file: each column's type from its values in `sample_records`
// rows of the document, the first of BOOLEAN, BIGINT, DOUBLE, DATE and TIMESTAMP that every
// value converts to, else VARCHAR, as the sniffer chooses.
std::expected<void, std::string> infer_types(duckdb_connection connection,
                                             std::vector<DataColumn>& columns,
                                             size_t sample_records) {
    std::string choices;
    for (size_t c = 0; c < columns.size(); ++c) {
        const std::string field = fmt::format("c{}", c);
        std::string choice = fmt::format(
            "CASE WHEN count({0}) = 0 THEN 'VARCHAR' WHEN "
            "bool_and(lower({0}) IN ('true', 'false')) THEN 'BOOLEAN'",
            field);
        for (const char* type : {"BIGINT", "DOUBLE", "DATE", "TIMESTAMP"})
            choice += fmt::format(
                " WHEN bool_and(TRY_CAST({0} AS {1}) IS NOT NULL OR {0} IS NULL) THEN '{1}'", field,
                type);
        choices += (c > 0 ? ", " : "") + choice + " ELSE 'VARCHAR' END";
    }
    const auto types =
        text_rows(connection, fmt::format("SELECT {} FROM (FROM {}() LIMIT {})", choices,
                                          DOCUMENT_ROWS_FUNCTION, sample_records));
    if (!types)
        return std::unexpected(types.error());
    for (size_t c = 0; c < columns.size() && types->size() == 1; ++c)
        columns[c].type = types->front()[c].value_or("VARCHAR");
    return {};
}

// The column's value in its type, or null when it does not convert; dates and times in the
// format the sniffer found.
std::string try_cast_expression(const std::string& field, const DataColumn& column,
                                const DocumentTable& table) {
    if (column.type == "DATE" && table.date_format)
        return fmt::format("TRY_STRPTIME({}, {})::DATE", field, sql_literal(*table.date_format));
    if (column.type == "TIMESTAMP" && table.timestamp_format)
        return fmt::format("TRY_STRPTIME({}, {})", field, sql_literal(*table.timestamp_format));
    return fmt::format("TRY_CAST({} AS {})", field, column.type);
}

// What a query's error says when a value of column `c` did not convert.
std::string conversion_mark(size_t c) {
    return fmt::format("{}{}.", CONVERSION_MARK, c);
}

// Column `c` of "data": its value in its type; a value that does not convert ends the query
// with conversion_mark(c) rather than be read as null.
std::string column_expression(size_t c, const DocumentTable& table) {
    const std::string field = fmt::format("c{}", c);
    const DataColumn& column = table.columns[c];
    if (column.type == "VARCHAR")
        return field;
    return fmt::format("coalesce({}, CASE WHEN {} IS NOT NULL THEN error({}) END)",
                       try_cast_expression(field, column, table), field,
                       sql_literal(conversion_mark(c)));
}

std::expected<void, std::string> create_view(duckdb_connection connection,
                                             const DocumentTable& table) {
    std::string select;
    for (size_t c = 0; c < table.columns.size(); ++c) {
        if (c > 0)
            select += ", ";
        select += column_expression(c, table) + " AS " + quoted_sql(table.columns[c].name, '"');
    }
    return execute(connection,
                   fmt::format("CREATE OR REPLACE TEMP VIEW data AS SELECT {} FROM {}()", select,
                               DOCUMENT_ROWS_FUNCTION));
}

// "data", where no view holds the name, is the table function.
void replace_data(duckdb_replacement_scan_info info, const char* table_name, void*) {
    if (ascii_iequals(table_name, "data"))
        duckdb_replacement_scan_set_function_name(info,
                                                  std::string(DOCUMENT_ROWS_FUNCTION).c_str());
}

// What a value that did not convert to `type` is not.
std::string_view not_a(std::string_view type) {
    if (type == "DATE")
        return "n'est pas une date";
    if (type.starts_with("TIMESTAMP"))
        return "n'est pas une date avec heure";
    if (type.starts_with("TIME"))
        return "n'est pas une heure";
    if (type == "BOOLEAN")
        return "n'est pas un booléen";
    return "n'est pas un nombre";
}

// A value quoted in a note: its first line, cut to a few dozen bytes on a character boundary.
std::string quoted_value(std::string_view value) {
    constexpr size_t MAX_BYTES = 60;
    const size_t line = std::min(value.find_first_of("\r\n"), value.size());
    size_t cut = std::min(line, MAX_BYTES);
    while (cut > 0 && cut < value.size() && (static_cast<uint8_t>(value[cut]) & 0xC0) == 0x80)
        --cut;
    std::string quoted(value.substr(0, cut));
    if (cut < value.size())
        quoted += "…";
    return quoted;
}

// Registers the table function over `document`, which DuckDB then owns.
std::expected<void, std::string> register_function(duckdb_connection connection,
                                                   std::unique_ptr<Document> document) {
    duckdb_table_function function = duckdb_create_table_function();
    duckdb_table_function_set_name(function, std::string(DOCUMENT_ROWS_FUNCTION).c_str());
    duckdb_table_function_set_extra_info(function, document.release(),
                                         [](void* data) { delete static_cast<Document*>(data); });
    duckdb_table_function_set_bind(function, bind_rows);
    duckdb_table_function_set_init(function, init_rows);
    duckdb_table_function_set_local_init(function, init_thread);
    duckdb_table_function_set_function(function, scan_rows);
    duckdb_table_function_supports_projection_pushdown(function, true);
    const bool failed = duckdb_register_table_function(connection, function) == DuckDBError;
    duckdb_destroy_table_function(&function);
    if (failed)
        return std::unexpected(std::string("fonction de lecture refusée"));
    return {};
}

}  // namespace

std::string sql_literal(std::string_view text) {
    return quoted_sql(text, '\'');
}

std::expected<DocumentTable, std::string> register_document_rows(
    duckdb_connection connection, const DocumentReading& reading, duckdb_database database,
    std::shared_ptr<const FileSource> source, size_t sample_records) {
    auto document = std::make_unique<Document>();
    document->index = build_index_quiet(*source, reading.delimiter);
    document->delimiter = reading.delimiter;
    document->latin1 = reading.latin1;
    document->first_row = reading.has_header && document->index.row_count() > 0 ? 1 : 0;
    document->source = std::move(source);

    std::vector<uint8_t> buffer;
    const auto first =
        split_fields(read_prepared_row(*document->source, document->index, 0, buffer),
                     reading.delimiter, reading.latin1);
    document->columns = first.size();
    DocumentTable table;
    table.columns =
        header_columns(reading.has_header ? first : std::vector<std::string>{}, first.size());
    table.rows = document->index.row_count() - document->first_row;
    if (table.columns.size() > TYPED_COLUMNS_MAX) {
        for (const DataColumn& column : table.columns)
            document->names.push_back(column.name);
        if (auto registered = register_function(connection, std::move(document)); !registered)
            return std::unexpected(registered.error());
        duckdb_add_replacement_scan(database, replace_data, nullptr, nullptr);
        return table;
    }
    if (auto registered = register_function(connection, std::move(document)); !registered)
        return std::unexpected(registered.error());
    // The names stay the table's; DuckDB's own reading of the file gives only the types, and
    // only where it finds as many columns.
    const auto sniffed = sniff(connection, reading, sample_records);
    if (sniffed && sniffed->columns.size() == table.columns.size()) {
        for (size_t c = 0; c < table.columns.size(); ++c)
            table.columns[c].type = sniffed->columns[c].type;
        table.date_format = sniffed->date_format;
        table.timestamp_format = sniffed->timestamp_format;
    } else if (table.rows > 0) {
        if (auto inferred = infer_types(connection, table.columns, sample_records); !inferred)
            return std::unexpected(inferred.error());
    }
    if (auto created = create_view(connection, table); !created)
        return std::unexpected(created.error());
    return table;
}

std::optional<size_t> failed_column(std::string_view error) {
    const size_t at = error.find(CONVERSION_MARK);
    if (at == std::string_view::npos)
        return std::nullopt;
    const std::string_view digits = error.substr(at + CONVERSION_MARK.size());
    size_t column = 0;
    const auto [end, failed] =
        std::from_chars(digits.data(), digits.data() + digits.size(), column);
    if (failed != std::errc() || end == digits.data() || end == digits.data() + digits.size() ||
        *end != '.')
        return std::nullopt;
    return column;
}

std::expected<std::optional<FailedConversion>, std::string> first_failed_conversion(
    duckdb_connection connection, const DocumentTable& table, size_t column) {
    if (column >= table.columns.size() || table.columns[column].type == "VARCHAR")
        return std::nullopt;
    const std::string field = fmt::format("c{}", column);
    const auto rows = text_rows(
        connection,
        fmt::format("SELECT {0}::VARCHAR, {1} FROM {2}() WHERE {1} IS NOT NULL AND {3} IS NULL "
                    "ORDER BY {0} LIMIT 1",
                    quoted_sql(ROW_COLUMN, '"'), field, DOCUMENT_ROWS_FUNCTION,
                    try_cast_expression(field, table.columns[column], table)));
    if (!rows)
        return std::unexpected(rows.error());
    if (rows->empty() || !rows->front()[0] || !rows->front()[1])
        return std::nullopt;
    FailedConversion failure{column, 0, *rows->front()[1]};
    const std::string& row = *rows->front()[0];
    std::from_chars(row.data(), row.data() + row.size(), failure.row);
    return failure;
}

std::expected<void, std::string> read_as_text(duckdb_connection connection, DocumentTable& table,
                                              size_t column) {
    table.columns.at(column).type = "VARCHAR";
    return create_view(connection, table);
}

std::string conversion_note(const DocumentTable& table, const FailedConversion& failure) {
    const DataColumn& column = table.columns.at(failure.column);
    return fmt::format("La colonne « {} » est lue comme texte : la ligne {} (« {} ») {}.",
                       column.name, format_thousands(failure.row + 1), quoted_value(failure.value),
                       not_a(column.type));
}

}  // namespace ostrany
