/*
 * Works out how many more bytes the process can take by asking several independent sources and
 * keeping the smallest answer. A limit that is absent or cannot be read counts as UNBOUNDED, the
 * largest uint64_t, so it drops out of the std::min chain without a special case. Subtractions
 * stop at 0, because an unsigned wrap would turn an exhausted limit into a huge allowance. The
 * files are read again on each call, so the result is a snapshot that can soon be out of date.
 */
#include "engine/memory.h"

#include <sys/resource.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

namespace ostrany {

namespace {

constexpr uint64_t UNBOUNDED = std::numeric_limits<uint64_t>::max();

// Reads the leading digits and ignores what follows, so a trailing newline or unit does no harm:
// "1234 kB" gives 1234. Leading space, a sign, a word such as "max" or a value beyond 64 bits
// gives nullopt.
std::optional<uint64_t> parse_u64(std::string_view text) {
    uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end == text.data())
        return std::nullopt;
    return value;
}

std::optional<std::string> read_small_file(const std::string& path) {
    std::ifstream in(path);
    if (!in)
        return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// "Name:   1234 kB" in /proc/meminfo or /proc/self/status, in bytes.
std::optional<uint64_t> kib_field(const std::string& text, std::string_view name) {
    const size_t at = text.find(std::string(name) + ":");
    if (at == std::string::npos)
        return std::nullopt;
    size_t p = at + name.size() + 1;
    while (p < text.size() && text[p] == ' ')
        ++p;
    const auto kib = parse_u64(std::string_view(text).substr(p));
    if (!kib)
        return std::nullopt;
    return *kib * 1024;
}

// "name 1234" on a line of its own in a cgroup's memory.stat, in bytes.
std::optional<uint64_t> stat_field(const std::string& text, std::string_view name) {
    // The trailing space makes the name match whole: "file " finds "file 4096" but passes over
    // "file_mapped 512".
    const std::string key = std::string(name) + " ";
    for (size_t at = 0; at < text.size();) {
        const size_t end = std::min(text.find('\n', at), text.size());
        const std::string_view line = std::string_view(text).substr(at, end - at);
        if (line.starts_with(key))
            return parse_u64(line.substr(key.size()));
        at = end + 1;
    }
    return std::nullopt;
}

// The room under a resource limit, given what the process already uses of it.
uint64_t room_under(int resource, std::optional<uint64_t> used) {
    rlimit limit{};
    if (getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return UNBOUNDED;
    const uint64_t cap = limit.rlim_cur;
    const uint64_t in_use = used.value_or(0);
    return cap > in_use ? cap - in_use : 0;
}

// The unified hierarchy's "0::/path" line of /proc/self/cgroup.
uint64_t room_in_cgroup() {
    const auto cgroups = read_small_file("/proc/self/cgroup");
    if (!cgroups)
        return UNBOUNDED;
    const size_t at = cgroups->find("0::");
    if (at == std::string::npos)
        return UNBOUNDED;
    const size_t end = cgroups->find('\n', at);
    // For the line "0::/user.slice", at is 0 and end is 14, so 11 characters are kept and the
    // directory is /sys/fs/cgroup/user.slice.
    return room_in_cgroup_dir(
        "/sys/fs/cgroup" + cgroups->substr(at + 3, end == std::string::npos ? end : end - at - 3));
}

}  // namespace

uint64_t room_in_cgroup_dir(const std::string& dir) {
    const auto max_text = read_small_file(dir + "/memory.max");
    const auto current_text = read_small_file(dir + "/memory.current");
    if (!max_text || !current_text)
        return UNBOUNDED;
    const auto max = parse_u64(*max_text);  // "max" when unbounded
    auto used = parse_u64(*current_text);
    if (!max || !used)
        return UNBOUNDED;
    // memory.current counts the page cache too, which the kernel takes back before it refuses.
    if (const auto stat = read_small_file(dir + "/memory.stat")) {
        // The files are read one after another, so the cache figure can exceed the usage. With max
        // 1000, current 700 and file 300, used becomes 400 and the room is 600.
        if (const auto cache = stat_field(*stat, "file"))
            used = *used > *cache ? *used - *cache : 0;
    }
    return *max > *used ? *max - *used : 0;
}

uint64_t available_memory_bytes() {
    uint64_t room = UNBOUNDED;
    if (const auto meminfo = read_small_file("/proc/meminfo")) {
        if (const auto available = kib_field(*meminfo, "MemAvailable"))
            room = *available;
    }
    const auto status = read_small_file("/proc/self/status").value_or("");
    room = std::min(room, room_under(RLIMIT_DATA, kib_field(status, "VmData")));
    room = std::min(room, room_under(RLIMIT_AS, kib_field(status, "VmSize")));
    return std::min(room, room_in_cgroup());
}

}  // namespace ostrany
