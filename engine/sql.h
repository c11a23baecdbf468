// One read-only SQL query over the open file, seen as the table "data", run on an embedded
// DuckDB database made for that one query.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/jobs.h"

namespace ostrany {

inline constexpr size_t SQL_ROW_LIMIT = 5000;
// One row more than kept, to tell that the result was cut.
inline constexpr size_t SQL_FETCH_ROWS = SQL_ROW_LIMIT + 1;
inline constexpr std::chrono::nanoseconds SQL_TIME_LIMIT = std::chrono::seconds(30);
// The spill files of one query may take the larger of this and twice the file's size, but never
// more than half the free space of the spill directory's file system.
inline constexpr uint64_t SQL_MIN_SPILL_BYTES = uint64_t{4} << 30;
// DuckDB's error texts quote lines and values of the file: their lines are cut to this many
// bytes.
inline constexpr size_t SQL_QUOTED_LINE_BYTES = 300;
// The temporary directories of a query start with this; the program removes those of
// processes that are gone (remove_abandoned_dirs) when it starts.
inline constexpr std::string_view SQL_TEMP_PREFIX = "ostrany-sql-";
// Records the engine reads to infer the column types.
inline constexpr size_t CSV_SCHEMA_INFER_RECORDS = 1000;

struct SqlResult {
    std::vector<std::string> columns;
    // Every value as the engine's own text; a null is an empty text.
    std::vector<std::vector<std::string>> rows;
    // The query gave SQL_FETCH_ROWS rows: some were left out.
    bool truncated = false;
    // Empty, or French lines, one a fact: a column read as text since one of its values did
    // not convert to its type, or a change of the file during the query.
    std::string note;
};

// The moment `limit` from now; the end of time when the sum does not fit.
std::chrono::steady_clock::time_point deadline_after(std::chrono::nanoseconds limit);

// The job's one message: a result, or a French error text.
using SqlOutcome = std::expected<SqlResult, std::string>;

// What one query may use, so that a runaway query ends with an error while the viewer lives
// on: its time, DuckDB's memory and the size of its spill files. Without a memory or spill
// bound: sql_default_memory_bytes(), and sql_spill_bound() of the file's size and of the free
// space the spill directory's file system has when the query starts (`spill_free_bytes`
// stands for that figure when set). The SQL job's child process takes `memory_bytes` as the
// query's whole memory and gives DuckDB a share of it (sql_process.h).
struct SqlLimits {
    std::chrono::nanoseconds time = SQL_TIME_LIMIT;
    std::optional<uint64_t> memory_bytes = std::nullopt;
    std::optional<uint64_t> spill_bytes = std::nullopt;
    std::optional<uint64_t> spill_free_bytes = std::nullopt;
};

// Half the machine's memory.
uint64_t sql_default_memory_bytes();

// The larger of SQL_MIN_SPILL_BYTES and twice `file_bytes`, at most half of `free_bytes`.
uint64_t sql_spill_bound(uint64_t file_bytes, uint64_t free_bytes);

struct SqlJob {
    std::filesystem::path path;
    std::string sql;
    CancelFlag cancel;
    bool has_header = true;
    uint8_t delimiter = ',';
    bool latin1 = false;
};

// "Requête SQL annulée."
std::string sql_cancelled_error();
// "requête SQL interrompue après {} secondes." with the limit's whole seconds.
std::string sql_time_limit_error(std::chrono::nanoseconds limit);
// "impossible de démarrer le moteur SQL : {}"
std::string sql_engine_start_error(std::string_view message);

// Validates `sql` (one plain query reading no table but "data"), then runs it over the file,
// read as Latin-1 when `latin1`: "data" is the document's own rows, as the table reads them. Rows
// of other lengths than the header's are padded with nulls.
// Execution is bounded by `limits`; a stop (a cancel, or the job's receiver gone) also stops a
// running query at once.
// It runs in the calling process: the body of the child program that the SQL job starts.
SqlOutcome run_sql(const std::filesystem::path& path, uint8_t delimiter, bool has_header,
                   bool latin1, const std::string& sql, const StopCheck& stop,
                   const SqlLimits& limits = {});

// Thread body: runs the query in a child process (engine/sql_process.h) and sends its outcome.
void sql_job(SqlJob job, const Sender<SqlOutcome>& sender);

// Starts the query on its own thread; exactly one SqlOutcome arrives on the channel.
Receiver<SqlOutcome> spawn_sql(std::filesystem::path path, uint8_t delimiter, bool has_header,
                               bool latin1, std::string sql, CancelFlag cancel);

}  // namespace ostrany
