// The colour theme a user picks, as the settings file keeps it and the style applies it.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace ostrany {

// Colour theme; System follows the operating system's.
struct Theme {
    enum Value : uint8_t { System, Light, Dark };
    Value value = System;

    constexpr Theme() = default;
    // Implicit, so that Theme::Dark is a Theme.
    constexpr Theme(Value v) : value(v) {}
    friend bool operator==(Theme, Theme) = default;

    // The variant's name as written in the file: "System", "Light" or "Dark".
    std::string_view serialize() const;
    // The variant of that exact name (case matters).
    static std::optional<Theme> deserialize(std::string_view name);
};

}  // namespace ostrany
