/*
 * Creates a temporary directory whose name records the owning process, and sweeps away those whose
 * process has ended. The name built by create is the one owner_pid takes apart, so a change to its
 * layout must be made in both. The sweep removes an entry only when its name parses, its process
 * is gone and lstat shows a real directory of this user.
 */
#include "engine/private_dir.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <optional>
#include <system_error>

#include "engine/file_source.h"

namespace ostrany {

namespace {

constexpr size_t RANDOM_PART = 6;

// The process id in a name `prefix`<id>-XXXXXX; none for any other name.
std::optional<pid_t> owner_pid(std::string_view name, std::string_view prefix) {
    if (!name.starts_with(prefix))
        return std::nullopt;
    name.remove_prefix(prefix.size());
    // After the prefix, "4321-a1B2c3" has its dash at 4 and 11 - 4 - 1 = 6 characters behind it,
    // so it passes.
    const size_t dash = name.find('-');
    if (dash == 0 || dash == std::string_view::npos || name.size() - dash - 1 != RANDOM_PART)
        return std::nullopt;
    pid_t pid = 0;
    const auto [end, error] = std::from_chars(name.data(), name.data() + dash, pid);
    if (error != std::errc() || end != name.data() + dash || pid <= 0)
        return std::nullopt;
    return pid;
}

// Whether a process with this id exists; one we may not signal exists too.
bool process_runs(pid_t pid) {
    // Signal 0 delivers nothing and only checks the target. errno is read only once kill has
    // failed, so it is never stale.
    return pid == getpid() || kill(pid, 0) == 0 || errno != ESRCH;
}

}  // namespace

PrivateDir::~PrivateDir() {
    std::error_code ignored;
    if (!path_.empty())
        std::filesystem::remove_all(path_, ignored);
}

std::expected<void, std::string> PrivateDir::create(std::string_view prefix) {
    std::error_code error;
    const auto base = std::filesystem::temp_directory_path(error);
    if (error)
        return std::unexpected(error.message());
    std::string pattern =
        (base / prefix).string() + std::to_string(getpid()) + "-" + std::string(RANDOM_PART, 'X');
    // mkdtemp replaces the X's in place, so pattern then holds the real name. path_ is set only
    // after success, which leaves the destructor nothing to remove when creation fails.
    if (!mkdtemp(pattern.data()))
        return std::unexpected(IoError::from_errno(errno).message);
    path_ = pattern;
    return {};
}

void remove_abandoned_dirs(std::string_view prefix) {
    std::error_code error;
    const auto base = std::filesystem::temp_directory_path(error);
    if (error)
        return;
    std::filesystem::directory_iterator entries(base, error);
    for (; !error && entries != std::filesystem::directory_iterator(); entries.increment(error)) {
        const auto& path = entries->path();
        const auto pid = owner_pid(path.filename().string(), prefix);
        if (!pid || process_runs(*pid))
            continue;
        struct stat info {};
        if (lstat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != geteuid())
            continue;
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
}

}  // namespace ostrany
