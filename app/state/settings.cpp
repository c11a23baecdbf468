#include "app/state/settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <utility>

#include "engine/text.h"

namespace ostrany {

namespace {

using Json = nlohmann::json;

// The fields in the order they are written, which is also the order of the array form.
enum class Field : uint8_t { RecentFiles, Theme, ReducedMotion, OnboardingSeen, Unknown };
constexpr std::string_view FIELD_NAMES[] = {"recent_files", "theme", "reduced_motion",
                                            "onboarding_seen"};
constexpr size_t FIELD_COUNT = std::size(FIELD_NAMES);

Field field_named(std::string_view name) {
    for (size_t i = 0; i < FIELD_COUNT; ++i) {
        if (FIELD_NAMES[i] == name)
            return static_cast<Field>(i);
    }
    return Field::Unknown;
}

// Builds the record straight from the parser's events: a document tree would keep only one of
// two repeated keys, and the values of unknown keys need not be built at all.
class ConfigReader {
  public:
    AppConfig config;

    bool null() { return scalar(Kind::Null); }
    bool boolean(bool flag) { return scalar(Kind::Bool, flag); }
    bool number_integer(Json::number_integer_t) { return scalar(Kind::Number); }
    bool number_unsigned(Json::number_unsigned_t) { return scalar(Kind::Number); }
    bool number_float(Json::number_float_t, const Json::string_t&) { return scalar(Kind::Number); }
    bool string(Json::string_t& text) { return scalar(Kind::String, false, &text); }
    bool binary(Json::binary_t&) { return false; }
    bool start_object(size_t) { return start(true); }
    bool start_array(size_t) { return start(false); }
    bool end_object() { return end(); }
    bool end_array() { return end(); }
    bool key(Json::string_t& name);
    bool parse_error(size_t, const std::string&, const nlohmann::detail::exception&) {
        return false;
    }

  private:
    enum class Kind : uint8_t { Null, Bool, Number, String };
    // Where the parser is: among the fields of the top value, inside the recent-files array,
    // inside a theme written as an object, or inside a value being skipped.
    enum class Mode : uint8_t { Fields, RecentFiles, ThemeObject, Skip };
    enum class ThemeStep : uint8_t { Key, Null, End };

    bool scalar(Kind kind, bool flag = false, Json::string_t* text = nullptr);
    bool start(bool object);
    bool end();
    std::optional<Field> take_field();

    Mode mode_ = Mode::Fields;
    bool started_ = false;
    bool array_form_ = false;
    size_t next_index_ = 0;
    Field pending_ = Field::Unknown;
    bool seen_[FIELD_COUNT] = {};
    ThemeStep theme_step_ = ThemeStep::Key;
    size_t skip_depth_ = 0;
};

// The field whose value begins now; none for a value that may not stand here.
std::optional<Field> ConfigReader::take_field() {
    if (!started_)
        return std::nullopt;  // the top value must be an object or an array
    if (!array_form_)
        return pending_;
    if (next_index_ >= FIELD_COUNT)
        return std::nullopt;
    return static_cast<Field>(next_index_++);
}

bool ConfigReader::scalar(Kind kind, bool flag, Json::string_t* text) {
    switch (mode_) {
        case Mode::Skip:
            return true;
        case Mode::RecentFiles:
            if (kind != Kind::String)
                return false;
            // Only the first are kept: the menu shows them all, and nothing trims a list
            // written by someone else (a million paths) before the next open.
            if (config.recent_files.size() < MAX_RECENT_FILES)
                config.recent_files.emplace_back(std::move(*text));
            return true;
        case Mode::ThemeObject:
            if (kind != Kind::Null || theme_step_ != ThemeStep::Null)
                return false;
            theme_step_ = ThemeStep::End;
            return true;
        case Mode::Fields:
            break;
    }
    const auto field = take_field();
    if (!field)
        return false;
    switch (*field) {
        case Field::Unknown:
            return true;
        case Field::Theme: {
            const auto theme = kind == Kind::String ? Theme::deserialize(*text) : std::nullopt;
            if (!theme)
                return false;
            config.theme = *theme;
            return true;
        }
        case Field::ReducedMotion:
            if (kind != Kind::Bool)
                return false;
            config.reduced_motion = flag;
            return true;
        case Field::OnboardingSeen:
            if (kind != Kind::Bool)
                return false;
            config.onboarding_seen = flag;
            return true;
        case Field::RecentFiles:
            return false;
    }
    return false;
}

bool ConfigReader::start(bool object) {
    switch (mode_) {
        case Mode::Skip:
            ++skip_depth_;
            return true;
        case Mode::RecentFiles:  // paths are strings
        case Mode::ThemeObject:  // the variant's value is null
            return false;
        case Mode::Fields:
            break;
    }
    if (!started_) {
        started_ = true;
        array_form_ = !object;
        return true;
    }
    const auto field = take_field();
    if (!field)
        return false;
    switch (*field) {
        case Field::Unknown:
            mode_ = Mode::Skip;
            skip_depth_ = 1;
            return true;
        case Field::RecentFiles:
            mode_ = Mode::RecentFiles;
            return !object;
        case Field::Theme:
            mode_ = Mode::ThemeObject;
            theme_step_ = ThemeStep::Key;
            return object;
        case Field::ReducedMotion:
        case Field::OnboardingSeen:
            return false;
    }
    return false;
}

bool ConfigReader::end() {
    switch (mode_) {
        case Mode::Skip:
            if (--skip_depth_ == 0)
                mode_ = Mode::Fields;
            return true;
        case Mode::RecentFiles:
            mode_ = Mode::Fields;
            return true;
        case Mode::ThemeObject:
            mode_ = Mode::Fields;
            return theme_step_ == ThemeStep::End;  // exactly one key
        case Mode::Fields:
            return true;  // the top value closes
    }
    return false;
}

bool ConfigReader::key(Json::string_t& name) {
    switch (mode_) {
        case Mode::Skip:
            return true;
        case Mode::ThemeObject: {
            const auto theme =
                theme_step_ == ThemeStep::Key ? Theme::deserialize(name) : std::nullopt;
            if (!theme)
                return false;
            config.theme = *theme;
            theme_step_ = ThemeStep::Null;
            return true;
        }
        case Mode::RecentFiles:
            return false;
        case Mode::Fields:
            break;
    }
    pending_ = field_named(name);
    if (pending_ == Field::Unknown)
        return true;
    bool& seen = seen_[static_cast<size_t>(pending_)];
    if (seen)
        return false;
    seen = true;
    return true;
}

bool is_valid_utf8(std::string_view text) {
    return valid_utf8_prefix(as_bytes(text)) == text.size();
}

// Equality of paths by their components: only '/' separates, and repeated or trailing
// separators do not count; a leading one (the root) does.
std::optional<std::string_view> next_component(std::string_view path, size_t& pos) {
    while (pos < path.size() && path[pos] == '/')
        ++pos;
    if (pos == path.size())
        return std::nullopt;
    const size_t end = std::min(path.find('/', pos), path.size());
    const auto component = path.substr(pos, end - pos);
    pos = end;
    return component;
}

bool same_path(std::string_view a, std::string_view b) {
    if (a.starts_with('/') != b.starts_with('/'))
        return false;
    size_t i = 0, j = 0;
    while (true) {
        const auto x = next_component(a, i);
        const auto y = next_component(b, j);
        if (x != y)
            return false;
        if (!x)
            return true;
    }
}

std::optional<std::string> read_file(const std::filesystem::path& path) {
    // Non-blocking, so that a FIFO in the file's place cannot hold up start-up.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return std::nullopt;
    std::optional<std::string> bytes;
    struct stat st {};
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        bytes.emplace();
        char buffer[4096];
        while (true) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n > 0) {
                bytes->append(buffer, static_cast<size_t>(n));
            } else if (n == 0) {
                break;
            } else if (errno != EINTR) {
                bytes.reset();
                break;
            }
        }
    }
    ::close(fd);
    return bytes;
}

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// A new file next to `target` (so that the rename stays on one file system), created with the
// usual permissions.
std::optional<std::pair<int, std::string>> create_temp_file(const std::filesystem::path& target) {
    static std::atomic<unsigned> counter{0};
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name =
            target.native() + ".tmp-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
        const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0)
            return std::pair{fd, std::move(name)};
        if (errno != EEXIST)
            return std::nullopt;
    }
    return std::nullopt;
}

// Writes the bytes beside the target, flushes them to disk and renames them over it, so that a
// crash or power cut leaves either the old file or the new one, never a mix.
void replace_file(const std::filesystem::path& dir, const std::filesystem::path& target,
                  std::string_view bytes) {
    auto temp = create_temp_file(target);
    if (!temp)
        return;
    const auto& [fd, name] = *temp;
    const bool written = write_all(fd, bytes) && ::fsync(fd) == 0;
    const bool closed = ::close(fd) == 0;
    if (!written || !closed || ::rename(name.c_str(), target.c_str()) != 0) {
        ::unlink(name.c_str());
        return;
    }
    // Make the rename itself durable.
    const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd >= 0) {
        ::fsync(dir_fd);
        ::close(dir_fd);
    }
}

}  // namespace

std::optional<std::filesystem::path> config_dir() {
    const char* home = std::getenv("HOME");
    if (!home)
        return std::nullopt;
    return std::filesystem::path(home) / "Library/Application Support/Ostrany";
}

std::optional<std::filesystem::path> config_path() {
    auto dir = config_dir();
    if (!dir)
        return std::nullopt;
    return *dir / "config.json";
}

std::optional<std::string> AppConfig::serialize() const {
    std::string out = "{\n  \"recent_files\": [";
    if (recent_files.empty()) {
        out += "],\n";
    } else {
        out += '\n';
        for (size_t i = 0; i < recent_files.size(); ++i) {
            const std::string& path = recent_files[i].native();
            if (!is_valid_utf8(path))
                return std::nullopt;
            out += "    ";
            append_json_string(out, path);
            out += i + 1 < recent_files.size() ? ",\n" : "\n";
        }
        out += "  ],\n";
    }
    out += "  \"theme\": ";
    append_json_string(out, theme.serialize());
    out += ",\n  \"reduced_motion\": ";
    out += reduced_motion ? "true" : "false";
    out += ",\n  \"onboarding_seen\": ";
    out += onboarding_seen ? "true" : "false";
    out += "\n}";
    return out;
}

std::optional<AppConfig> AppConfig::deserialize(std::string_view bytes) {
    // The parser skips a byte-order mark silently and takes a NUL byte for the end of the
    // input; JSON text holds neither.
    if (bytes.starts_with("\xEF\xBB\xBF") || bytes.find('\0') != std::string_view::npos)
        return std::nullopt;
    ConfigReader reader;
    try {
        if (!Json::sax_parse(bytes.begin(), bytes.end(), &reader, Json::input_format_t::json,
                             /*strict=*/true, /*ignore_comments=*/false))
            return std::nullopt;
    } catch (const std::exception&) {
        return std::nullopt;
    }
    return std::move(reader.config);
}

AppConfig AppConfig::load() {
    const auto path = config_path();
    if (!path)
        return {};
    const auto bytes = read_file(*path);
    if (!bytes)
        return {};
    return deserialize(*bytes).value_or(AppConfig{});
}

void AppConfig::save() const {
    const auto dir = config_dir();
    const auto path = config_path();
    if (!dir || !path)
        return;
    std::error_code error;
    std::filesystem::create_directories(*dir, error);
    if (error)
        return;
    const auto bytes = serialize();
    if (!bytes)
        return;
    replace_file(*dir, *path, *bytes);
}

void AppConfig::push_recent(std::filesystem::path path) {
    std::erase_if(recent_files, [&](const std::filesystem::path& entry) {
        return same_path(entry.native(), path.native());
    });
    recent_files.insert(recent_files.begin(), std::move(path));
    if (recent_files.size() > MAX_RECENT_FILES)
        recent_files.resize(MAX_RECENT_FILES);
    save();
}

}  // namespace ostrany
