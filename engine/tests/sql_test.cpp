/*
 * Runs SQL text against small delimited files written to a temporary directory and compares what
 * comes back with exact rows, column names, notes or French error texts. Most tests go through
 * run, which fills a request and hands it to the child program; the time limit and cancel tests
 * call run_sql or spawn_sql instead, and one test feeds hand-built plans to refused_in_plan. An
 * outcome holds either a result or an error string, and error_of turns both into one string to
 * compare. Where the table view must agree with SQL, the expected rows come from the engine's own
 * index and row reader rather than from literals.
 */
#include "engine/sql.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "engine/indexer.h"
#include "engine/rows.h"
#include "engine/sql_process.h"
#include "engine/sql_sandbox.h"
#include "engine/sql_scan.h"
#include "engine/tests/test_util.h"
#include "engine/text.h"

namespace ostrany {
namespace {

using test::TempDir;
using Rows = std::vector<std::vector<std::string>>;

// The expected values below depend on these rows: Paris appears twice, so a self-join on city
// gives 2*2 + 1*1 = 5 rows, and the sums per city are 15 for Paris and 20 for Lyon. The header
// line is 15 bytes long with its line feed, an offset that the test of a changing file writes at.
const std::string CITIES = "id,city,amount\n1,Paris,10\n2,Lyon,20\n3,Paris,5\n";
// Runs for hours unless something stops it.
const std::string ENDLESS = "SELECT sum(r.range * d.amount) FROM data d, range(1000000000000) r";

// Through the child program, as the SQL job runs every query.
SqlOutcome run(const std::filesystem::path& path, const std::string& sql, uint8_t delimiter = ',',
               bool has_header = true, bool latin1 = false, const SqlLimits& limits = {}) {
    SqlRequest request;
    request.path = path;
    request.sql = sql;
    request.delimiter = delimiter;
    request.has_header = has_header;
    request.latin1 = latin1;
    request.limits = limits;
    // The flag is a temporary that no test holds, so a query started here ends by itself, by its
    // limits or by a failure, not by a cancel.
    return run_sql_in_child(std::move(request), CancelFlag{});
}

// Reading error() of an outcome that holds a result is undefined, so a result becomes a fixed
// text. A query that is wrongly accepted then fails the comparison with a readable message.
std::string error_of(const SqlOutcome& outcome) {
    return outcome ? std::string("(a result)") : outcome.error();
}

// The errors are compared in full, so a change of wording in the engine has to be repeated here.
// The file is valid throughout: what is refused is the statement.
TEST(Sql, ValidationFailures) {
    TempDir dir;
    const auto path = dir.write("cities.csv", CITIES);
    const std::string read_only =
        "seules les requêtes SELECT/WITH en lecture seule sur la table \"data\" sont autorisées";
    const std::string one = "une seule requête SQL est autorisée";
    // The table's name is quoted as the query wrote it, with its case and its qualifiers: Other
    // stays Other, and public.data is refused whole, although its last part is data.
    auto not_allowed = [](const std::string& table) {
        return "table non autorisée \"" + table + "\" : seule la table \"data\" peut être requêtée";
    };
    // Functions, unlike tables, are reported in lower case and without their schema: Main.Query
    // gives query.
    auto function_not_allowed = [](const std::string& function) {
        return "fonction non autorisée \"" + function +
               "\" : seule la table \"data\" peut être requêtée";
    };
    // The cases go from the number of statements, to their kind, to the tables, to the functions.
    // Texts that hold no statement at all, such as a lone comment or bare semicolons, get the same
    // error as two statements. In the case that ends with "), t" the WITH name lives inside the
    // parentheses only, so the outer t is an unknown table. The last case shows that the engine's
    // own scan function cannot be called by name.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", one},
        {" ; ;", one},
        {"-- nothing but a comment", one},
        {"SELECT 1; SELECT 2", one},
        {"INSERT INTO data VALUES (1, 'x', 2)", read_only},
        {"UPDATE data SET amount = 0", read_only},
        {"DELETE FROM data", read_only},
        {"CREATE TABLE t (a INT)", read_only},
        {"DROP VIEW data", read_only},
        {"SET threads = 1", read_only},
        {"EXPLAIN SELECT * FROM data", read_only},
        {"PRAGMA version", read_only},
        {"CALL pragma_version()", read_only},
        {"select * from other", not_allowed("other")},
        {"SELECT * FROM Other", not_allowed("Other")},
        {"SELECT * FROM public.data", not_allowed("public.data")},
        {"SELECT * FROM main.data", not_allowed("main.data")},
        {"SELECT * FROM memory.main.data", not_allowed("memory.main.data")},
        {"SELECT * FROM data JOIN other USING (city)", not_allowed("other")},
        {"SELECT * FROM data WHERE id IN (SELECT id FROM other)", not_allowed("other")},
        {"WITH t AS (SELECT * FROM other) SELECT * FROM t", not_allowed("other")},
        {"SELECT * FROM (WITH t AS (SELECT 1) SELECT * FROM t), t", not_allowed("t")},
        {"SELECT * FROM information_schema.tables", not_allowed("information_schema.tables")},
        {"SELECT * FROM '/etc/passwd'", not_allowed("/etc/passwd")},
        {"DESCRIBE other", not_allowed("other")},
        // The first name in the text is reported.
        {"SELECT (SELECT max(id) FROM first_one), * FROM second_one", not_allowed("first_one")},
        // A WITH body does not see its own name: there it is the catalog's table.
        {"with sqlite_master as (select * from sqlite_master) select * from sqlite_master",
         not_allowed("sqlite_master")},
        {"WITH a AS (SELECT * FROM data), b AS (SELECT * FROM b) SELECT * FROM a, b",
         not_allowed("b")},
        {"WITH t AS MATERIALIZED (SELECT * FROM t) SELECT * FROM t", not_allowed("t")},
        {"SHOW TABLES", not_allowed("tables")},
        {"SELECT * FROM query('select 1')", function_not_allowed("query")},
        {"SELECT * FROM Main.Query('select 1')", function_not_allowed("query")},
        {"SELECT * FROM query_table('sqlite_master')", function_not_allowed("query_table")},
        {"SELECT * FROM data, (FROM duckdb_tables())", function_not_allowed("duckdb_tables")},
        {"SELECT * FROM pragma_table_info('data')", function_not_allowed("pragma_table_info")},
        {"SELECT * FROM json_execute_serialized_sql('{}')",
         function_not_allowed("json_execute_serialized_sql")},
        {"SELECT * FROM histogram(data, id)", function_not_allowed("histogram")},
        {"SELECT * FROM ostrany_document_rows()", function_not_allowed("ostrany_document_rows")},
    };
    for (const auto& [sql, expected] : cases)
        EXPECT_EQ(error_of(run(path, sql)), expected) << sql;
}

// The catalog, the settings and the query's text stay closed however DuckDB resolves the names
// a query uses.
TEST(Sql, TheCatalogIsClosed) {
    // These queries use calls and names that a check of the FROM clause alone would miss: a scalar
    // call in the select list, in a table function's argument or in a LIMIT, and a WITH name that
    // hides a catalog table.
    TempDir dir;
    const auto path = dir.write("cities.csv", CITIES);
    auto not_allowed = [](const std::string& table) {
        return "table non autorisée \"" + table + "\" : seule la table \"data\" peut être requêtée";
    };
    auto function_not_allowed = [](const std::string& function) {
        return "fonction non autorisée \"" + function +
               "\" : seule la table \"data\" peut être requêtée";
    };
    // Both arms select from the name being defined. The expected refusal means that the reference
    // in the first arm counts as the catalog's table, even under RECURSIVE. The second arm makes
    // the query recursive, and its WHERE false keeps it from adding rows.
    auto recursive = [](const std::string& name) {
        return "WITH RECURSIVE " + name + " AS (SELECT * FROM " + name +
               " UNION ALL SELECT * FROM " + name + " WHERE false) SELECT * FROM " + name;
    };
    // When several calls are refusable the first is reported, as with current_catalog before
    // current_schemas. The last case concerns repeat in a FROM clause; the scalar repeat is an
    // ordinary function that the memory tests below call freely.
    std::vector<std::pair<std::string, std::string>> cases = {
        {"SELECT pg_get_viewdef(i) FROM range(0,3000) t(i)",
         function_not_allowed("pg_get_viewdef")},
        {"SELECT pg_catalog.format_type(16, -1)", function_not_allowed("format_type")},
        {"SELECT get_block_size('memory')", function_not_allowed("get_block_size")},
        {"SELECT current_setting('temp_directory')", function_not_allowed("current_setting")},
        {"SELECT current_setting('secret_directory')", function_not_allowed("current_setting")},
        {"SELECT Current_Setting('allowed_paths')", function_not_allowed("current_setting")},
        {"SELECT current_query()", function_not_allowed("current_query")},
        {"SELECT pg_catalog.current_query()", function_not_allowed("current_query")},
        {"SELECT current_catalog(), current_schemas(true)",
         function_not_allowed("current_catalog")},
        {"SELECT * FROM range(length(current_setting('temp_directory')))",
         function_not_allowed("current_setting")},
        {"SELECT * FROM data LIMIT length(current_setting('temp_directory'))",
         function_not_allowed("current_setting")},
        {"SELECT getvariable('x')", function_not_allowed("getvariable")},
        // Found in the bound plan only: table functions no name check lists.
        {"SELECT * FROM test_all_types()", function_not_allowed("test_all_types")},
        {"SELECT * FROM data, json_each('[1]')", function_not_allowed("json_each")},
        {"SELECT count(*) FROM repeat(1, 3)", function_not_allowed("repeat")},
    };
    // The same recursive query is built for each of these catalog names, so a name added to the
    // list needs no SQL of its own.
    for (const std::string name :
         {"sqlite_master", "pg_settings", "duckdb_views", "duckdb_columns", "pg_proc",
          "duckdb_databases", "pragma_database_list", "sqlite_schema"})
        cases.emplace_back(recursive(name), not_allowed(name));
    for (const auto& [sql, expected] : cases)
        EXPECT_EQ(error_of(run(path, sql)), expected) << sql;
}

// The bound plan as DuckDB describes it: scans and calls are found at any depth, in any text an
// operator shows, quoted or not; a literal cannot hide a call.
TEST(Sql, BoundPlansAreCheckedThroughout) {
    // Builds one plan operator in the shape the check walks: a name, an object of extra texts, and
    // an array of child operators. The defaults give a leaf that shows no text.
    auto node = [](std::string name, nlohmann::json info = nlohmann::json::object(),
                   nlohmann::json children = nlohmann::json::array()) {
        return nlohmann::json{{"name", name}, {"extra_info", info}, {"children", children}};
    };
    // The expressions may be one string or an array of strings, and the cases use both forms, so
    // the check has to read either.
    auto projection = [&](nlohmann::json expressions, nlohmann::json child) {
        return node("PROJECTION", {{"Expressions", expressions}}, nlohmann::json::array({child}));
    };
    // The scan's name is given in lower case while the plan node below carries it in upper case,
    // so the comparison must ignore case. The names expected in refusals are in lower case as
    // well.
    const std::string data_scan = "ostrany_document_rows";
    const auto scan = node("OSTRANY_DOCUMENT_ROWS");
    // No value means that the plan is accepted. Range, series and unnest operators pass beside the
    // document's scan; any other scan is refused under its own name, even below a LIMIT and a
    // projection. A call counts with its name in double quotes too, while my_current_setting_x
    // passes, being neither a listed name nor followed by a parenthesis. A node without a name
    // yields "?" instead of passing unnoticed.
    const std::vector<std::pair<nlohmann::json, std::optional<std::string>>> cases = {
        {nlohmann::json::array({projection("upper(city)", scan)}), std::nullopt},
        {nlohmann::json::array(
             {node("CROSS_PRODUCT", {}, {node("RANGE"), node("GENERATE_SERIES"), node("UNNEST")})}),
         std::nullopt},
        {nlohmann::json::array({node("LIMIT", {}, {projection("x", node("DUCKDB_VIEWS"))})}),
         "duckdb_views"},
        {nlohmann::json::array({node("READ_CSV")}), "read_csv"},
        {nlohmann::json::array({node("SEQ_SCAN")}), "seq_scan"},
        {nlohmann::json::array({projection("current_database()", node("DUMMY_SCAN"))}),
         "current_database"},
        {nlohmann::json::array({projection({"a", "lower(\"current_query\"())"}, scan)}),
         "current_query"},
        {nlohmann::json::array({node("FILTER", {{"Expressions", "(x = 'a''\"')"}},
                                     {projection("\"current_setting\"('x')", scan)})}),
         "current_setting"},
        // Quotes in a literal do not hide what follows.
        {nlohmann::json::array({projection({"('\"' || nextval('s'))"}, scan)}), "nextval"},
        {nlohmann::json::array({projection("my_current_setting_x", scan)}), std::nullopt},
        {nlohmann::json::array({nlohmann::json::object()}), "?"},
    };
    for (const auto& [plan, refused] : cases)
        EXPECT_EQ(refused_in_plan(plan, data_scan), refused) << plan.dump();
}

// The French prefix tells the phase that failed: "requête invalide" for text that does not parse
// or bind, "exécution" for a failure once the query runs, such as a cast of 'b' to an integer.
TEST(Sql, EngineRefusalsKeepTheEngineMessage) {
    TempDir dir;
    const auto path = dir.write("cities.csv", CITIES);
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"SELEC 1", "requête invalide : Parser Error: syntax error at or near \"SELEC\""},
        {"SELECT nosuch FROM data", "requête invalide : Binder Error: "},
        {"SELECT no_such_function(1)", "requête invalide : Catalog Error: "},
        {"SELECT x::INT FROM (VALUES ('b')) t(x)", "exécution : Conversion Error: "},
    };
    // Only the start of the message is compared, because DuckDB's own text follows it. Searching
    // backwards from position 0 can match at position 0 alone, so a result of 0 means "starts
    // with".
    for (const auto& [sql, prefix] : cases) {
        const std::string error = error_of(run(path, sql));
        EXPECT_EQ(error.rfind(prefix, 0), 0u) << sql << " -> " << error;
    }
    // The text the user wrote is quoted back; the statement wrapped around it is not.
    EXPECT_NE(error_of(run(path, "SELEC 1")).find("LINE 1: SELEC 1"), std::string::npos);
    EXPECT_EQ(error_of(run(path, "SELECT nosuch FROM data")).find("query($1)"), std::string::npos);
}

// The counterpart of the refusals: forms that look close to refused ones but must pass, each with
// its exact rows.
TEST(Sql, AcceptedQueries) {
    TempDir dir;
    const auto path = dir.write("cities.csv", CITIES);
    // Every query that returns more than one row has an ORDER BY, since SQL promises no order
    // without it. With amounts 10, 20 and 5, row_number over amount gives id 3 the number 1, id 1
    // the number 2 and id 2 the number 3. The recursive join starts at id 1 and follows n + 1,
    // which gives "Paris Lyon Paris". A WITH named data may read the real data in its body: its
    // filter id > 1 leaves 2 rows for the outer count.
    const std::vector<std::pair<std::string, Rows>> cases = {
        {"SELECT 1;", {{"1"}}},
        {"-- count\nselect count(*) from DATA -- all rows", {{"3"}}},
        {"SELECT count(*) FROM \"Data\"", {{"3"}}},
        {"FROM data SELECT city WHERE id = 2", {{"Lyon"}}},
        {"WITH t AS (SELECT * FROM data) SELECT count(*) FROM t", {{"3"}}},
        {"WITH T AS (SELECT * FROM data), u AS (SELECT * FROM t) SELECT count(*) FROM U", {{"3"}}},
        {"WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r WHERE n < 3) "
         "SELECT max(n) FROM r",
         {{"3"}}},
        {"SELECT count(*) FROM data a JOIN data b USING (city)", {{"5"}}},
        {"SELECT COLUMNS('c.*') FROM data WHERE id = 1", {{"Paris"}}},
        {"SELECT city, sum(amount) AS total FROM data GROUP BY city ORDER BY total DESC",
         {{"Lyon", "20"}, {"Paris", "15"}}},
        {"SELECT 1 UNION ALL SELECT 2 ORDER BY 1", {{"1"}, {"2"}}},
        {"WITH data AS (SELECT * FROM data WHERE id > 1) SELECT count(*) FROM data", {{"2"}}},
        {"WITH t AS MATERIALIZED (SELECT * FROM data) SELECT count(*) FROM t", {{"3"}}},
        {"SELECT count(*) FROM range(3)", {{"3"}}},
        {"SELECT sum(x) FROM generate_series(1, 3) t(x)", {{"6"}}},
        {"SELECT unnest([1, 2]) ORDER BY 1", {{"1"}, {"2"}}},
        {"SELECT sum(x) FROM unnest([1, 2, 3]) t(x)", {{"6"}}},
        {"SELECT city, count(*), sum(amount), min(id) FROM data GROUP BY ALL ORDER BY city",
         {{"Lyon", "1", "20", "2"}, {"Paris", "2", "15", "1"}}},
        {"SELECT DISTINCT city FROM data ORDER BY city", {{"Lyon"}, {"Paris"}}},
        {"SELECT id FROM data a WHERE EXISTS (SELECT 1 FROM data b WHERE b.amount > a.amount) "
         "ORDER BY id",
         {{"1"}, {"3"}}},
        {"SELECT id, row_number() OVER (ORDER BY amount) FROM data ORDER BY id",
         {{"1", "2"}, {"2", "3"}, {"3", "1"}}},
        {"WITH RECURSIVE r(n, c) AS (SELECT id, city FROM data WHERE id = 1 UNION ALL "
         "SELECT d.id, d.city FROM r JOIN data d ON d.id = r.n + 1) "
         "SELECT string_agg(c, ' ' ORDER BY n) FROM r",
         {{"Paris Lyon Paris"}}},
        {"SELECT * FROM (VALUES (2), (1)) t(x) ORDER BY x", {{"1"}, {"2"}}},
        // Only a call is refused, not a name in a text.
        {"SELECT 'current_setting' AS current_query", {{"current_setting"}}},
    };
    for (const auto& [sql, rows] : cases) {
        const auto outcome = run(path, sql);
        // The outcome is checked before it is dereferenced. A failure here leaves the whole test,
        // so the queries after it are not run.
        ASSERT_TRUE(outcome) << sql << " -> " << outcome.error();
        EXPECT_EQ(outcome->rows, rows) << sql;
        EXPECT_FALSE(outcome->truncated);
    }
}

// The column names must come from the result's schema, not from its first row, or a query that
// matches nothing would show no header. The doubled amount prints as 20, so the column is read as
// whole numbers.
TEST(Sql, ColumnNamesAndEmptyResults) {
    TempDir dir;
    const auto path = dir.write("cities.csv", CITIES);
    auto outcome = run(path, "SELECT city, amount * 2 AS twice FROM data WHERE id = 1");
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(outcome->columns, (std::vector<std::string>{"city", "twice"}));
    EXPECT_EQ(outcome->rows, (Rows{{"Paris", "20"}}));

    // DuckDB gives the schema of a result without rows too.
    outcome = run(path, "SELECT * FROM data WHERE false");
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(outcome->columns, (std::vector<std::string>{"id", "city", "amount"}));
    EXPECT_TRUE(outcome->rows.empty());
    EXPECT_FALSE(outcome->truncated);
}

// The file has 6000 rows, more than the 5000 a result may hold, so the same file serves below, at
// and above the bound.
TEST(Sql, RowLimit) {
    TempDir dir;
    std::string text = "n\n";
    for (int i = 0; i < 6000; ++i)
        text += std::to_string(i) + "\n";
    const auto path = dir.write("numbers.csv", text);

    // Exactly 5000 rows fill the result without truncating it. Together with the 5001 case below,
    // this pins that the flag depends on a further row existing, not on the result being full.
    auto outcome = run(path, "SELECT * FROM data LIMIT 5000");
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(outcome->rows.size(), 5000u);
    EXPECT_FALSE(outcome->truncated);

    outcome = run(path, "SELECT * FROM data LIMIT 5001");
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(outcome->rows.size(), 5000u);
    EXPECT_TRUE(outcome->truncated);

    // The query's own order survives the bound.
    outcome = run(path, "SELECT n FROM data ORDER BY n DESC");
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_TRUE(outcome->truncated);
    // The size is asserted before front and back are read, which are undefined on an empty vector.
    // From 5999 downwards the 5000th value is 5999 - 4999 = 1000. Sorted as text, 999 would come
    // first instead, so this also shows that n is read as a number.
    ASSERT_EQ(outcome->rows.size(), 5000u);
    EXPECT_EQ(outcome->rows.front(), std::vector<std::string>{"5999"});
    EXPECT_EQ(outcome->rows.back(), std::vector<std::string>{"1000"});
}

// Values arrive unquoted and unescaped: a doubled quote inside a quoted field becomes one, and its
// line feed stays.
TEST(Sql, ValuesComeBackWhole) {
    TempDir dir;
    const auto path =
        dir.write("values.csv", "id,text\n1,\"a,b\"\n2,\"say \"\"hi\"\"\"\n3,\"two\nlines\"\n4,\n");
    auto outcome = run(path, "SELECT id, text FROM data ORDER BY id");
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(outcome->rows,
              (Rows{{"1", "a,b"}, {"2", "say \"hi\""}, {"3", "two\nlines"}, {"4", ""}}));

    // A null comes back as an empty string, the same as the empty field in row 4 above, so callers
    // cannot tell the two apart in a result.
    outcome = run(path, "SELECT NULL AS n, 1.5 AS x, DATE '2024-01-02' AS d, true AS b, 'é' AS e");
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(outcome->rows, (Rows{{"", "1.5", "2024-01-02", "true", "é"}}));
}

TEST(Sql, DialectOfTheFile) {
    TempDir dir;
    // Without a header the engine names the columns and the first line is data.
    auto outcome = run(dir.write("plain.csv", "1,x\n2,y\n"), "SELECT * FROM data", ',', false);
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(outcome->columns, (std::vector<std::string>{"column0", "column1"}));
    EXPECT_EQ(outcome->rows, (Rows{{"1", "x"}, {"2", "y"}}));

    // The separator is the one passed in, not one guessed from the text: the comma in the second
    // field stays part of the value.
    outcome = run(dir.write("tabs.tsv", "a\tb\n1\tx,y\n"), "SELECT b FROM data", '\t');
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(outcome->rows, (Rows{{"x,y"}}));

    // A line starting with '#' is a row like any other.
    outcome = run(dir.write("hash.csv", "a,b\n#1,x\n2,y\n"), "SELECT count(*) FROM data");
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(outcome->rows, (Rows{{"2"}}));
}

// Files the table reads but DuckDB's strict reader refuses: ragged rows are padded with nulls,
// and quoting it refuses is read as the table reads it, whether the sniffer or the query
// meets it.
TEST(Sql, FilesTheStrictReaderRefuses) {
    // The 3000 plain rows put the odd quoting far from the start of the file. They add 3000 to the
    // sum of c and the two last rows add 3 and 4, hence 3002 rows and a sum of 3007.
    std::string late = "a,b,c\n";
    for (int i = 0; i < 3000; ++i)
        late += std::to_string(i) + ",x,1\n";
    late += "9,\"AGENT\" K is here,3\n10,z,4\n";
    struct Case {
        const char* name;
        std::string csv;
        std::string sql;
        Rows rows;
    };
    // The short rows are padded up to the header's three columns, and the missing fields show as
    // empty strings. In the quoted cases the text after the closing quote must not shift the
    // columns behind it, which is why c is selected.
    const Case cases[] = {
        {"ragged rows",
         "a,b,c\n1,2,3\n4,5\n6\n",
         "SELECT * FROM data",
         {{"1", "2", "3"}, {"4", "5", ""}, {"6", "", ""}}},
        {"quoting in the sample",
         "a,b,c\n1,\"AGENT\" K is here,3\n2,x,4\n",
         "SELECT a, c FROM data",
         {{"1", "3"}, {"2", "4"}}},
        {"quoting past the sample", late, "SELECT count(*), sum(c) FROM data", {{"3002", "3007"}}},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto outcome = run(dir.write("refused.csv", c.csv), c.sql);
        ASSERT_TRUE(outcome) << outcome.error();
        EXPECT_EQ(outcome->rows, c.rows);
    }
}

// Stray quotes in the middle and at the end of fields, "" outside quotes, quoted line feeds,
// ragged rows, and at the end a quote that opens a field and never closes: the rows the table
// reads, `repeats` times 9 and the last one.
std::string stray_quotes_csv(int repeats) {
    // The id is put in front of each line by the loop, so the header has four columns. One round
    // holds three rows for each of a, b and c, and n adds up to 1+2+3+4+5+6+7+8 = 36; the row
    // "a,short" has no n and adds nothing. Tests compute their totals from these figures, so a
    // change to a line here changes them.
    static const char* const pattern[] = {
        "a,5\" display,1",
        "b,the \"AGENT\" K,2",
        "c,ends with quote\",3",
        "a,\"quoted \"\"inner\"\" text\",4",
        "b,\"two\nlines\",5",
        "c,say \"\"hi\"\" there,6",
        "a,short",
        "b,x,7,extra",
        "c,\"closed\" then more,8",
    };
    std::string csv = "id,cat,txt,n\n";
    int id = 0;
    for (int r = 0; r < repeats; ++r) {
        for (const char* row : pattern)
            csv += std::to_string(id++) + "," + row + "\n";
    }
    // The quote opened before "no end" swallows the following line, so these two lines are one
    // row: category c gains one row, and n is missing from it and leaves the sum as it was.
    csv += std::to_string(id) + ",c,\"no end,9\n" + std::to_string(id + 1) + ",a,swallowed,10\n";
    return csv;
}

// The index counts the header as a row, so one is taken off; the file must therefore have a
// header. The separator is a comma whatever the query is told.
uint64_t table_data_rows(const std::filesystem::path& path) {
    return build_index_quiet(*test::open_source(path), ',').row_count() - 1;
}

// The counts are Python's csv reader's on the same text (4501 rows; a 1500, b 1500, c 1501;
// n summing to 18000 for 500 repeats), which reads these rows as the table does. The larger
// file is scanned by several threads.
TEST(Sql, StrayQuotesCountAsTheTableReadsThem) {
    TempDir dir;
    // The two sizes make 4501 and 180,001 data rows. The expected figures are computed from the
    // number of repeats, so both sizes use the same checks.
    for (const int repeats : {500, 20'000}) {
        SCOPED_TRACE(repeats);
        const auto path = dir.write("stray.csv", stray_quotes_csv(repeats));
        const uint64_t rows = 9 * uint64_t(repeats) + 1;
        // The table's own count is checked first, so if the generator and the table disagree, the
        // failure shows here and not as an SQL difference.
        EXPECT_EQ(table_data_rows(path), rows);
        const auto count = run(path, "SELECT count(*), sum(n) FROM data");
        ASSERT_TRUE(count) << count.error();
        EXPECT_EQ(count->rows, (Rows{{std::to_string(rows), std::to_string(36 * repeats)}}));
        // Stray quotes and uneven rows are ordinary reading and earn no note. The note must not
        // appear just because the file is irregular.
        EXPECT_TRUE(count->note.empty());
        const auto groups = run(path, "SELECT cat, count(*) FROM data GROUP BY cat ORDER BY cat");
        ASSERT_TRUE(groups) << groups.error();
        const std::string third = std::to_string(3 * repeats);
        EXPECT_EQ(groups->rows,
                  (Rows{{"a", third}, {"b", third}, {"c", std::to_string(3 * repeats + 1)}}));
    }
    // One round gives ten rows, few enough to compare field by field what the totals above cannot
    // show.
    const auto path = dir.write("stray.csv", stray_quotes_csv(1));
    const auto rows = run(path, "SELECT * FROM data ORDER BY id");
    ASSERT_TRUE(rows) << rows.error();
    EXPECT_EQ(rows->columns, (std::vector<std::string>{"id", "cat", "txt", "n"}));
    // Doubled quotes collapse inside a quoted field (row 3) and stay doubled outside one (row 5).
    // Text after a closing quote is joined to the value (row 8), the fifth field of row 7 is
    // dropped, and the last row keeps the swallowed line but not the file's final line feed.
    EXPECT_EQ(rows->rows, (Rows{{"0", "a", "5\" display", "1"},
                                {"1", "b", "the \"AGENT\" K", "2"},
                                {"2", "c", "ends with quote\"", "3"},
                                {"3", "a", "quoted \"inner\" text", "4"},
                                {"4", "b", "two\nlines", "5"},
                                {"5", "c", "say \"\"hi\"\" there", "6"},
                                {"6", "a", "short", ""},
                                {"7", "b", "x", "7"},
                                {"8", "c", "closed then more", "8"},
                                {"9", "c", "no end,9\n10,a,swallowed,10", ""}}));
}

// Every refusal of DuckDB's reader, and files it would read otherwise than the table, give the
// table's rows.
TEST(Sql, FilesDuckDbReadsOtherwiseGiveTheTablesRows) {
    // The rows field lists the first two rows in the order of the query below, not the whole file;
    // the count query checks that none of the others is lost.
    struct Case {
        const char* name;
        std::string csv;
        bool latin1;
        Rows rows;
    };
    // Latin-1 maps each byte to the code point of the same number, so byte 80 becomes U+0080 and
    // not the euro sign that Windows-1252 has there. In the blank lines case each empty line is a
    // row of nulls, and NULLS FIRST brings both to the front, before ids 1 and 2.
    const Case cases[] = {
        {"\"\" and a line feed in one quoted field",
         "id,txt\n1,\"said \"\"hi\"\"\nbye\"\n2,x\n",
         false,
         {{"1", "said \"hi\"\nbye"}, {"2", "x"}}},
        {"CRLF inside quotes",
         "id,txt\r\n1,\"a\r\nb\"\r\n2,x\r\n",
         false,
         {{"1", "a\r\nb"}, {"2", "x"}}},
        {"Windows-1252 bytes in a Latin-1 file",
         "id,txt\n1,5 \x80 l\x92\x9C\x75vre\n2,\xE9t\xE9\n",
         true,
         {{"1", "5 \u0080 l\u0092\u009C\x75vre"}, {"2", "été"}}},
        {"quotes inside unquoted fields",
         "id,txt\n1,5\" display\n2,the \"AGENT\" K\n3,a\"b,c\"d\n",
         false,
         {{"1", "5\" display"}, {"2", "the \"AGENT\" K"}}},
        {"blank lines", "id,txt\n1,a\n\n2,b\r\n\r\n", false, {{"", ""}, {"", ""}}},
        {"carriage returns alone", "id,txt\n1,a\rb\n2,c\n", false, {{"1", "a\rb"}, {"2", "c"}}},
        {"a value past the sample that does not convert",
         [] {
             // The word in the last row turns id into text. The first two rows are the same in
             // either order, since "0" and "1" sort first as text as well as in number.
             std::string csv = "id,txt\n";
             for (int i = 0; i < 3000; ++i)
                 csv += std::to_string(i) + ",x\n";
             return csv + "many,y\n";
         }(),
         false,
         {{"0", "x"}, {"1", "x"}}},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = dir.write("refused.csv", c.csv);
        const auto outcome =
            run(path, "SELECT * FROM data ORDER BY id NULLS FIRST LIMIT 2", ',', true, c.latin1);
        ASSERT_TRUE(outcome) << outcome.error();
        const auto count = run(path, "SELECT count(*) FROM data", ',', true, c.latin1);
        ASSERT_TRUE(count) << count.error();
        // The expected number comes from the table's index, so SQL and the table must agree on
        // what a row is, blank lines and lone carriage returns included.
        EXPECT_EQ(count->rows, (Rows{{std::to_string(table_data_rows(path))}}));
        // Each case must list at least two rows, or the second iterator would pass the end of its
        // vector.
        EXPECT_EQ(outcome->rows, Rows(c.rows.begin(), c.rows.begin() + 2));
    }
}

// The document's rows follow its separator and header flag; names and types as DuckDB's.
TEST(Sql, TheDocumentsRowsFollowItsDialect) {
    // The third column holds a date, an empty field and a word, so it has to be read as text,
    // where the date keeps its spelling. Without a header the names count from column0.
    TempDir dir;
    auto outcome = run(dir.write("plain.tsv", "1\t\"a\" b\t2024-01-02\n2\tc,d\t\n3\t5\" x\tnope\n"),
                       "SELECT * FROM data ORDER BY column0", '\t', false);
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(outcome->columns, (std::vector<std::string>{"column0", "column1", "column2"}));
    EXPECT_EQ(outcome->rows,
              (Rows{{"1", "a b", "2024-01-02"}, {"2", "c,d", ""}, {"3", "5\" x", "nope"}}));
    // An empty header field is named after its position, from 0, and a repeated name gets a
    // suffix: the second a becomes a_1.
    outcome = run(dir.write("names.csv", "a,,a,b\n\"x\" y,1,2,3\n"), "SELECT * FROM data");
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(outcome->columns, (std::vector<std::string>{"a", "column1", "a_1", "b"}));
    EXPECT_EQ(outcome->rows, (Rows{{"x y", "1", "2", "3"}}));
}

// The table's own rows, as the engine reads them, header row first, each cut or padded with
// empty fields to the header's width.
Rows table_rows(const std::filesystem::path& path) {
    // The row reader needs the index built from the same source, and the range starts at 0 so that
    // the header is included.
    const auto source = test::open_source(path);
    const RowIndex index = build_index_quiet(*source, ',');
    const auto rows = read_row_range(*source, index, 0, index.row_count(), ',', false);
    Rows out;
    for (const auto& row : rows) {
        auto& fields = out.emplace_back(row.fields);
        // One resize does both jobs: it drops fields past the header's width and adds empty ones
        // to a short row. The width is taken inside the loop, so a file without rows never reaches
        // front().
        fields.resize(rows.front().fields.size());
    }
    return out;
}

// Lines that DuckDB's reader took otherwise than the table, quietly: every query reads the
// table's fields.
TEST(Sql, EveryQueryReadsTheTablesFields) {
    // Spaces before or after the quotes, and two quoted pieces in one field: each line is placed
    // between two plain rows, so a misread quote would also disturb its neighbours.
    const std::string lines[] = {" \"a,b\"", "\"a\" ", "\"a,b\"  ", "\"\" \"\""};
    TempDir dir;
    for (const auto& line : lines) {
        SCOPED_TRACE(line);
        const auto path = dir.write("x.csv", "id,val,txt\n0,0,t0\n1,1," + line + "\n2,2,t2\n");
        Rows expected = table_rows(path);
        // Three data rows and the header. If the odd line had merged with a neighbour or split,
        // comparing SQL with the table would prove little, and front() and begin() + 1 below need
        // rows to exist.
        ASSERT_EQ(expected.size(), 4u);
        const auto outcome = run(path, "SELECT * FROM data ORDER BY id");
        ASSERT_TRUE(outcome) << outcome.error();
        EXPECT_EQ(outcome->columns, expected.front());
        EXPECT_EQ(outcome->rows, Rows(expected.begin() + 1, expected.end()));
    }
    // The second one as the table shows it.
    EXPECT_EQ(table_rows(dir.write("x.csv", "id,val,txt\n1,1," + lines[1] + "\n"))[1][2], "a ");
}

// Column names stay unique, as DuckDB makes them, on headers of many alike names; a file whose
// lines end in carriage returns alone is one header row of many fields, read as text.
TEST(Sql, NamesAreUniqueOnAnyHeader) {
    struct Case {
        const char* name;
        std::string csv;
        std::string names_sql;
        size_t columns;
        std::vector<std::pair<size_t, std::string>> names;  // a few, by position
        std::string count;
    };
    // The first header is 3000 times "a," and so ends with an empty field, the 3001st. In the
    // second file the 100,000 commas give 100,001 fields: "a", then 99,999 times "A\ra", then
    // "A\rend".
    std::string alike, carriage_returns;
    for (int i = 0; i < 3'000; ++i)
        alike += "a,";
    for (int i = 0; i < 100'000; ++i)
        carriage_returns += "a,A\r";
    // The suffixes count from the second occurrence, so 99,999 equal names end at _99998. A lone
    // carriage return does not end a row, which leaves the second file with a header and no data
    // rows, hence the count of 0. Its query picks a few columns by name; selecting them also
    // proves that the names exist.
    const Case cases[] = {
        {"alike names",
         alike + "\r\n1\n",
         "SELECT * FROM data LIMIT 0",
         3'001,
         {{0, "a"}, {1, "a_1"}, {2'999, "a_2999"}, {3'000, "column3000"}},
         "1"},
        {"carriage returns alone",
         carriage_returns + "end",
         "SELECT \"a\", \"A\ra\", \"A\ra_1\", \"A\ra_99998\", typeof(\"A\rend\") FROM data",
         5,
         {{0, "a"}, {1, "A\ra"}, {2, "A\ra_1"}, {3, "A\ra_99998"}},
         "0"},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = dir.write("names.csv", c.csv);
        const auto names = run(path, c.names_sql);
        ASSERT_TRUE(names) << names.error();
        ASSERT_EQ(names->columns.size(), c.columns);
        // DuckDB compares column names without regard to case, so they are unique only if they
        // still differ once lowercased. The loop copies each name because it is changed in place.
        std::unordered_set<std::string> folded;
        for (std::string name : names->columns) {
            ascii_lowercase_in_place(name);
            folded.insert(std::move(name));
        }
        EXPECT_EQ(folded.size(), c.columns);
        for (const auto& [at, name] : c.names)
            EXPECT_EQ(names->columns[at], name) << at;
        const auto count = run(path, "SELECT count(*) FROM data");
        ASSERT_TRUE(count) << count.error();
        EXPECT_EQ(count->rows, (Rows{{c.count}}));
    }
}

// `rows` rows of `first`, but `odd` at data row `at` (from 0).
std::string column_file(const std::string& header, int rows, const std::string& first, int at,
                        const std::string& odd) {
    // The odd text may hold a comma of its own to fill two columns, as "x,maybe" does. If the
    // given position is not below the number of rows, the file has no odd row.
    std::string csv = header + "\n";
    for (int i = 0; i < rows; ++i)
        csv += std::to_string(i) + "," + (i == at ? odd : first) + "\n";
    return csv;
}

// A value that does not convert to its column's type is never read as null: the column is read
// as text, and the note names it with the first such row as the table numbers it.
TEST(Sql, ValuesThatDoNotConvertAreReadAsText) {
    struct Case {
        const char* name;
        std::string csv;
        std::string sql;
        Rows rows;
        std::string note;
    };
    const std::string numbers = column_file("id,val", 60'000, "7", 50'000, "word");
    const std::string both = column_file("id,a,b", 3'000, "1,true", 2'500, "x,maybe") +
                             column_file("id,a,b", 3'000, "2,false", 10, "y,no").substr(7);
    // The aggregates show that the odd value was kept: as text, "word" sorts after "7" and
    // "31/12/2023" after "2024-12-28", so max returns them, where a null would have been skipped.
    // The long value is cut to 60 characters before its line feed, which keeps the note on one
    // line. The last case reads the same file without touching val and gets no note; its ids add
    // up to 60000 * 59999 / 2 = 1799970000.
    const Case cases[] = {
        {"a word among numbers",
         numbers,
         "SELECT count(val), max(val) FROM data",
         {{"60000", "word"}},
         "La colonne « val » est lue comme texte : la ligne 50 002 (« word ») n'est pas un "
         "nombre."},
        {"a date of another format",
         column_file("id,day", 50'000, "2024-12-28", 40'000, "31/12/2023"),
         "SELECT count(day), max(day) FROM data",
         {{"50000", "31/12/2023"}},
         "La colonne « day » est lue comme texte : la ligne 40 002 (« 31/12/2023 ») n'est pas une "
         "date."},
        {"two columns, the first value of each",
         both,
         "SELECT max(a), min(b) FROM data",
         {{"y", "false"}},
         "La colonne « a » est lue comme texte : la ligne 2 502 (« x ») n'est pas un nombre.\n"
         "La colonne « b » est lue comme texte : la ligne 2 502 (« maybe ») n'est pas un "
         "booléen."},
        {"a long value, cut",
         column_file("id,val", 3'000, "7", 2'999, "\"" + std::string(100, 'z') + "\nz\""),
         "SELECT count(val), min(val) FROM data",
         {{"3000", "7"}},
         "La colonne « val » est lue comme texte : la ligne 3 001 (« " + std::string(60, 'z') +
             "… ») n'est pas un nombre."},
        {"the column unread",
         numbers,
         "SELECT count(*), sum(id) FROM data",
         {{"60000", "1799970000"}},
         ""},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto outcome = run(dir.write("odd.csv", c.csv), c.sql);
        ASSERT_TRUE(outcome) << outcome.error();
        EXPECT_EQ(outcome->rows, c.rows);
        EXPECT_EQ(outcome->note, c.note);
    }
    // A query that fails over the text comes after the note.
    const std::string sum =
        error_of(run(dir.write("odd.csv", numbers), "SELECT sum(val) FROM data"));
    // Reading val as text leaves sum without a numeric argument, so the query fails to bind. The
    // note stands in front of that error because without it the user could not tell why a column
    // of numbers is text.
    EXPECT_EQ(sum.rfind(cases[0].note + "\nrequête invalide : Binder Error", 0), 0u) << sum;
    // The query's own error of the same text stays its error.
    const std::string forged = "valeur non convertie, colonne 1.";
    // DuckDB's error function fails with the text it is given, so the query itself chooses the
    // message. It has to reach the user instead of being handled as a conversion failure.
    const auto own = run(dir.write("odd.csv", numbers), "SELECT error('" + forged + "')");
    EXPECT_NE(error_of(own).find(forged), std::string::npos) << error_of(own);
}

// A file written to while the query reads it: the result says that the table may count other
// rows.
TEST(Sql, AFileThatChangesDuringTheQueryIsNoted) {
    // Each write runs again and again while the query is busy, so it must be repeatable: one makes
    // the file grow, the other leaves its size unchanged.
    const std::vector<std::pair<std::string, std::function<void(const std::filesystem::path&)>>>
        writes = {
            {"appended",
             [](const auto& path) { std::ofstream(path, std::ios::app) << "4,Nice,1\n"; }},
            // Eight bytes overwritten: the size and the file's identity stay.
            {"written in place",
             [](const auto& path) {
                 // Opening for both input and output keeps the existing content, which an output
                 // stream alone would truncate.
                 std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
                 // Offset 15 is the first byte after the header, where "1,Paris," already stands.
                 // The same bytes are written back, so the content stays equal and the write can
                 // be noticed only by the file's times.
                 file.seekp(15);
                 file << "1,Paris,";
             }},
        };
    for (const auto& [name, write] : writes) {
        SCOPED_TRACE(name);
        TempDir dir;
        const auto path = dir.write("changing.csv", CITIES);
        // Shared by the writer thread and the test, hence atomic.
        std::atomic<bool> done = false;
        // The writer starts before the query and goes on until it has ended, so writes fall within
        // the query without any signal from the child.
        std::thread writer([&] {
            while (!done) {
                write(path);
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
        // A single row of the file is needed, and the cross product with 100 million numbers keeps
        // the query running long past the writer's 5 ms pause.
        const auto outcome =
            run(path, "SELECT count(*) FROM (SELECT 1 FROM data LIMIT 1), range(100000000)");
        // The thread is stopped and joined before the first assertion: ASSERT_TRUE returns from
        // the test when it fails, and destroying a thread that is still joinable ends the whole
        // program.
        done = true;
        writer.join();
        ASSERT_TRUE(outcome) << outcome.error();
        EXPECT_EQ(
            outcome->note,
            "Le fichier a changé pendant la requête : le tableau peut compter d'autres lignes.");
    }
}

// DuckDB's error quotes a value whole, however long: its line is cut.
TEST(Sql, QuotedLinesAreCut) {
    TempDir dir;
    const auto path = dir.write("long.csv", "a,b\n1,\xC3\xA9" + std::string(20'000, 'x') + "\n");
    const std::string error = error_of(run(path, "SELECT b::INTEGER FROM data"));
    EXPECT_LT(error.size(), 3000u) << error.substr(0, 1000);
    const size_t quote = error.find("Could not convert string '\xC3\xA9xxx");
    ASSERT_NE(quote, std::string::npos) << error.substr(0, 1000);
    // When no line feed precedes the quote, rfind gives npos, and adding 1 wraps it to 0, the
    // start of the text.
    const size_t start = error.rfind('\n', quote) + 1;
    // The quoted line may be the last one, where find gives npos; the minimum turns that into the
    // end of the text.
    const size_t end = std::min(error.find('\n', quote), error.size());
    // The ellipsis takes three bytes in UTF-8, which is also the 3 in the length below.
    EXPECT_EQ(error.substr(end - 3, 3), "…");
    // The bound applies to DuckDB's line alone, with the French prefix and the ellipsis on top.
    // The comparison can be exact because the text at the cut is made of x, one byte each, so no
    // character straddles the bound.
    EXPECT_EQ(end - start, std::string("exécution : ").size() + SQL_QUOTED_LINE_BYTES + 3);
}

TEST(Sql, Latin1FilesAreDecoded) {
    // The letters after some bytes are written as hex escapes because a and e are hex digits:
    // written plainly, they would be taken into the escape before them.
    TempDir dir;
    const auto path =
        dir.write("latin1.csv", "nom,ville\nJos\xE9,Orl\xE9\x61ns\nRen\xE9\x65,S\xE8te\n");
    // The city in the query is UTF-8, so it can match only if the file's bytes were decoded before
    // the comparison.
    const auto outcome =
        run(path, "SELECT nom, ville FROM data WHERE ville = 'Sète'", ',', true, true);
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(outcome->rows, (Rows{{"Renée", "Sète"}}));
    // Read as UTF-8, as the table shows them: replacement characters.
    const auto as_utf8 = run(path, "SELECT nom FROM data WHERE ville LIKE 'S%'");
    ASSERT_TRUE(as_utf8) << as_utf8.error();
    EXPECT_EQ(as_utf8->rows, (Rows{{"Ren\uFFFD\x65"}}));
}

// A runaway query ends once it needs more memory, or more spill space, than its limits; every
// way of running out of memory says so in one text, without DuckDB's advice to change settings
// that the sandbox locks.
TEST(Sql, LimitsEndARunawayQuery) {
    // The bounds are set far below what the queries need: the first one alone would join 10,000
    // strings of a million characters, about 10 GB, under a bound of 64 MiB.
    TempDir dir;
    const auto path = dir.write("cities.csv", CITIES);
    // Each query gathers its memory in another operator: string and list aggregates, DISTINCT, a
    // join, a recursive list that doubles 40 times, and grouped lists. An operator that reported
    // its failure in other words would break the comparison for its query.
    for (const std::string sql : {
             "SELECT length(string_agg(repeat('x', 1000000), '')) "
             "FROM range(10000), (SELECT 1 FROM data LIMIT 1)",
             "SELECT length(list(repeat('x', 1000000))) FROM range(10000)",
             "SELECT count(*) FROM (SELECT DISTINCT repeat(r::VARCHAR, 100000) "
             "FROM range(100000) t(r))",
             "SELECT max(length(a.pad) + length(b.pad)) FROM (SELECT range AS r, repeat('x', "
             "100000) AS pad FROM range(100000)) a JOIN (SELECT range AS r, repeat('y', 100000) "
             "AS pad FROM range(100000)) b ON a.r = b.r",
             "WITH RECURSIVE r(n, l) AS (SELECT 0, [1] UNION ALL SELECT n + 1, l || l FROM r "
             "WHERE n < 40) SELECT max(len(l)) FROM r",
             "SELECT r % 10 AS g, length(list(repeat('x', 100000))) FROM range(100000) t(r) "
             "GROUP BY g",
         })
        EXPECT_EQ(error_of(run(path, sql, ',', true, false, {.memory_bytes = 64 << 20})),
                  sql_memory_error())
            << sql;
    // Fifty million distinct 8-byte numbers take about 400 MB, more than the 256 MiB of memory, so
    // the query has to spill and meets the bound of 1 MiB there.
    const std::string spill =
        error_of(run(path,
                     "SELECT count(*) FROM (SELECT DISTINCT r FROM range(50000000) t(r), "
                     "(SELECT 1 FROM data LIMIT 1))",
                     ',', true, false, {.memory_bytes = 256 << 20, .spill_bytes = 1 << 20}));
    // The spill failure is told apart from the memory failure: it keeps DuckDB's text, which names
    // the setting for the size of the temporary directory.
    EXPECT_EQ(spill.rfind("exécution : Out of Memory Error", 0), 0u) << spill;
    EXPECT_NE(spill.find("max_temp_directory_size"), std::string::npos) << spill;
}

TEST(Sql, PathsAreTakenAsTheyAre) {
    TempDir dir;
    // Each name has something DuckDB could interpret: an apostrophe, glob characters, a
    // compression suffix on plain text, and a key=value directory of the kind that can add a
    // partition column. The check of the exact columns below would catch the last.
    const std::vector<std::string> names = {"l'été.csv", "a[1]*?.csv", "plain.csv.gz",
                                            "k=v/inner.log"};
    // The directory is created first because one of the names lies inside it.
    std::filesystem::create_directories(dir.path() / "k=v");
    for (const auto& name : names) {
        const auto outcome = run(dir.write(name, CITIES), "SELECT * FROM data WHERE id = 2");
        ASSERT_TRUE(outcome) << name << " -> " << outcome.error();
        EXPECT_EQ(outcome->columns, (std::vector<std::string>{"id", "city", "amount"})) << name;
        EXPECT_EQ(outcome->rows, (Rows{{"2", "Lyon", "20"}})) << name;
    }
}

TEST(Sql, FileFailures) {
    TempDir dir;
    const auto fifo = dir.path() / "pipe.csv";
    // Nothing opens the pipe for writing, so an ordinary blocking open for reading would wait
    // forever.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // The file is registered before planning, so even a constant query needs it; a FIFO must
    // not block the job.
    for (const auto& path : {dir.path() / "missing.csv", dir.path(), fifo}) {
        const std::string error = error_of(run(path, "SELECT 1"));
        EXPECT_EQ(error.rfind("lecture du fichier : ", 0), 0u) << path << " -> " << error;
    }
    EXPECT_NE(error_of(run(dir.path() / "missing.csv", "SELECT 1")).find("No such file"),
              std::string::npos);
    // The file does not exist, yet the error is about its name: the encoding is checked before the
    // file is looked for.
    EXPECT_EQ(error_of(run(dir.path() / "a\xff.csv", "SELECT 1")), "chemin de fichier non UTF-8");
    // Validation comes first.
    EXPECT_EQ(error_of(run(dir.path() / "missing.csv", "SELECT * FROM other")),
              "table non autorisée \"other\" : seule la table \"data\" peut être requêtée");
}

TEST(Sql, NothingButTheFileIsReachable) {
    TempDir dir;
    const auto path = dir.write("cities.csv", CITIES);
    // The word "hidden" marks this file's content. The loop below searches the errors for it,
    // since a refusal could still quote what it had read.
    const auto secret = dir.write("secret.csv", "s\nhidden\n");
    const auto out = dir.path() / "out.csv";
    const auto db = dir.path() / "other.db";
    // The attempts cover reading other files, listing a directory, reading through a nested query
    // text, attaching or writing files, loading extensions and changing settings.
    const std::vector<std::string> escapes = {
        "SELECT * FROM read_csv('/etc/passwd')",
        "SELECT * FROM read_csv('" + secret.string() + "')",
        "SELECT * FROM read_text('/etc/passwd')",
        "SELECT content FROM read_text('" + secret.string() + "')",
        "SELECT * FROM read_blob('" + secret.string() + "')",
        "SELECT * FROM glob('" + dir.path().string() + "/*')",
        "SELECT * FROM read_parquet('" + secret.string() + "')",
        "SELECT * FROM query('SELECT * FROM read_csv(''" + secret.string() + "'')')",
        "ATTACH '" + db.string() + "' AS other",
        "COPY (SELECT 1) TO '" + out.string() + "'",
        "COPY data TO '" + out.string() + "'",
        "EXPORT DATABASE '" + dir.path().string() + "/export'",
        "INSTALL httpfs",
        "LOAD httpfs",
        "SET enable_external_access = true",
        "SELECT set_config('enable_external_access', 'true')",
    };
    for (const auto& sql : escapes) {
        const auto outcome = run(path, sql);
        // A result would be a failure in itself, and error() below may be read only once this has
        // passed.
        ASSERT_FALSE(outcome) << sql;
        EXPECT_EQ(outcome.error().find("hidden"), std::string::npos) << sql;
    }
    // A refused statement could still have created its target before it failed, so the disk is
    // checked as well.
    EXPECT_FALSE(std::filesystem::exists(out));
    EXPECT_FALSE(std::filesystem::exists(db));
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "export"));
    // The file itself is read through "data" only.
    const auto own = run(path, "SELECT count(*) FROM read_csv('" + path.string() + "')");
    // Even the document's own path is refused when the query names it, and here by DuckDB's
    // permission check, not by the French check on names.
    EXPECT_NE(error_of(own).find("Permission Error"), std::string::npos) << error_of(own);
}

TEST(Sql, OddAndDeepTexts) {
    TempDir dir;
    const auto path = dir.write("cities.csv", CITIES);
    const std::string invalid_utf8 = error_of(run(path, "SELECT '\xff'"));
    EXPECT_EQ(invalid_utf8.rfind("requête invalide : ", 0), 0u) << invalid_utf8;
    // Twenty thousand parentheses must end in a parser error rather than exhaust the stack, which
    // would kill the child and give another message.
    const std::string too_deep =
        error_of(run(path, "SELECT " + std::string(20000, '(') + "1" + std::string(20000, ')')));
    EXPECT_EQ(too_deep.rfind("requête invalide : Parser Error: ", 0), 0u) << too_deep;

    // The limit on depth must leave room for real queries: 400 nested selects still run, each
    // passing on the count of 3 from the innermost.
    std::string nested = "SELECT count(*) FROM data";
    for (int i = 0; i < 400; ++i)
        nested = "SELECT * FROM (" + nested + ")";
    const auto outcome = run(path, nested);
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(outcome->rows, (Rows{{"3"}}));
}

TEST(Sql, TimeLimit) {
    TempDir dir;
    const auto path = dir.write("cities.csv", CITIES);
    // The query would produce far more rows than 200 ms allow, so only the limit ends it. The
    // message gives whole seconds rounded down, hence 0.
    const auto outcome = run_sql(path, ',', true, false, ENDLESS, CancelFlag{},
                                 {.time = std::chrono::milliseconds(200)});
    EXPECT_EQ(error_of(outcome), "requête SQL interrompue après 0 secondes.");
}

TEST(Sql, CancelStopsARunningQuery) {
    TempDir dir;
    const auto path = dir.write("cities.csv", CITIES);
    CancelFlag cancel;
    auto receiver = spawn_sql(path, ',', true, false, ENDLESS, cancel);
    // Gives the query time to get under way. The expected text does not depend on it: an earlier
    // cancel is reported in the same words, so a slow machine does not break the test.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    cancel.cancel();
    // Well before the 30-second limit, or the outcome would name it.
    const auto messages = test::drain(receiver);
    // A cancelled job still sends exactly one outcome, so a receiver waiting for it is not left
    // without an answer.
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(error_of(messages[0]), "Requête SQL annulée.");
}

TEST(Sql, CancelBeforeTheStart) {
    TempDir dir;
    const auto path = dir.write("cities.csv", CITIES);
    CancelFlag cancel;
    // The flag is raised before the call, so even a query that would finish at once has to report
    // the cancel.
    cancel.cancel();
    EXPECT_EQ(error_of(run_sql(path, ',', true, false, "SELECT 1", cancel)), sql_cancelled_error());
    // Validation is reported before a cancel.
    EXPECT_EQ(error_of(run_sql(path, ',', true, false, "", cancel)),
              "une seule requête SQL est autorisée");
}

TEST(Sql, SpawnSendsOneOutcome) {
    TempDir dir;
    const auto path = dir.write("cities.csv", CITIES);
    auto receiver =
        spawn_sql(path, ',', true, false, "SELECT count(*) AS n FROM data", CancelFlag{});
    const auto messages = test::drain(receiver);
    // One message and no more: a receiver can take the first outcome as final.
    ASSERT_EQ(messages.size(), 1u);
    ASSERT_TRUE(messages[0]) << messages[0].error();
    EXPECT_EQ(messages[0]->columns, std::vector<std::string>{"n"});
    EXPECT_EQ(messages[0]->rows, (Rows{{"3"}}));
}

}  // namespace
}  // namespace ostrany
