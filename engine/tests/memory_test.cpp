#include "engine/memory.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/tests/test_util.h"

namespace ostrany {
namespace {

TEST(CgroupRoom, ThePageCacheIsNotCountedAsUsed) {
    constexpr uint64_t UNBOUNDED = UINT64_MAX;
    struct Case {
        std::optional<std::string> max, current, stat;
        uint64_t room;
    };
    const std::vector<Case> cases = {
        // A group whose memory is mostly the page cache of a file read: room for a sort.
        {"8000\n", "7000\n", "anon 1000\nfile 5500\nkernel 500\n", 6500},
        {"8000\n", "7000\n", std::nullopt, 1000},  // no memory.stat: what memory.current says
        {"8000\n", "9000\n", "anon 8500\nfile 500\n", 0},
        {"8000\n", "7000\n", "file 9000\n", 8000},  // a cache figure larger than the total
        {"max\n", "7000\n", "file 10\n", UNBOUNDED},
        {std::nullopt, "7000\n", "file 10\n", UNBOUNDED},
        {"8000\n", "junk", "file 10\n", UNBOUNDED},
        {"8000\n", "7000\n", "file_mapped 6000\nfile 1000\n", 2000},  // the "file" line alone
    };
    for (const Case& c : cases) {
        test::TempDir dir;
        if (c.max)
            dir.write("memory.max", *c.max);
        if (c.current)
            dir.write("memory.current", *c.current);
        if (c.stat)
            dir.write("memory.stat", *c.stat);
        EXPECT_EQ(room_in_cgroup_dir(dir.path().string()), c.room)
            << c.max.value_or("-") << " / " << c.current.value_or("-") << " / "
            << c.stat.value_or("-");
    }
}

}  // namespace
}  // namespace ostrany
