// A directory of this process's own under the temporary directory, removed with its contents
// when dropped.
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

    // Makes a new directory named `prefix` and six random characters, readable by this user
    // only; the error is the system's text.
    std::expected<void, std::string> create(std::string_view prefix);
    // Empty until created.
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

}  // namespace ostrany
