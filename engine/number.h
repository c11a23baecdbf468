// The number rule: when a text is a number, and its value. Column kinds, statistics, sort
// keys and the export's formula guard all use this one rule.
#pragma once

#include <optional>
#include <string_view>

namespace ostrany {

// Accepts, after trimming Unicode white space from both ends: an optional sign, then inf,
// infinity or nan in any case, or digits with at most one point and at least one digit,
// optionally followed by e/E, an optional sign and at least one digit. The value is the
// nearest double (an infinity beyond the range).
std::optional<double> parse_number(std::string_view text);

// parse_number(text).has_value(), without computing the value.
bool is_number(std::string_view text);

}  // namespace ostrany
