// ostrany-sql: runs one SQL query for the viewer, which starts it, feeds it the request on its
// standard input and reads the outcome on its standard output. It lives under a memory bound
// and may be killed at any time; an allocation refused under the bound ends it with
// SQL_CHILD_OUT_OF_MEMORY (or, once DuckDB has turned it into an error, with the memory
// error text), so that the viewer can say why.
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>
#include <string>
#include <thread>

#include "engine/sql.h"
#include "engine/sql_process.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif

namespace {

// Set once a mapping was refused for want of address space. DuckDB's allocator (jemalloc)
// asks the kernel through mmap; without this mark, its failures would read as crashes or as
// unrelated errors.
std::atomic<bool> mapping_refused = false;
static_assert(std::atomic<bool>::is_always_lock_free);

}  // namespace

// Stands in for libc's mmap for every library of this program.
extern "C" void* mmap(void* address, size_t length, int protection, int flags, int fd,
                      off_t offset) {
    const long result = syscall(SYS_mmap, address, length, protection, flags, fd, offset);
    if (result == -1 && errno == ENOMEM)
        mapping_refused.store(true, std::memory_order_relaxed);
    return reinterpret_cast<void*>(result);
}

namespace ostrany {
namespace {

// Closer than this to the bound, a failure is taken for the bound's doing.
constexpr uint64_t NEAR_THE_BOUND_BYTES = uint64_t{64} << 20;

uint64_t address_space_limit = UINT64_MAX;

[[noreturn]] void out_of_memory() {
    _exit(SQL_CHILD_OUT_OF_MEMORY);
}

// The address space the process holds now; only async-signal-safe calls.
uint64_t address_space_bytes() {
    const int fd = open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    char text[64];
    const ssize_t n = read(fd, text, sizeof text);
    close(fd);
    uint64_t pages = 0;
    for (ssize_t i = 0; i < n && text[i] >= '0' && text[i] <= '9'; ++i)
        pages = pages * 10 + static_cast<uint64_t>(text[i] - '0');
    return pages * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
}

bool near_the_bound() {
    return address_space_bytes() + NEAR_THE_BOUND_BYTES >= address_space_limit;
}

struct sigaction previous_actions[NSIG];
constexpr int FATAL_SIGNALS[] = {SIGSEGV, SIGBUS, SIGABRT, SIGILL, SIGFPE};

// A fatal signal after a refused mapping, or at the bound, is the bound's doing (jemalloc does
// not check every allocation); any other goes on to what handled it before.
void on_fatal_signal(int signal) {
    if (mapping_refused.load(std::memory_order_relaxed) || near_the_bound())
        out_of_memory();
    sigaction(signal, &previous_actions[signal], nullptr);
}

#if defined(__SANITIZE_ADDRESS__)
// Under AddressSanitizer, a refused allocation is one of its reports, or its own failure to map
// memory at the bound.
void on_sanitizer_report(const char* report) {
    if (std::strstr(report, "out of memory") || std::strstr(report, "allocation-size-too-big"))
        out_of_memory();
}
void on_sanitizer_death() {
    if (near_the_bound())
        out_of_memory();
}
#endif

void install_memory_handlers() {
    std::set_new_handler(out_of_memory);
    struct sigaction action {};
    action.sa_handler = on_fatal_signal;
    sigemptyset(&action.sa_mask);
    for (const int signal : FATAL_SIGNALS)
        sigaction(signal, &action, &previous_actions[signal]);
#if defined(__SANITIZE_ADDRESS__)
    __asan_set_error_report_callback(on_sanitizer_report);
    __sanitizer_set_death_callback(on_sanitizer_death);
#endif
}

uint64_t file_bytes(const std::filesystem::path& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0 && info.st_size > 0 ? static_cast<uint64_t>(info.st_size)
                                                              : 0;
}

// Bounds the process before DuckDB starts; the returned memory is DuckDB's share.
uint64_t bound_memory(const SqlRequest& request) {
    const uint64_t memory = request.limits.memory_bytes.value_or(sql_default_memory_bytes());
    const SqlChildBounds bounds = sql_child_bounds(
        memory, file_bytes(request.path), std::max(1u, std::thread::hardware_concurrency()));
    mallopt(M_ARENA_MAX, SQL_CHILD_MALLOC_ARENAS);
    const uint64_t start = address_space_bytes();
    uint64_t limit = bounds.address_space_bytes > UINT64_MAX - start
                         ? UINT64_MAX
                         : start + bounds.address_space_bytes;
    // A bound the user set already stays when it is tighter.
    if (rlimit inherited{}; getrlimit(RLIMIT_AS, &inherited) == 0)
        limit = std::min<uint64_t>(limit, inherited.rlim_cur);
    const rlimit bound{limit, limit};
    if (setrlimit(RLIMIT_AS, &bound) == 0)
        address_space_limit = limit;
    install_memory_handlers();
    return bounds.engine_memory_bytes;
}

std::string read_all(int fd) {
    std::string bytes;
    char buffer[1 << 16];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return bytes;
        bytes.append(buffer, static_cast<size_t>(n));
    }
}

SqlOutcome run(const std::expected<SqlRequest, std::string>& request) {
    if (!request)
        return std::unexpected(sql_engine_start_error(request.error()));
    // Killed with the viewer's job thread, and at once if that is already gone.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != request->parent_pid)
        _exit(1);
    SqlLimits limits = request->limits;
    limits.memory_bytes = bound_memory(*request);
    SqlOutcome outcome = run_sql(request->path, request->delimiter, request->has_header,
                                 request->latin1, request->sql, CancelFlag{}, limits);
    if (!outcome && mapping_refused.load(std::memory_order_relaxed))
        return std::unexpected(sql_memory_error());
    return outcome;
}

}  // namespace
}  // namespace ostrany

#if defined(__SANITIZE_ADDRESS__)
// Called before AddressSanitizer prints a report, which itself needs memory: at the bound, it
// would fail and hang.
extern "C" void __asan_on_error() {
    if (ostrany::near_the_bound())
        ostrany::out_of_memory();
}
#endif

int main() {
    // What libraries might print must not mix with the outcome.
    const int out = dup(STDOUT_FILENO);
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (out < 0 || null < 0 || dup2(null, STDOUT_FILENO) < 0)
        return 1;
    close(null);
    const auto outcome = ostrany::run(ostrany::decode_request(ostrany::read_all(STDIN_FILENO)));
    return ostrany::write_all(out, ostrany::encode_outcome(outcome)) ? 0 : 1;
}
