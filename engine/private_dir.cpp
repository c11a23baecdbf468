#include "engine/private_dir.h"

#include <stdlib.h>

#include <cerrno>
#include <system_error>

#include "engine/file_source.h"

namespace ostrany {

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
    std::string pattern = (base / prefix).string() + "XXXXXX";
    if (!mkdtemp(pattern.data()))
        return std::unexpected(IoError::from_errno(errno).message);
    path_ = pattern;
    return {};
}

}  // namespace ostrany
