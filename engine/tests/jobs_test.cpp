#include "engine/jobs.h"

#include <gtest/gtest.h>

namespace ostrany {
namespace {

TEST(WorkRanges, Cutting) {
    EXPECT_TRUE(work_ranges(10, 10).empty());
    EXPECT_TRUE(work_ranges(11, 10).empty());
    EXPECT_EQ(work_ranges(0, 50'000), (std::vector<WorkRange>{{0, 50'000}}));
    EXPECT_EQ(work_ranges(0, 50'001), (std::vector<WorkRange>{{0, 50'000}, {50'000, 50'001}}));
    EXPECT_EQ(work_ranges(1, 100'001), (std::vector<WorkRange>{{1, 50'001}, {50'001, 100'001}}));
}

TEST(Channel, DeliversInOrderThenDisconnects) {
    auto [sender, receiver] = make_channel<int>();
    EXPECT_EQ(receiver.try_recv().error(), RecvError::Empty);
    {
        Sender<int> copy = sender;
        EXPECT_TRUE(copy.send(1));
    }
    EXPECT_TRUE(sender.send(2));
    EXPECT_EQ(*receiver.try_recv(), 1);
    { auto gone = std::move(sender); }
    EXPECT_EQ(*receiver.try_recv(), 2);
    EXPECT_EQ(receiver.try_recv().error(), RecvError::Disconnected);
}

TEST(Channel, SendFailsOnceTheReceiverIsGone) {
    auto [sender, receiver] = make_channel<int>();
    { auto gone = std::move(receiver); }
    EXPECT_FALSE(sender.send(1));
    Receiver<int> empty;
    EXPECT_EQ(empty.try_recv().error(), RecvError::Disconnected);
}

TEST(Channel, ManyProducers) {
    auto [sender, receiver] = make_channel<int>();
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([s = sender] {
            for (int i = 0; i < 1000; ++i)
                s.send(i);
        });
    }
    { auto gone = std::move(sender); }
    for (auto& t : threads)
        t.join();
    int count = 0;
    while (receiver.recv())
        ++count;
    EXPECT_EQ(count, 8000);
}

TEST(CancelFlag, CopiesShareOneFlag) {
    CancelFlag flag;
    CancelFlag copy = flag;
    EXPECT_FALSE(copy.is_cancelled());
    flag.cancel();
    EXPECT_TRUE(copy.is_cancelled());
}

}  // namespace
}  // namespace ostrany
