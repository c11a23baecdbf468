#include "engine/sql_sandbox.h"

#include <algorithm>
#include <iterator>
#include <span>

#include "engine/text.h"

namespace ostrany {

namespace {

using Json = nlohmann::json;

// Operators of a bound plan that read nothing of their own: they combine their inputs, or
// produce constants, or read a WITH result.
constexpr std::string_view PLAN_OPERATORS[] = {
    "AGGREGATE",  "ANY_JOIN",     "ASOF_JOIN", "COMPARISON_JOIN", "CROSS_PRODUCT",   "CTE",
    "CTE_SCAN",   "CHUNK_GET",    "DELIM_GET", "DELIM_JOIN",      "DEPENDENT_JOIN",  "DISTINCT",
    "DUMMY_SCAN", "EMPTY_RESULT", "EXCEPT",    "EXPRESSION_GET",  "FILTER",          "INTERSECT",
    "JOIN",       "LIMIT",        "ORDER_BY",  "PIVOT",           "POSITIONAL_JOIN", "PROJECTION",
    "REC_CTE",    "SAMPLE",       "TOP_N",     "UNION",           "UNNEST",          "WINDOW",
};

// Table functions that make rows out of their arguments alone.
constexpr std::string_view GENERATORS[] = {"range", "generate_series", "unnest"};

bool listed(std::string_view name, std::span<const std::string_view> list) {
    return std::find(list.begin(), list.end(), name) != list.end();
}

bool identifier_byte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           static_cast<unsigned char>(c) >= 0x80;
}

// The first refused function that `text`, expressions as DuckDB prints them, calls: a name,
// bare or in double quotes, right before '('. Quotes are not followed, so that no literal can
// hide a call; a literal that reads like a call is refused too.
std::optional<std::string> refused_call(std::string_view text) {
    for (size_t open = text.find('('); open != std::string_view::npos;
         open = text.find('(', open + 1)) {
        size_t start = open;
        size_t end = open;
        if (open >= 2 && text[open - 1] == '"') {
            end = open - 1;
            start = text.rfind('"', end - 1);
            start = start == std::string_view::npos ? end : start + 1;
        } else {
            while (start > 0 && identifier_byte(text[start - 1]))
                --start;
        }
        const std::string name = ascii_lowercase(text.substr(start, end - start));
        if (refused_scalar_function(name))
            return name;
    }
    return std::nullopt;
}

// Every text an operator shows, one a line.
void append_texts(const Json& node, std::string& out) {
    if (node.is_string()) {
        out += node.get_ref<const std::string&>();
        out += '\n';
    } else if (node.is_array() || node.is_object()) {
        for (const auto& child : node)
            append_texts(child, out);
    }
}

}  // namespace

bool refused_scalar_function(std::string_view name) {
    static constexpr std::string_view refused[] = {
        // settings and variables
        "current_setting",
        "getvariable",
        // the query's text and the session
        "current_query",
        "current_query_id",
        "current_connection_id",
        "current_transaction_id",
        "txid_current",
        // the catalog
        "current_database",
        "current_catalog",
        "current_schema",
        "current_schemas",
        "in_search_path",
        "currval",
        "nextval",
        "pg_get_viewdef",
        "pg_get_constraintdef",
        "format_type",
        "get_block_size",
        "json_serialize_plan",
    };
    return listed(name, refused);
}

std::optional<std::string> refused_in_plan(const Json& plan, std::string_view data_scan) {
    if (plan.is_array()) {
        for (const auto& node : plan) {
            if (auto refused = refused_in_plan(node, data_scan))
                return refused;
        }
        return std::nullopt;
    }
    if (!plan.is_object())
        return std::string("?");
    const auto name_field = plan.find("name");
    if (name_field == plan.end() || !name_field->is_string())
        return std::string("?");
    std::string name = name_field->get<std::string>();
    if (!listed(name, PLAN_OPERATORS)) {
        ascii_lowercase_in_place(name);
        if (name != data_scan && !listed(name, GENERATORS))
            return name;
    }
    if (const auto info = plan.find("extra_info"); info != plan.end()) {
        std::string texts;
        append_texts(*info, texts);
        if (auto call = refused_call(texts))
            return call;
    }
    if (const auto children = plan.find("children"); children != plan.end())
        return refused_in_plan(*children, data_scan);
    return std::nullopt;
}

}  // namespace ostrany
