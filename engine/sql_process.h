// One SQL query run in a child process of the program, `ostrany-sql`, so that it can always be
// stopped and bounded: the query's memory is the child's address space, and a kill ends it at
// the time limit, on a cancel, or when nobody listens any more. The job thread supervises it.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "engine/jobs.h"
#include "engine/sql.h"

namespace ostrany {

// The child program's file name, looked up beside the running program.
inline constexpr std::string_view SQL_CHILD_NAME = "ostrany-sql";
// Names the child program instead, for tests and benchmarks built elsewhere.
inline constexpr const char* SQL_CHILD_ENV = "OSTRANY_SQL_CHILD";
// The child's exit status when an allocation failed under its memory bound.
inline constexpr int SQL_CHILD_OUT_OF_MEMORY = 86;
// glibc's malloc arenas the child may keep: each reserves 64 MiB of address space.
inline constexpr int SQL_CHILD_MALLOC_ARENAS = 8;

// What the child is given: the document's description, the query and its limits.
struct SqlRequest {
    std::filesystem::path path;
    std::string sql;
    uint8_t delimiter = ',';
    bool has_header = true;
    bool latin1 = false;
    SqlLimits limits;
    // The supervising process; the child ends itself if it outlives it.
    int64_t parent_pid = 0;
};

// "La requête a dépassé la mémoire autorisée."
std::string sql_memory_error();

// Writes all of `bytes` to `fd`, through interrupted and partial writes; false on an error
// (errno says which).
bool write_all(int fd, std::string_view bytes);

// Length-prefixed binary forms of what crosses the pipe; any bytes survive, and a cut or
// damaged form decodes to an error, never to a wrong value.
std::string encode_request(const SqlRequest& request);
std::expected<SqlRequest, std::string> decode_request(std::string_view bytes);
std::string encode_outcome(const SqlOutcome& outcome);
std::expected<SqlOutcome, std::string> decode_outcome(std::string_view bytes);

// The child program: $OSTRANY_SQL_CHILD when set, else `ostrany-sql` beside /proc/self/exe.
std::filesystem::path sql_child_program();

// How the child bounds one query of `memory_bytes`. The address-space limit counts every
// mapping: beside the memory itself, the file's size (a reading of the file may map it whole),
// the workers' stacks and what the allocators reserve without touching. DuckDB is told a
// quarter less than the memory, since what it does not account (scalar functions'
// temporaries, the copy of the result) must fit too.
struct SqlChildBounds {
    uint64_t engine_memory_bytes = 0;
    // What the child may add to the address space it holds when it starts.
    uint64_t address_space_bytes = 0;
};
SqlChildBounds sql_child_bounds(uint64_t memory_bytes, uint64_t file_bytes, unsigned threads);

// Runs the query in a child process and supervises it: the child is killed at the time limit,
// when `stop` is requested and when its result outgrows the query's memory. A child that dies
// ends in a French error, never in a hang. The memory bound is resolved here, so that the
// child gets the same figure DuckDB does.
SqlOutcome run_sql_in_child(SqlRequest request, const StopCheck& stop);

}  // namespace ostrany
