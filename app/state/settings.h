// The settings kept between runs: read once at start-up from a small JSON file in the user's
// home directory, written back whole after every change. Every failure is silent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/toolkit/theme.h"

namespace ostrany {

inline constexpr size_t MAX_RECENT_FILES = 10;

struct AppConfig {
    // Newest first; at most MAX_RECENT_FILES, also when read from a file listing more.
    std::vector<std::filesystem::path> recent_files;
    Theme theme;
    bool reduced_motion = false;
    bool onboarding_seen = false;

    friend bool operator==(const AppConfig&, const AppConfig&) = default;

    // The settings file's contents, or the defaults when it has no location or cannot be used.
    static AppConfig load();
    // Writes the whole record to the settings file, replacing it atomically. Silent on failure.
    void save() const;
    // Moves `path` to the front of the recent files (at most MAX_RECENT_FILES), then saves.
    void push_recent(std::filesystem::path path);

    // The file's bytes for this record; none when a recent path is not valid UTF-8.
    std::optional<std::string> serialize() const;
    // The record a file's bytes hold; none when they break any reading rule.
    static std::optional<AppConfig> deserialize(std::string_view bytes);
};

// "$HOME/Library/Application Support/Ostrany"; none when HOME is not set.
std::optional<std::filesystem::path> config_dir();
// config_dir() / "config.json".
std::optional<std::filesystem::path> config_path();

}  // namespace ostrany
