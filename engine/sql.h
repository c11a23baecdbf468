// One read-only SQL query over the open file, seen as the table "data", run on an embedded
// DuckDB database made for that one query.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/jobs.h"

namespace ostrany {

inline constexpr size_t SQL_ROW_LIMIT = 5000;
// One row more than kept, to tell that the result was cut.
inline constexpr size_t SQL_FETCH_ROWS = SQL_ROW_LIMIT + 1;
inline constexpr std::chrono::nanoseconds SQL_TIME_LIMIT = std::chrono::seconds(30);
// Records the engine reads to infer the column types.
inline constexpr size_t CSV_SCHEMA_INFER_RECORDS = 1000;

struct SqlResult {
    std::vector<std::string> columns;
    // Every value as the engine's own text; a null is an empty text.
    std::vector<std::vector<std::string>> rows;
    // The query gave SQL_FETCH_ROWS rows: some were left out.
    bool truncated = false;
};

// The job's one message: a result, or a French error text.
using SqlOutcome = std::expected<SqlResult, std::string>;

struct SqlJob {
    std::filesystem::path path;
    std::string sql;
    CancelFlag cancel;
    bool has_header = true;
    uint8_t delimiter = ',';
};

// "Requête SQL annulée."
std::string sql_cancelled_error();

// Validates `sql` (one plain query reading no table but "data"), then runs it over the file.
// Execution is bounded by `time_limit`; a stop (a cancel, or the job's receiver gone) also
// stops a running query at once.
SqlOutcome run_sql(const std::filesystem::path& path, uint8_t delimiter, bool has_header,
                   const std::string& sql, const StopCheck& stop,
                   std::chrono::nanoseconds time_limit = SQL_TIME_LIMIT);

// Thread body: runs the query and sends its outcome.
void sql_job(SqlJob job, const Sender<SqlOutcome>& sender);

// Starts the query on its own thread; exactly one SqlOutcome arrives on the channel.
Receiver<SqlOutcome> spawn_sql(std::filesystem::path path, uint8_t delimiter, bool has_header,
                               std::string sql, CancelFlag cancel);

}  // namespace ostrany
