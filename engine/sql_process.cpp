#include "engine/sql_process.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "engine/private_dir.h"

extern char** environ;

namespace ostrany {

namespace {

using Clock = std::chrono::steady_clock;

// How often the supervisor looks at the stop request, the clock and the child.
constexpr int SUPERVISE_POLL_MS = 10;
constexpr size_t READ_CHUNK = 64 << 10;

// What the allocators reserve beyond the workers' stacks, never touched for the most part:
// glibc's arenas (the child keeps at most SQL_CHILD_MALLOC_ARENAS of 64 MiB) and DuckDB's
// jemalloc. Measured on the benchmark CSV at 8 and 32 threads: 0.6 to 0.9 GiB beyond what
// was resident.
constexpr uint64_t ALLOCATOR_RESERVE_BYTES = uint64_t{1} << 30;
// The most of a result the viewer takes in (it holds it twice while decoding): 5000 rows of
// large cells fit, a result that would cost the viewer gigabytes does not.
constexpr uint64_t RESULT_MAX_BYTES = uint64_t{1} << 30;

std::string child_crash_error(std::string_view what) {
    return fmt::format("le moteur SQL s'est arrêté de façon inattendue ({}).", what);
}

// ---- Encoding ----

enum class OutcomeKind : uint8_t { Result = 0, Error = 1 };

class Writer {
  public:
    void u8(uint8_t value) { bytes_.push_back(static_cast<char>(value)); }
    void u64(uint64_t value) {
        for (int shift = 0; shift < 64; shift += 8)
            bytes_.push_back(static_cast<char>((value >> shift) & 0xFF));
    }
    void text(std::string_view value) {
        u64(value.size());
        bytes_.append(value);
    }
    void optional_u64(const std::optional<uint64_t>& value) {
        u8(value.has_value() ? 1 : 0);
        u64(value.value_or(0));
    }
    std::string take() { return std::move(bytes_); }

  private:
    std::string bytes_;
};

// Reads what Writer wrote; the first read past the end, or of a bad value, marks it failed and
// every later read gives zeros, so that callers check once at the end.
class Reader {
  public:
    explicit Reader(std::string_view bytes) : rest_(bytes) {}

    uint8_t u8() {
        if (!take(1))
            return 0;
        return static_cast<uint8_t>(last_[0]);
    }
    bool flag() {
        const uint8_t value = u8();
        if (value > 1)
            failed_ = true;
        return value == 1;
    }
    uint64_t u64() {
        if (!take(8))
            return 0;
        uint64_t value = 0;
        for (int i = 7; i >= 0; --i)
            value = value << 8 | static_cast<uint8_t>(last_[static_cast<size_t>(i)]);
        return value;
    }
    std::string text() {
        const uint64_t size = u64();
        if (!take(size))
            return {};
        return std::string(last_);
    }
    std::optional<uint64_t> optional_u64() {
        const bool present = flag();
        const uint64_t value = u64();
        return present ? std::optional(value) : std::nullopt;
    }
    // A count of items that each take at least `item_bytes`: larger than what is left means
    // damage, and nothing is reserved for it.
    uint64_t count(uint64_t item_bytes) {
        const uint64_t value = u64();
        if (value > rest_.size() / item_bytes)
            failed_ = true;
        return failed_ ? 0 : value;
    }
    // Everything was read, and nothing more is left.
    bool complete() const { return !failed_ && rest_.empty(); }

  private:
    bool take(uint64_t size) {
        if (failed_ || size > rest_.size()) {
            failed_ = true;
            last_ = {};
            return false;
        }
        last_ = rest_.substr(0, size);
        rest_.remove_prefix(size);
        return true;
    }

    std::string_view rest_;
    std::string_view last_;
    bool failed_ = false;
};

const std::string DAMAGED = "données tronquées ou illisibles";

// ---- Supervising the child ----

class Fd {
  public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&&) = delete;
    ~Fd() { reset(); }
    int get() const { return fd_; }
    void reset() {
        if (fd_ >= 0)
            close(fd_);
        fd_ = -1;
    }

  private:
    int fd_ = -1;
};

// The running child; killed and reaped when dropped unreaped, so that no path leaves it behind.
class Child {
  public:
    explicit Child(pid_t pid) : pid_(pid) {}
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() {
        if (!reaped_)
            kill_and_reap();
    }

    void kill_and_reap() {
        if (reaped_)
            return;
        kill(pid_, SIGKILL);
        while (waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
        }
        reaped_ = true;
    }
    // True once the child has ended and been reaped.
    bool try_reap() {
        if (!reaped_) {
            const pid_t done = waitpid(pid_, &status_, WNOHANG);
            // ECHILD: someone else reaped it; nothing more will come.
            reaped_ = done == pid_ || (done < 0 && errno == ECHILD);
        }
        return reaped_;
    }
    int status() const { return status_; }

  private:
    pid_t pid_;
    int status_ = 0;
    bool reaped_ = false;
};

// The viewer's environment with TMPDIR pointing at the child's own directory.
std::vector<std::string> child_environment(const std::filesystem::path& temp_dir) {
    std::vector<std::string> entries;
    for (char** entry = environ; entry && *entry; ++entry) {
        if (std::string_view(*entry).starts_with("TMPDIR="))
            continue;
        entries.emplace_back(*entry);
    }
    entries.push_back("TMPDIR=" + temp_dir.string());
    return entries;
}

// Starts the child with the request on its standard input (a sealed in-memory file, so that
// writing it can neither block nor raise SIGPIPE) and its standard output on `response`'s
// other end. It inherits no other descriptor and no signal disposition of the viewer.
std::expected<pid_t, std::string> start_child(const std::filesystem::path& program,
                                              const std::string& request, int response_write,
                                              const std::filesystem::path& temp_dir) {
    Fd input(memfd_create("ostrany-sql-request", MFD_CLOEXEC));
    if (input.get() < 0)
        return std::unexpected(std::string(std::strerror(errno)));
    if (!write_all(input.get(), request))
        return std::unexpected(std::string(std::strerror(errno)));
    if (lseek(input.get(), 0, SEEK_SET) != 0)
        return std::unexpected(std::string(std::strerror(errno)));

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    posix_spawn_file_actions_adddup2(&actions, input.get(), STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, response_write, STDOUT_FILENO);
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<std::string> environment = child_environment(temp_dir);
    std::vector<char*> envp;
    for (auto& entry : environment)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string program_text = program.string();
    char* argv[] = {program_text.data(), nullptr};

    pid_t pid = -1;
    const int error =
        posix_spawn(&pid, program_text.c_str(), &actions, &attributes, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (error != 0)
        return std::unexpected(fmt::format("{} : {}", program_text, std::strerror(error)));
    return pid;
}

// Appends what the pipe holds now, or until `out` is past `cap`; false at the pipe's end.
bool read_available(int fd, std::string& out, size_t cap) {
    char buffer[READ_CHUNK];
    while (out.size() <= cap) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n > 0) {
            out.append(buffer, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        return n < 0 && errno == EAGAIN;
    }
    return true;
}

// What the child's end says, once it is reaped and all it wrote has been read.
SqlOutcome child_outcome(int status, std::string_view response) {
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        auto outcome = decode_outcome(response);
        if (!outcome)
            return std::unexpected(child_crash_error(outcome.error()));
        return std::move(*outcome);
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == SQL_CHILD_OUT_OF_MEMORY)
        return std::unexpected(sql_memory_error());
    // A kill the supervisor did not send came from outside: it says nothing of the query.
    if (WIFSIGNALED(status))
        return std::unexpected(child_crash_error(fmt::format("signal {}", WTERMSIG(status))));
    return std::unexpected(child_crash_error(fmt::format("code {}", WEXITSTATUS(status))));
}

// The anonymous memory `pid` holds in RAM (its heap, stacks and private mappings, not the
// file's pages); none once it is gone.
std::optional<uint64_t> resident_anonymous_bytes(pid_t pid) {
    const std::string path = fmt::format("/proc/{}/status", pid);
    Fd status(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (status.get() < 0)
        return std::nullopt;
    char text[4096];
    ssize_t n = 0;
    while ((n = read(status.get(), text, sizeof text - 1)) < 0 && errno == EINTR) {
    }
    if (n <= 0)
        return std::nullopt;
    text[n] = '\0';
    const char* field = std::strstr(text, "\nRssAnon:");
    if (!field)
        return std::nullopt;
    return std::strtoull(field + std::strlen("\nRssAnon:"), nullptr, 10) << 10;
}

}  // namespace

std::string sql_memory_error() {
    return "La requête a dépassé la mémoire autorisée.";
}

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

std::string encode_request(const SqlRequest& request) {
    Writer out;
    out.text(request.path.native());
    out.text(request.sql);
    out.u8(request.delimiter);
    out.u8(request.has_header ? 1 : 0);
    out.u8(request.latin1 ? 1 : 0);
    out.u64(static_cast<uint64_t>(request.limits.time.count()));
    out.optional_u64(request.limits.memory_bytes);
    out.optional_u64(request.limits.spill_bytes);
    out.optional_u64(request.limits.spill_free_bytes);
    out.u64(static_cast<uint64_t>(request.parent_pid));
    return out.take();
}

std::expected<SqlRequest, std::string> decode_request(std::string_view bytes) {
    Reader in(bytes);
    SqlRequest request;
    request.path = in.text();
    request.sql = in.text();
    request.delimiter = in.u8();
    request.has_header = in.flag();
    request.latin1 = in.flag();
    request.limits.time = std::chrono::nanoseconds(static_cast<int64_t>(in.u64()));
    request.limits.memory_bytes = in.optional_u64();
    request.limits.spill_bytes = in.optional_u64();
    request.limits.spill_free_bytes = in.optional_u64();
    request.parent_pid = static_cast<int64_t>(in.u64());
    if (!in.complete())
        return std::unexpected(DAMAGED);
    return request;
}

std::string encode_outcome(const SqlOutcome& outcome) {
    Writer out;
    if (!outcome) {
        out.u8(static_cast<uint8_t>(OutcomeKind::Error));
        out.text(outcome.error());
        return out.take();
    }
    out.u8(static_cast<uint8_t>(OutcomeKind::Result));
    out.u8(outcome->truncated ? 1 : 0);
    out.text(outcome->note);
    out.u64(outcome->columns.size());
    for (const auto& name : outcome->columns)
        out.text(name);
    out.u64(outcome->rows.size());
    for (const auto& row : outcome->rows) {
        out.u64(row.size());
        for (const auto& value : row)
            out.text(value);
    }
    return out.take();
}

std::expected<SqlOutcome, std::string> decode_outcome(std::string_view bytes) {
    Reader in(bytes);
    const uint8_t kind = in.u8();
    if (kind == static_cast<uint8_t>(OutcomeKind::Error)) {
        std::string error = in.text();
        if (!in.complete())
            return std::unexpected(DAMAGED);
        return SqlOutcome(std::unexpect, std::move(error));
    }
    if (kind != static_cast<uint8_t>(OutcomeKind::Result))
        return std::unexpected(DAMAGED);
    SqlResult result;
    result.truncated = in.flag();
    result.note = in.text();
    result.columns.resize(in.count(8));
    for (auto& name : result.columns)
        name = in.text();
    result.rows.resize(in.count(8));
    for (auto& row : result.rows) {
        row.resize(in.count(8));
        for (auto& value : row)
            value = in.text();
    }
    if (!in.complete())
        return std::unexpected(DAMAGED);
    return SqlOutcome(std::move(result));
}

std::filesystem::path sql_child_program() {
    if (const char* named = std::getenv(SQL_CHILD_ENV); named && *named)
        return named;
    std::error_code error;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
    return (error ? std::filesystem::path() : self.parent_path()) / SQL_CHILD_NAME;
}

SqlChildBounds sql_child_bounds(uint64_t memory_bytes, uint64_t file_bytes, unsigned threads) {
    size_t stack_bytes = 8 << 20;
    pthread_attr_t defaults;
    if (pthread_getattr_default_np(&defaults) == 0) {
        pthread_attr_getstacksize(&defaults, &stack_bytes);
        pthread_attr_destroy(&defaults);
    }
    const uint64_t parts[] = {memory_bytes, file_bytes, uint64_t{threads} * stack_bytes,
                              ALLOCATOR_RESERVE_BYTES};
    uint64_t total = 0;
    for (const uint64_t part : parts)
        total = part > UINT64_MAX - total ? UINT64_MAX : total + part;
    return {memory_bytes / 4 * 3, total};
}

SqlOutcome run_sql_in_child(SqlRequest request, const StopCheck& stop) {
    // One bound for DuckDB's memory and the child's address space; the result gets at most that.
    const uint64_t memory_bytes = request.limits.memory_bytes.value_or(sql_default_memory_bytes());
    const uint64_t result_bytes = std::min(memory_bytes, RESULT_MAX_BYTES);
    request.limits.memory_bytes = memory_bytes;
    request.parent_pid = getpid();
    const auto time_limit = request.limits.time;
    const auto deadline = deadline_after(time_limit);

    // The child's temporary directory, so that its spill files go with it whatever way it ends.
    PrivateDir temp_dir;
    if (auto created = temp_dir.create(SQL_TEMP_PREFIX); !created)
        return std::unexpected(sql_engine_start_error(created.error()));
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0)
        return std::unexpected(sql_engine_start_error(std::strerror(errno)));
    Fd response_read(ends[0]);
    Fd response_write(ends[1]);
    // Only the supervisor's end is non-blocking: the child writes its outcome whole.
    if (fcntl(response_read.get(), F_SETFL, O_NONBLOCK) != 0)
        return std::unexpected(sql_engine_start_error(std::strerror(errno)));
    const auto pid = start_child(sql_child_program(), encode_request(request), response_write.get(),
                                 temp_dir.path());
    if (!pid)
        return std::unexpected(sql_engine_start_error(pid.error()));
    Child child(*pid);
    // The child holds the only writing end now: its end closes the pipe.
    response_write.reset();

    std::string response;
    bool open = true;
    for (;;) {
        if (stop.requested()) {
            child.kill_and_reap();
            return std::unexpected(sql_cancelled_error());
        }
        if (Clock::now() >= deadline) {
            child.kill_and_reap();
            return std::unexpected(sql_time_limit_error(time_limit));
        }
        pollfd watched{response_read.get(), POLLIN, 0};
        poll(&watched, open ? 1 : 0, SUPERVISE_POLL_MS);
        // Reaped first: then all it wrote is in the pipe.
        const bool ended = child.try_reap();
        if (open && !read_available(response_read.get(), response, result_bytes)) {
            response_read.reset();
            open = false;
        }
        // DuckDB overshoots its limit with what it does not account, and the address-space
        // bound counts reservations rather than use: the memory the child really holds is
        // watched here too.
        if (!ended && resident_anonymous_bytes(*pid).value_or(0) > memory_bytes) {
            child.kill_and_reap();
            return std::unexpected(sql_memory_error());
        }
        // The result is copied into the viewer: it may not outgrow the query's memory.
        if (response.size() > result_bytes) {
            child.kill_and_reap();
            return std::unexpected(sql_memory_error());
        }
        if (ended)
            return child_outcome(child.status(), response);
    }
}

}  // namespace ostrany
