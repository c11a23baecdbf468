// A directory of this process's own under the temporary directory, removed with its contents
// when dropped. Its name carries the process's id, so that what a killed process left behind
// can be told from what a live one uses.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace ostrany {

class PrivateDir {
  public:
    PrivateDir() = default;
    PrivateDir(const PrivateDir&) = delete;
    PrivateDir& operator=(const PrivateDir&) = delete;
    ~PrivateDir();

    // Makes a new directory named `prefix`, the process id, '-' and six random characters,
    // readable by this user only; the error is the system's text.
    std::expected<void, std::string> create(std::string_view prefix);
    // Empty until created.
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

// Removes, from the temporary directory only, the directories that PrivateDir made with
// `prefix` for processes that no longer run: directories of this user, never through a
// symbolic link.
void remove_abandoned_dirs(std::string_view prefix);

}  // namespace ostrany
