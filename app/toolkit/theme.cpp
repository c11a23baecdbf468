/*
 * Turns a theme into its stored name and back through one table that both directions share.
 */
#include "app/toolkit/theme.h"

#include <iterator>

namespace ostrany {

namespace {

// Must keep the order of Theme::Value: the value is the index, and the index is cast back.
constexpr std::string_view THEME_NAMES[] = {"System", "Light", "Dark"};

}  // namespace

std::string_view Theme::serialize() const {
    return THEME_NAMES[value];
}

std::optional<Theme> Theme::deserialize(std::string_view name) {
    for (size_t i = 0; i < std::size(THEME_NAMES); ++i) {
        if (THEME_NAMES[i] == name)
            return Theme(static_cast<Value>(i));
    }
    return std::nullopt;
}

}  // namespace ostrany
