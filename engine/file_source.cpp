/*
 * Opens a regular file, maps its size at that moment read-only, and serves later reads by copying
 * from the mapping, or through the descriptor when a range reaches past it. The mapping never
 * grows or shrinks, so reads ask for the file's current length first and refuse ranges beyond it.
 * A file cut during a copy raises SIGBUS, which a per-thread jump buffer turns into an ordinary
 * read error. The signature taken at opening can be compared with a fresh one from the path to
 * notice a replaced file.
 */
#include "engine/file_source.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <csetjmp>
#include <csignal>
#include <cstring>
#include <limits>
#include <mutex>

namespace ostrany {

namespace {

// An overflowing sum sticks at the maximum, so a bounds check refuses it: 2^64 - 1 plus 2 would
// otherwise wrap to 1 and pass.
uint64_t saturating_add(uint64_t a, uint64_t b) {
    uint64_t sum;
    return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<uint64_t>::max() : sum;
}

ReadError io_error(int err) {
    return ReadError{ReadError::Io{IoError::from_errno(err)}};
}

ReadError out_of_bounds(uint64_t offset, uint64_t end, uint64_t len) {
    return ReadError{ReadError::OutOfBounds{offset, end, len}};
}

// Birth time where the file system keeps one, mixed with device and inode so that a file
// re-created at the same path within the clock's resolution still differs.
std::optional<FileSignature> signature_of(int dirfd, const char* path, int flags) {
    struct statx st {};
    if (statx(dirfd, path, flags, STATX_BTIME | STATX_INO, &st) != 0)
        return std::nullopt;
    uint64_t h = 0xcbf29ce484222325ull;
    // Each step depends on the previous one, so the order of the mix calls is part of the
    // signature.
    auto mix = [&h](uint64_t v) {
        h ^= v;
        h *= 0x100000001b3ull;
        h ^= h >> 29;
    };
    mix(makedev(st.stx_dev_major, st.stx_dev_minor));
    mix(st.stx_ino);
    // Without a birth time, device and inode alone make the signature.
    if (st.stx_mask & STATX_BTIME) {
        mix(static_cast<uint64_t>(st.stx_btime.tv_sec));
        mix(st.stx_btime.tv_nsec);
    }
    return FileSignature{h};
}

// ---- SIGBUS guard ----

thread_local sigjmp_buf* tl_guard = nullptr;
struct sigaction previous_bus_action {};

void on_sigbus(int sig, siginfo_t* info, void* context) {
    // A fault is delivered to the thread that caused it, so this finds that thread's own guard.
    // Clearing it before the jump keeps a later, unrelated SIGBUS from jumping into a frame that
    // has returned.
    if (sigjmp_buf* guard = tl_guard) {
        tl_guard = nullptr;
        siglongjmp(*guard, 1);
    }
    // Not ours: hand it on, or die as the default action would.
    if (previous_bus_action.sa_flags & SA_SIGINFO) {
        if (previous_bus_action.sa_sigaction) {
            previous_bus_action.sa_sigaction(sig, info, context);
            return;
        }
    } else if (previous_bus_action.sa_handler != SIG_DFL &&
               previous_bus_action.sa_handler != SIG_IGN) {
        previous_bus_action.sa_handler(sig);
        return;
    }
    signal(sig, SIG_DFL);
    raise(sig);
}

void install_sigbus_handler() {
    // Installing twice would record on_sigbus as its own predecessor, and handing a signal on
    // would then recurse without end.
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction action {};
        action.sa_sigaction = on_sigbus;
        // SA_NODEFER keeps SIGBUS unblocked after the jump, so sigsetjmp need not save the mask.
        action.sa_flags = SA_SIGINFO | SA_NODEFER;
        sigemptyset(&action.sa_mask);
        sigaction(SIGBUS, &action, &previous_bus_action);
    });
}

}  // namespace

bool guarded_copy(void* dst, const void* src, size_t n) {
    if (n == 0)
        return true;
    install_sigbus_handler();
    sigjmp_buf guard;
    // Returns 0 when first called and 1 when on_sigbus jumps back; dst may then be partly written.
    // Only the memcpy runs under the guard, so the jump skips no destructor.
    if (sigsetjmp(guard, 0) != 0)
        return false;
    tl_guard = &guard;
    std::memcpy(dst, src, n);
    tl_guard = nullptr;
    return true;
}

IoError IoError::from_errno(int err) {
    return {err, fmt::format("{} (os error {})", std::strerror(err), err)};
}

std::string ReadError::message() const {
    if (auto* io = std::get_if<Io>(&value))
        return fmt::format("I/O error: {}", io->error.message);
    auto& oob = std::get<OutOfBounds>(value);
    return fmt::format("requested slice {}..{} is out of bounds (file is {} bytes)", oob.offset,
                       oob.end, oob.len);
}

std::string ReadError::debug() const {
    if (auto* io = std::get_if<Io>(&value)) {
        return fmt::format("Io({:?})", io->error.message);
    }
    auto& oob = std::get<OutOfBounds>(value);
    return fmt::format("OutOfBounds {{ offset: {}, end: {}, len: {} }}", oob.offset, oob.end,
                       oob.len);
}

std::expected<std::shared_ptr<const FileSource>, ReadError> FileSource::open(
    const std::filesystem::path& path) {
    // Owned from the start, so the destructor closes the descriptor on every early return below.
    std::shared_ptr<FileSource> source(new FileSource());
    source->path_ = path;
    // O_NONBLOCK: opening a FIFO must never wait for a writer.
    source->fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (source->fd_ < 0)
        return std::unexpected(io_error(errno));
    struct stat st {};
    if (fstat(source->fd_, &st) != 0)
        return std::unexpected(io_error(errno));
    if (!S_ISREG(st.st_mode)) {
        const char* what = S_ISDIR(st.st_mode)    ? "is a directory"
                           : S_ISFIFO(st.st_mode) ? "is a named pipe"
                           : S_ISSOCK(st.st_mode) ? "is a socket"
                                                  : "is a device";
        return std::unexpected(ReadError{ReadError::Io{
            IoError{0, fmt::format("not a regular file: {} {}", path.string(), what)}}});
    }
    // AT_EMPTY_PATH makes statx describe the descriptor, so the signature is that of the file
    // opened even if the path has been replaced since.
    auto signature = signature_of(source->fd_, "", AT_EMPTY_PATH);
    if (!signature)
        return std::unexpected(io_error(errno));
    source->signature_ = *signature;
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    // mmap refuses a zero length. An empty file keeps a null map_, and its reads go through the
    // descriptor.
    if (size > 0) {
        void* map = mmap(nullptr, size, PROT_READ, MAP_SHARED, source->fd_, 0);
        if (map == MAP_FAILED)
            return std::unexpected(io_error(errno));
        source->map_ = static_cast<const uint8_t*>(map);
        source->map_len_ = size;
    }
    return source;
}

void FileSource::release_range(uint64_t offset, uint64_t length) const {
    static const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    const uint64_t end = std::min(map_len_, saturating_add(offset, length));
    // Pages shared with the bytes around the range are kept: others may still be reading them.
    const uint64_t first = saturating_add(offset, page - 1) / page * page;
    // The start rounds up and the end rounds down, except at the mapping's end, whose partial page
    // has no neighbour after it. With 4096-byte pages, offset 5000 and length 10000 in a larger
    // file release only [8192, 12288).
    const uint64_t last = end == map_len_ ? end : end / page * page;
    if (first >= last)
        return;
    // Read-only and shared: nothing is lost, the pages are only unmapped from this process.
    (void)madvise(const_cast<uint8_t*>(map_) + first, last - first, MADV_DONTNEED);
}

FileSource::~FileSource() {
    if (map_)
        munmap(const_cast<uint8_t*>(map_), map_len_);
    if (fd_ >= 0)
        ::close(fd_);
}

std::expected<std::vector<uint8_t>, ReadError> FileSource::read_range(uint64_t start,
                                                                      uint64_t len) const {
    // Refuse before allocating anything for a range the file cannot hold.
    const uint64_t end = saturating_add(start, len);
    // With 100 bytes mapped, a file grown to 150 allows 90..120, checked against 150; one cut to
    // 60 refuses 50..80.
    const uint64_t limit =
        (!map_ || end > map_len_) ? current_len() : std::min(map_len_, current_len());
    if (end > limit)
        return std::unexpected(out_of_bounds(start, end, limit));
    std::vector<uint8_t> buffer(len);
    if (auto r = read_into(start, buffer); !r)
        return std::unexpected(r.error());
    return buffer;
}

std::expected<void, ReadError> FileSource::read_into(uint64_t start,
                                                     std::span<uint8_t> buffer) const {
    const uint64_t end = saturating_add(start, buffer.size());
    // Bytes appended after the file was opened are read from the handle.
    if (!map_ || end > map_len_)
        return read_exact_at(start, buffer);
    // The guard alone would not do: after a cut, the rest of the last page reads as zeros without
    // a signal. It covers a cut that comes between this check and the copy.
    const uint64_t limit = std::min(map_len_, current_len());
    if (end > limit)
        return std::unexpected(out_of_bounds(start, end, limit));
    if (!guarded_copy(buffer.data(), map_ + start, buffer.size())) {
        return std::unexpected(out_of_bounds(start, end, std::min(map_len_, current_len())));
    }
    return {};
}

std::expected<std::span<const uint8_t>, ReadError> FileSource::slice(uint64_t start,
                                                                     uint64_t len) const {
    const uint64_t end = saturating_add(start, len);
    // Only mapped bytes can be lent, so bytes appended since opening are refused here, though
    // read_into can read them.
    const uint64_t limit = map_ ? std::min(map_len_, current_len()) : 0;
    if (end > limit)
        return std::unexpected(out_of_bounds(start, end, limit));
    if (len == 0)
        return std::span<const uint8_t>();
    return std::span<const uint8_t>(map_ + start, len);
}

std::expected<void, ReadError> FileSource::read_exact_at(uint64_t offset,
                                                         std::span<uint8_t> buffer) const {
    const uint64_t end = saturating_add(offset, buffer.size());
    const uint64_t current = current_len();
    if (end > current)
        return std::unexpected(out_of_bounds(offset, end, current));
    size_t filled = 0;
    while (filled < buffer.size()) {
        // pread leaves the descriptor's offset alone, so threads can share it. It may return fewer
        // bytes than asked, hence the loop; 0 means the file shrank after the check above.
        const ssize_t n = pread(fd_, buffer.data() + filled, buffer.size() - filled,
                                static_cast<off_t>(offset + filled));
        if (n > 0) {
            filled += static_cast<size_t>(n);
        } else if (n == 0) {
            return std::unexpected(ReadError{ReadError::Io{IoError::unexpected_eof()}});
        } else if (errno != EINTR) {
            return std::unexpected(io_error(errno));
        }
    }
    return {};
}

void FileSource::will_need(uint64_t offset, uint64_t length) const {
    // A length of 0 means up to the end of the file.
    posix_fadvise(fd_, static_cast<off_t>(offset), static_cast<off_t>(length), POSIX_FADV_WILLNEED);
}

uint64_t FileSource::current_len() const {
    struct stat st {};
    if (fstat(fd_, &st) != 0)
        return map_len_;
    return static_cast<uint64_t>(st.st_size);
}

std::optional<FileSignature> FileSource::path_signature() const {
    // Flags of 0 follow symbolic links, as open does, so both signatures describe the link's
    // target. Nothing comes back when the path no longer resolves.
    return signature_of(AT_FDCWD, path_.c_str(), 0);
}

}  // namespace ostrany
