// What a query may read and call, checked on the plan DuckDB binds for it: the names there are
// the ones DuckDB resolved, after views, macros and WITH names.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace ostrany {

// Scalar functions and macros that read the settings, the catalog, the session or the query's
// own text; `name` folded to lower case.
bool refused_scalar_function(std::string_view name);

// The first thing in a bound plan (the JSON form of DuckDB's unoptimized logical plan) that a
// query may not use, in lower case: a scan other than `data_scan` (the function behind "data")
// and the generators range, generate_series and unnest, or a refused scalar function. None
// when the whole plan is allowed.
std::optional<std::string> refused_in_plan(const nlohmann::json& plan, std::string_view data_scan);

}  // namespace ostrany
