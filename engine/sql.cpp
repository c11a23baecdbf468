#include "engine/sql.h"

#include <duckdb.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>

#include "engine/file_source.h"
#include "engine/private_dir.h"
#include "engine/sql_process.h"
#include "engine/sql_sandbox.h"
#include "engine/sql_scan.h"
#include "engine/text.h"

namespace ostrany {

namespace {

using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;

constexpr std::string_view TABLE_NAME = "data";
constexpr auto CANCEL_POLL = std::chrono::milliseconds(10);

// ---- Error texts ----

const std::string ONE_STATEMENT_ERROR = "une seule requête SQL est autorisée";
const std::string READ_ONLY_ERROR =
    "seules les requêtes SELECT/WITH en lecture seule sur la table \"data\" sont autorisées";
const std::string PATH_NOT_UTF8_ERROR = "chemin de fichier non UTF-8";
const std::string FILE_CHANGED_NOTE =
    "Le fichier a changé pendant la requête : le tableau peut compter d'autres lignes.";

std::string invalid_query_error(std::string_view message) {
    return fmt::format("requête invalide : {}", message);
}
std::string table_analysis_error(std::string_view message) {
    return fmt::format("analyse des tables SQL : {}", message);
}
std::string table_not_allowed_error(std::string_view table) {
    return fmt::format("table non autorisée \"{}\" : seule la table \"data\" peut être requêtée",
                       table);
}
std::string function_not_allowed_error(std::string_view function) {
    return fmt::format("fonction non autorisée \"{}\" : seule la table \"data\" peut être requêtée",
                       function);
}
std::string file_read_error(std::string_view message) {
    return fmt::format("lecture du fichier : {}", message);
}
std::string execution_error(std::string_view message) {
    return fmt::format("exécution : {}", message);
}
std::string result_format_error(std::string_view message) {
    return fmt::format("mise en forme du résultat : {}", message);
}

std::string trim_end(std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.remove_suffix(1);
    return std::string(text);
}

// A message about the user's own text, kept whole.
std::string engine_message(const char* message) {
    return message ? trim_end(message) : std::string("erreur inconnue");
}

// A CSV error quotes the offending line of the file, and a conversion error its value, which
// may be megabytes long: every line of a message is cut to SQL_QUOTED_LINE_BYTES, on a
// character boundary, and marked with "…".
std::string cut_long_lines(std::string_view text) {
    std::string out;
    while (!text.empty()) {
        const size_t end = std::min(text.find('\n'), text.size());
        std::string_view line = text.substr(0, end);
        if (line.size() > SQL_QUOTED_LINE_BYTES) {
            size_t cut = SQL_QUOTED_LINE_BYTES;
            while (cut > 0 && (static_cast<uint8_t>(line[cut]) & 0xC0) == 0x80)
                --cut;
            out.append(line.substr(0, cut)).append("…");
        } else {
            out.append(line);
        }
        if (end < text.size())
            out.push_back('\n');
        text.remove_prefix(std::min(end + 1, text.size()));
    }
    return out;
}

// DuckDB ends a message with the line of the statement that failed. For the statements this
// module writes around the user's text, that line is ours and only misleads, so it is cut.
std::string own_statement_message(const char* message) {
    std::string text = cut_long_lines(engine_message(message));
    if (const size_t at = text.find("\nLINE "); at != std::string::npos)
        text = trim_end(std::string_view(text).substr(0, at));
    return text;
}

// ---- DuckDB handles ----

template <class T, void (*Destroy)(T*)>
class Owned {
  public:
    Owned() = default;
    explicit Owned(T handle) : handle_(handle) {}
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
    ~Owned() {
        if (handle_)
            Destroy(&handle_);
    }
    T* out() { return &handle_; }
    T get() const { return handle_; }

  private:
    T handle_ = nullptr;
};

using Config = Owned<duckdb_config, duckdb_destroy_config>;
using Database = Owned<duckdb_database, duckdb_close>;
using Connection = Owned<duckdb_connection, duckdb_disconnect>;
using Extracted = Owned<duckdb_extracted_statements, duckdb_destroy_extracted>;
using Prepared = Owned<duckdb_prepared_statement, duckdb_destroy_prepare>;
using Pending = Owned<duckdb_pending_result, duckdb_destroy_pending>;
using Chunk = Owned<duckdb_data_chunk, duckdb_destroy_data_chunk>;

class Result {
  public:
    Result() = default;
    Result(const Result&) = delete;
    Result& operator=(const Result&) = delete;
    ~Result() { duckdb_destroy_result(&result_); }
    duckdb_result* get() { return &result_; }

  private:
    duckdb_result result_{};
};

// One fresh in-memory database per query. Members are released in reverse order: the
// connection, the database, then its spill directory.
struct Engine {
    PrivateDir spill;  // the private directory DuckDB may spill into
    Database database;
    Connection connection;
};

std::expected<void, std::string> open_engine(Engine& engine) {
    Config config;
    if (duckdb_create_config(config.out()) == DuckDBError)
        return std::unexpected("configuration refusée");
    for (const char* option : {"autoinstall_known_extensions", "autoload_known_extensions"}) {
        if (duckdb_set_config(config.get(), option, "false") == DuckDBError)
            return std::unexpected(fmt::format("option {} refusée", option));
    }
    char* error = nullptr;
    if (duckdb_open_ext(nullptr, engine.database.out(), config.get(), &error) == DuckDBError) {
        std::string message = engine_message(error);
        duckdb_free(error);
        return std::unexpected(message);
    }
    if (duckdb_connect(engine.database.get(), engine.connection.out()) == DuckDBError)
        return std::unexpected("connexion refusée");
    return {};
}

// Runs one statement of ours.
std::expected<void, std::string> execute(duckdb_connection connection, const std::string& sql) {
    Result result;
    if (duckdb_query(connection, sql.c_str(), result.get()) == DuckDBError)
        return std::unexpected(own_statement_message(duckdb_result_error(result.get())));
    return {};
}

// ---- Reading text columns ----

struct TextColumn {
    duckdb_string_t* data = nullptr;
    uint64_t* validity = nullptr;
};

std::optional<std::vector<TextColumn>> text_columns(duckdb_result* result,
                                                    duckdb_data_chunk chunk) {
    const idx_t count = duckdb_column_count(result);
    std::vector<TextColumn> columns(count);
    for (idx_t c = 0; c < count; ++c) {
        if (duckdb_column_type(result, c) != DUCKDB_TYPE_VARCHAR)
            return std::nullopt;
        duckdb_vector vector = duckdb_data_chunk_get_vector(chunk, c);
        columns[c] = {static_cast<duckdb_string_t*>(duckdb_vector_get_data(vector)),
                      duckdb_vector_get_validity(vector)};
    }
    return columns;
}

// The value at `row` appended to `out`; a null adds nothing.
void append_text(std::string& out, const TextColumn& column, idx_t row) {
    if (column.validity && !duckdb_validity_row_is_valid(column.validity, row))
        return;
    duckdb_string_t& value = column.data[row];
    append_utf8_lossy(out, {reinterpret_cast<const uint8_t*>(duckdb_string_t_data(&value)),
                            duckdb_string_t_length(value)});
}

std::vector<std::string> result_column_names(duckdb_result* result) {
    std::vector<std::string> names;
    const idx_t count = duckdb_column_count(result);
    for (idx_t c = 0; c < count; ++c) {
        const char* name = duckdb_column_name(result, c);
        names.push_back(name ? decode_utf8_lossy(as_bytes(name)) : std::string());
    }
    return names;
}

std::expected<SqlResult, std::string> collect_result(duckdb_result* result) {
    SqlResult out;
    out.columns = result_column_names(result);
    size_t produced = 0;
    for (;;) {
        Chunk chunk(duckdb_fetch_chunk(*result));
        if (!chunk.get())
            break;
        const auto columns = text_columns(result, chunk.get());
        if (!columns)
            return std::unexpected(result_format_error("colonne non textuelle"));
        const idx_t size = duckdb_data_chunk_get_size(chunk.get());
        for (idx_t row = 0; row < size; ++row, ++produced) {
            if (out.rows.size() == SQL_ROW_LIMIT)
                continue;
            auto& fields = out.rows.emplace_back(columns->size());
            for (size_t c = 0; c < columns->size(); ++c)
                append_text(fields[c], (*columns)[c], row);
        }
    }
    out.truncated = produced >= SQL_FETCH_ROWS;
    return out;
}

// ---- Validation ----

std::string_view string_field(const Json& node, const char* key) {
    const auto it = node.find(key);
    return it != node.end() && it->is_string() ? std::string_view(it->get_ref<const std::string&>())
                                               : std::string_view();
}

// A table or a table function that the query reads.
struct TableReference {
    uint64_t location = 0;  // offset in the query text
    std::string text;
    bool function = false;
};

uint64_t query_location(const Json& node) {
    const auto at = node.find("query_location");
    return at != node.end() && at->is_number_unsigned() ? at->get<uint64_t>() : 0;
}

// Table functions that run SQL text, read the catalog or change the database's state.
bool refused_function(std::string_view name) {
    static constexpr std::string_view refused[] = {
        "query",
        "query_table",
        "json_execute_serialized_sql",
        "checkpoint",
        "force_checkpoint",
        "enable_logging",
        "disable_logging",
        "truncate_duckdb_logs",
        "histogram",
        "histogram_values",
        "sql_auto_complete",
        "which_secret",
        "arrow_scan",
        "arrow_scan_dumb",
        "seq_scan",
        DOCUMENT_ROWS_FUNCTION,
    };
    return name.starts_with("duckdb_") || name.starts_with("pragma_") ||
           std::find(std::begin(refused), std::end(refused), name) != std::end(refused);
}

// A table named by the query, with its catalog and schema joined by '.'.
std::optional<TableReference> named_table(const Json& node, const std::vector<std::string>& ctes) {
    const std::string_view type = string_field(node, "type");
    const std::string_view catalog = string_field(node, "catalog_name");
    const std::string_view schema = string_field(node, "schema_name");
    std::string_view table = string_field(node, "table_name");
    // SHOW TABLES and the like read the catalog under a name of their own, quoted.
    if (type == "SHOW_REF" && table.size() >= 2 && table.front() == '"' && table.back() == '"')
        table = table.substr(1, table.size() - 2);
    if ((type != "BASE_TABLE" && type != "SHOW_REF") || table.empty())
        return std::nullopt;
    if (catalog.empty() && schema.empty() &&
        std::find(ctes.begin(), ctes.end(), ascii_lowercase(table)) != ctes.end())
        return std::nullopt;
    TableReference reference{query_location(node), {}, false};
    for (std::string_view part : {catalog, schema, table}) {
        if (part.empty())
            continue;
        if (!reference.text.empty())
            reference.text += '.';
        reference.text += part;
    }
    return reference;
}

// The tables and table functions the serialized query reads. An unqualified name that a WITH
// clause in scope defines is not a table; a WITH body does not see its own name (unless it is
// recursive) nor those defined after it, so there such a name is the outer table it names.
void collect_tables(const Json& node, std::vector<std::string>& ctes,
                    std::vector<TableReference>& tables) {
    if (node.is_array()) {
        for (const auto& child : node)
            collect_tables(child, ctes, tables);
        return;
    }
    if (!node.is_object())
        return;
    const size_t scope = ctes.size();
    if (const auto map = node.find("cte_map"); map != node.end() && map->is_object()) {
        if (const auto entries = map->find("map"); entries != map->end() && entries->is_array()) {
            for (const auto& entry : *entries) {
                if (!entry.is_object())
                    continue;
                if (const auto body = entry.find("value"); body != entry.end())
                    collect_tables(*body, ctes, tables);
                ctes.push_back(ascii_lowercase(string_field(entry, "key")));
            }
        }
    }
    // The first part of a recursive WITH does not see its own name either.
    const bool recursive = string_field(node, "type") == "RECURSIVE_CTE_NODE";
    if (recursive) {
        if (const auto left = node.find("left"); left != node.end())
            collect_tables(*left, ctes, tables);
        ctes.push_back(ascii_lowercase(string_field(node, "cte_name")));
    }
    if (auto table = named_table(node, ctes))
        tables.push_back(std::move(*table));
    if (string_field(node, "type") == "TABLE_FUNCTION") {
        if (const auto function = node.find("function"); function != node.end()) {
            const std::string name = ascii_lowercase(string_field(*function, "function_name"));
            if (refused_function(name))
                tables.push_back({query_location(node), name, true});
        }
    }
    if (string_field(node, "class") == "FUNCTION") {
        const std::string name = ascii_lowercase(string_field(node, "function_name"));
        if (refused_scalar_function(name))
            tables.push_back({query_location(node), name, true});
    }
    for (const auto& [key, child] : node.items()) {
        if (key != "cte_map" && !(recursive && key == "left"))
            collect_tables(child, ctes, tables);
    }
    ctes.resize(scope);
}

// The query's syntax tree as DuckDB serializes it; only plain queries can be serialized.
std::expected<Json, std::string> serialize_query(duckdb_connection connection,
                                                 const std::string& sql) {
    Prepared statement;
    if (duckdb_prepare(connection, "SELECT json_serialize_sql($1::VARCHAR)", statement.out()) ==
        DuckDBError)
        return std::unexpected(own_statement_message(duckdb_prepare_error(statement.get())));
    if (duckdb_bind_varchar(statement.get(), 1, sql.c_str()) == DuckDBError)
        return std::unexpected(std::string("texte de requête non UTF-8"));
    Result result;
    if (duckdb_execute_prepared(statement.get(), result.get()) == DuckDBError)
        return std::unexpected(own_statement_message(duckdb_result_error(result.get())));
    Chunk chunk(duckdb_fetch_chunk(*result.get()));
    const auto columns = chunk.get() ? text_columns(result.get(), chunk.get()) : std::nullopt;
    if (!columns || columns->size() != 1 || duckdb_data_chunk_get_size(chunk.get()) != 1)
        return std::unexpected(std::string("arbre de requête absent"));
    std::string text;
    append_text(text, columns->front(), 0);
    Json tree = Json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (tree.is_discarded())
        return std::unexpected(std::string("arbre de requête illisible"));
    return tree;
}

// One plain query statement that reads no table but "data".
std::expected<void, std::string> validate(duckdb_connection connection, const std::string& sql) {
    Extracted statements;
    const idx_t count = duckdb_extract_statements(connection, sql.c_str(), statements.out());
    if (count == 0) {
        if (const char* error = duckdb_extract_statements_error(statements.get()))
            return std::unexpected(invalid_query_error(engine_message(error)));
    }
    if (count != 1)
        return std::unexpected(ONE_STATEMENT_ERROR);

    const auto tree = serialize_query(connection, sql);
    if (!tree)
        return std::unexpected(table_analysis_error(tree.error()));
    const auto error = tree->find("error");
    if (error == tree->end() || !error->is_boolean() || error->get<bool>())
        return std::unexpected(READ_ONLY_ERROR);

    std::vector<std::string> ctes;
    std::vector<TableReference> tables;
    collect_tables(*tree, ctes, tables);
    // The first offending name in the text is the one reported.
    std::stable_sort(tables.begin(), tables.end(),
                     [](const auto& a, const auto& b) { return a.location < b.location; });
    for (const auto& table : tables) {
        // DuckDB matches identifiers without regard to case, quoted or not.
        if (table.function)
            return std::unexpected(function_not_allowed_error(table.text));
        if (!ascii_iequals(table.text, TABLE_NAME))
            return std::unexpected(table_not_allowed_error(table.text));
    }
    return {};
}

// ---- Running ----

// The free space of the file system holding `directory`; none when it cannot be read.
std::optional<uint64_t> free_space(const std::filesystem::path& directory) {
    struct statvfs info {};
    if (statvfs(directory.c_str(), &info) != 0)
        return std::nullopt;
    return static_cast<uint64_t>(info.f_bavail) * info.f_frsize;
}

// Before the file is registered: spills go to the private directory, and memory and spill
// files are bounded.
std::expected<void, std::string> bound_engine(Engine& engine, uint64_t memory_bytes,
                                              uint64_t spill_bytes) {
    for (const std::string& statement : {
             fmt::format("SET temp_directory = {}", sql_literal(engine.spill.path().string())),
             fmt::format("SET memory_limit = '{}B'", memory_bytes),
             fmt::format("SET max_temp_directory_size = '{}B'", spill_bytes),
         }) {
        if (auto done = execute(engine.connection.get(), statement); !done)
            return done;
    }
    return {};
}

// Once the file is registered: the query reads no file at all (the document's rows come
// through the table function), EXPLAIN shows the bound plan too, which is checked, and the
// configuration is locked against the user's text.
std::expected<void, std::string> sandbox(Engine& engine) {
    for (const char* statement : {"SET enable_external_access = false",
                                  "SET explain_output = 'all'", "SET lock_configuration = true"}) {
        if (auto done = execute(engine.connection.get(), statement); !done)
            return done;
    }
    return {};
}

// When the file at `path` was last written, in nanoseconds; none when it cannot be read.
std::optional<int64_t> modified_ns(const std::filesystem::path& path) {
    struct stat info {};
    if (stat(path.c_str(), &info) != 0)
        return std::nullopt;
    return int64_t{info.st_mtim.tv_sec} * 1'000'000'000 + info.st_mtim.tv_nsec;
}

// The file changed while the query read it: the table may show other rows. A write in place
// keeps the size and the identity, and moves only the modification time.
bool file_changed(const FileSource& source, std::optional<int64_t> modified_before) {
    return source.current_len() != source.mapped_len() ||
           source.path_signature() != std::optional(source.signature()) ||
           modified_ns(source.path()) != modified_before;
}

// Interrupts the running query when its deadline passes or the job should stop.
class Watchdog {
  public:
    Watchdog(duckdb_connection connection, const StopCheck& stop, Clock::time_point deadline)
        : connection_(connection), stop_(stop), deadline_(deadline) {
        try {
            thread_ = std::thread([this] { watch(); });
        } catch (...) {
            detail::thread_spawn_failed();
        }
    }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;
    ~Watchdog() { stop(); }

    // Stops watching; true when the deadline interrupted the query.
    bool stop() {
        {
            std::lock_guard lock(mutex_);
            stopped_ = true;
        }
        wake_.notify_one();
        if (thread_.joinable())
            thread_.join();
        return timed_out_;
    }

  private:
    void watch() {
        std::unique_lock lock(mutex_);
        while (!stopped_) {
            const auto now = Clock::now();
            if (now >= deadline_) {
                timed_out_ = true;
                duckdb_interrupt(connection_);
                return;
            }
            if (stop_.requested()) {
                duckdb_interrupt(connection_);
                return;
            }
            wake_.wait_until(lock, std::min(deadline_, now + CANCEL_POLL));
        }
    }

    duckdb_connection connection_;
    const StopCheck& stop_;
    Clock::time_point deadline_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopped_ = false;
    bool timed_out_ = false;
    std::thread thread_;
};

// The user's text runs untouched inside query(); the wrapper bounds the rows and turns every
// value into DuckDB's own text while keeping the column names.
const std::string& query_wrapper() {
    static const std::string wrapper =
        fmt::format("SELECT COLUMNS(*)::VARCHAR FROM query($1) LIMIT {}", SQL_FETCH_ROWS);
    return wrapper;
}

// Prepares `wrapper` into `statement` with the user's text bound as its $1.
std::expected<void, std::string> prepare_wrapped(duckdb_connection connection,
                                                 const std::string& wrapper, const std::string& sql,
                                                 Prepared& statement) {
    if (duckdb_prepare(connection, wrapper.c_str(), statement.out()) == DuckDBError)
        return std::unexpected(
            invalid_query_error(own_statement_message(duckdb_prepare_error(statement.get()))));
    if (duckdb_bind_varchar(statement.get(), 1, sql.c_str()) == DuckDBError)
        return std::unexpected(invalid_query_error("texte de requête non UTF-8"));
    return {};
}

// DuckDB binds the query as it will run it; the plan it bound may read nothing but
// `data_scan`, the function behind "data", and the generators, and call no function that
// reads the engine's own state.
std::expected<void, std::string> check_plan(duckdb_connection connection, const std::string& sql,
                                            std::string_view data_scan) {
    static const std::string explain = "EXPLAIN (FORMAT JSON) " + query_wrapper();
    Prepared statement;
    if (auto prepared = prepare_wrapped(connection, explain, sql, statement); !prepared)
        return prepared;
    Result result;
    if (duckdb_execute_prepared(statement.get(), result.get()) == DuckDBError)
        return std::unexpected(
            invalid_query_error(own_statement_message(duckdb_result_error(result.get()))));
    for (;;) {
        Chunk chunk(duckdb_fetch_chunk(*result.get()));
        if (!chunk.get())
            break;
        const auto columns = text_columns(result.get(), chunk.get());
        if (!columns || columns->size() != 2)
            break;
        for (idx_t row = 0; row < duckdb_data_chunk_get_size(chunk.get()); ++row) {
            std::string key;
            append_text(key, (*columns)[0], row);
            if (key != "logical_plan")
                continue;
            std::string text;
            append_text(text, (*columns)[1], row);
            const Json plan = Json::parse(text, nullptr, /*allow_exceptions=*/false);
            if (plan.is_discarded())
                break;
            if (const auto refused = refused_in_plan(plan, data_scan))
                return std::unexpected(function_not_allowed_error(*refused));
            return {};
        }
    }
    return std::unexpected(table_analysis_error("plan de requête illisible"));
}

// DuckDB's memory errors advise settings the sandbox refuses; running out of spill space is
// told apart, as its own bound.
std::string run_error(const char* message) {
    std::string text = own_statement_message(message);
    if (text.starts_with("Out of Memory Error") &&
        text.find("max_temp_directory_size") == std::string::npos)
        return sql_memory_error();
    return execution_error(text);
}

SqlOutcome run_query(duckdb_connection connection, const std::string& sql, const StopCheck& stop,
                     Clock::time_point deadline, std::chrono::nanoseconds time_limit) {
    if (auto allowed = check_plan(connection, sql, DOCUMENT_ROWS_FUNCTION); !allowed)
        return std::unexpected(allowed.error());
    Prepared statement;
    if (auto prepared = prepare_wrapped(connection, query_wrapper(), sql, statement); !prepared)
        return std::unexpected(prepared.error());
    Pending pending;
    if (duckdb_pending_prepared(statement.get(), pending.out()) == DuckDBError)
        return std::unexpected(
            invalid_query_error(own_statement_message(duckdb_pending_error(pending.get()))));

    Result result;
    bool failed = false;
    bool timed_out = false;
    {
        Watchdog watchdog(connection, stop, deadline);
        failed = duckdb_execute_pending(pending.get(), result.get()) == DuckDBError;
        timed_out = watchdog.stop();
    }
    if (failed) {
        if (timed_out)
            return std::unexpected(sql_time_limit_error(time_limit));
        if (stop.requested())
            return std::unexpected(sql_cancelled_error());
        return std::unexpected(run_error(duckdb_result_error(result.get())));
    }
    if (stop.requested())
        return std::unexpected(sql_cancelled_error());
    return collect_result(result.get());
}

// Runs the query over "data"; a column with a value that does not convert is read as text
// instead, and the note says so, until the query runs through or fails otherwise. An error
// after such a change (a sum over a column now text) comes after the notes that explain it.
SqlOutcome run_over_document(duckdb_connection connection, DocumentTable& table,
                             const std::string& sql, const StopCheck& stop,
                             Clock::time_point deadline, std::chrono::nanoseconds time_limit) {
    std::string notes;
    auto failed = [&](std::string error) -> SqlOutcome {
        return std::unexpected(notes.empty() ? std::move(error) : notes + "\n" + error);
    };
    for (;;) {
        auto outcome = run_query(connection, sql, stop, deadline, time_limit);
        if (outcome) {
            outcome->note = std::move(notes);
            return outcome;
        }
        const auto column = failed_column(outcome.error());
        if (!column)
            return failed(std::move(outcome.error()));
        const auto failure = first_failed_conversion(connection, table, *column);
        if (!failure)
            return failed(execution_error(own_statement_message(failure.error().c_str())));
        // The query's own call of error() with such a text.
        if (!*failure)
            return failed(std::move(outcome.error()));
        if (!notes.empty())
            notes += '\n';
        notes += conversion_note(table, **failure);
        if (auto reread = read_as_text(connection, table, *column); !reread)
            return failed(execution_error(own_statement_message(reread.error().c_str())));
        if (stop.requested())
            return std::unexpected(sql_cancelled_error());
    }
}

}  // namespace

std::chrono::steady_clock::time_point deadline_after(std::chrono::nanoseconds limit) {
    const auto now = Clock::now();
    if (limit >= Clock::time_point::max() - now)
        return Clock::time_point::max();
    return now + std::chrono::duration_cast<Clock::duration>(limit);
}

std::string sql_cancelled_error() {
    return "Requête SQL annulée.";
}

std::string sql_time_limit_error(std::chrono::nanoseconds limit) {
    return fmt::format("requête SQL interrompue après {} secondes.",
                       std::chrono::duration_cast<std::chrono::seconds>(limit).count());
}

std::string sql_engine_start_error(std::string_view message) {
    return fmt::format("impossible de démarrer le moteur SQL : {}", message);
}

uint64_t sql_default_memory_bytes() {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page_size = sysconf(_SC_PAGESIZE);
    return pages > 0 && page_size > 0
               ? static_cast<uint64_t>(pages) / 2 * static_cast<uint64_t>(page_size)
               : uint64_t{1} << 30;
}

uint64_t sql_spill_bound(uint64_t file_bytes, uint64_t free_bytes) {
    const uint64_t wanted =
        std::max(SQL_MIN_SPILL_BYTES, file_bytes > UINT64_MAX / 2 ? UINT64_MAX : 2 * file_bytes);
    return std::min(wanted, free_bytes / 2);
}

SqlOutcome run_sql(const std::filesystem::path& path, uint8_t delimiter, bool has_header,
                   bool latin1, const std::string& sql, const StopCheck& stop,
                   const SqlLimits& limits) {
    // The parser that validates the text is DuckDB's own, so the database opens first; nothing
    // is registered in it and no file is reachable until validation has passed.
    Engine engine;
    if (auto opened = open_engine(engine); !opened)
        return std::unexpected(sql_engine_start_error(opened.error()));
    duckdb_connection connection = engine.connection.get();

    if (auto valid = validate(connection, sql); !valid)
        return std::unexpected(valid.error());
    if (stop.requested())
        return std::unexpected(sql_cancelled_error());

    if (auto created = engine.spill.create(SQL_TEMP_PREFIX); !created)
        return std::unexpected(sql_engine_start_error(created.error()));
    const std::string& path_text = path.native();
    if (valid_utf8_prefix(as_bytes(path_text)) != path_text.size())
        return std::unexpected(PATH_NOT_UTF8_ERROR);
    // The file is opened once, here: its rows are what the query reads.
    auto probe = FileSource::open(path);
    if (!probe)
        return std::unexpected(file_read_error(probe.error().message()));
    const auto modified_before = modified_ns(path);
    // Spilling must not fill the disk: unknown free space leaves the bound as it is.
    const uint64_t free_bytes = limits.spill_free_bytes.has_value()
                                    ? *limits.spill_free_bytes
                                    : free_space(engine.spill.path()).value_or(UINT64_MAX);
    const uint64_t spill_bytes =
        limits.spill_bytes.value_or(sql_spill_bound((*probe)->mapped_len(), free_bytes));
    // One time limit for the registration and the query.
    const auto deadline = deadline_after(limits.time);
    if (auto bounded = bound_engine(
            engine, limits.memory_bytes.value_or(sql_default_memory_bytes()), spill_bytes);
        !bounded)
        return std::unexpected(sql_engine_start_error(bounded.error()));
    auto registered =
        register_document_rows(connection, {path, delimiter, has_header, latin1},
                               engine.database.get(), *probe, CSV_SCHEMA_INFER_RECORDS);
    if (!registered)
        return std::unexpected(file_read_error(own_statement_message(registered.error().c_str())));
    if (auto sandboxed = sandbox(engine); !sandboxed)
        return std::unexpected(sql_engine_start_error(sandboxed.error()));
    if (stop.requested())
        return std::unexpected(sql_cancelled_error());

    auto outcome = run_over_document(connection, *registered, sql, stop, deadline, limits.time);
    if (outcome && file_changed(**probe, modified_before))
        outcome->note += (outcome->note.empty() ? "" : "\n") + FILE_CHANGED_NOTE;
    return outcome;
}

void sql_job(SqlJob job, const Sender<SqlOutcome>& sender) {
    SqlRequest request;
    request.path = std::move(job.path);
    request.sql = std::move(job.sql);
    request.delimiter = job.delimiter;
    request.has_header = job.has_header;
    request.latin1 = job.latin1;
    run_within_memory(
        "la requête SQL",
        [&] {
            (void)sender.send(run_sql_in_child(std::move(request), StopCheck(job.cancel, sender)));
        },
        [&](std::string text) { (void)sender.send(std::unexpected(std::move(text))); });
}

Receiver<SqlOutcome> spawn_sql(std::filesystem::path path, uint8_t delimiter, bool has_header,
                               bool latin1, std::string sql, CancelFlag cancel) {
    auto [sender, receiver] = make_channel<SqlOutcome>();
    SqlJob job{std::move(path), std::move(sql), std::move(cancel), has_header, delimiter, latin1};
    spawn_joinable([job = std::move(job), sender = std::move(sender)]() mutable {
        sql_job(std::move(job), sender);
    });
    return std::move(receiver);
}

}  // namespace ostrany
