// The open file: a read-only mapping taken once, positional reads for what lies past it, and
// the two questions asked of the file on disk (how long it is now, whether the path still
// names the same file).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace ostrany {

// An operating-system error, or one of ours (code 0), with its message.
struct IoError {
    int code = 0;
    std::string message;

    static IoError from_errno(int err);
    static IoError unexpected_eof() { return {0, "failed to fill whole buffer"}; }
};

struct ReadError {
    struct Io {
        IoError error;
    };
    struct OutOfBounds {
        uint64_t offset = 0;
        uint64_t end = 0;
        uint64_t len = 0;
    };
    std::variant<Io, OutOfBounds> value;

    // The text shown to the user.
    std::string message() const;
    // Names the variant and its fields, for tests and debugging.
    std::string debug() const;
};

// Identity of the file a path names: unchanged by writes, appends and truncation.
struct FileSignature {
    uint64_t created = 0;
    friend bool operator==(const FileSignature&, const FileSignature&) = default;
};

class FileSource {
  public:
    static std::expected<std::shared_ptr<const FileSource>, ReadError> open(
        const std::filesystem::path& path);

    FileSource(const FileSource&) = delete;
    FileSource& operator=(const FileSource&) = delete;
    ~FileSource();

    std::expected<std::vector<uint8_t>, ReadError> read_range(uint64_t start, uint64_t len) const;
    // read_range into a buffer of the caller's (its size is the length read).
    std::expected<void, ReadError> read_into(uint64_t start, std::span<uint8_t> buffer) const;
    // Borrowed bytes of the mapping. Touch them only through `guarded_copy`: the file may be
    // truncated under us at any time.
    std::expected<std::span<const uint8_t>, ReadError> slice(uint64_t start, uint64_t len) const;
    std::expected<void, ReadError> read_exact_at(uint64_t offset, std::span<uint8_t> buffer) const;
    // Asks the kernel to start reading a range that will be read soon; only a hint.
    void will_need(uint64_t offset, uint64_t length) const;
    // Lets the system take the whole pages of the mapping inside [offset, offset + length) out
    // of this process's resident memory, once a job is done with them. They stay in the page
    // cache, and a later read, on any thread, faults them back in.
    void release_range(uint64_t offset, uint64_t length) const;
    uint64_t current_len() const;
    uint64_t mapped_len() const { return map_len_; }
    std::optional<FileSignature> path_signature() const;

    const std::filesystem::path& path() const { return path_; }
    FileSignature signature() const { return signature_; }
    const uint8_t* map_data() const { return map_; }

  private:
    FileSource() = default;

    const uint8_t* map_ = nullptr;
    uint64_t map_len_ = 0;
    std::filesystem::path path_;
    int fd_ = -1;
    FileSignature signature_;
};

// Copies n bytes out of a file mapping. Returns false, instead of crashing, when a page is
// gone because the file was truncated (SIGBUS).
bool guarded_copy(void* dst, const void* src, size_t n);

}  // namespace ostrany
