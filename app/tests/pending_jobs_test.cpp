// The export, statistics and SQL jobs keep frames coming while they are pending.
#include <gtest/gtest.h>

#include <functional>

#include "app/tests/viewer_harness.h"

namespace ostrany {
namespace {

struct Case {
    const char* name;
    std::function<std::function<void()>(Document&)> start;  // returns what ends the job
};

// Gives the slot a job whose channel is open and empty, and returns the function that ends it by
// closing the channel without any event.
template <class Event>
std::function<void()> fake_job(std::optional<JobHandle<Event>>& slot) {
    auto [sender, receiver] = make_channel<Event>();
    slot = JobHandle<Event>{std::move(receiver), CancelFlag{}};
    // A std::function needs a callable that can be copied, so the sender is held by a shared
    // pointer. Releasing the last reference destroys it.
    auto shared = std::make_shared<Sender<Event>>(std::move(sender));
    return [shared]() mutable { shared.reset(); };
}

TEST(PendingJobs, AnOpenEmptyChannelAsksForAnotherFrame) {
    const Case cases[] = {
        {"export", [](Document& d) { return fake_job(d.export_job); }},
        {"statistics",
         [](Document& d) {
             // The job is a member of the panel, so the panel has to exist before its slot can be
             // filled.
             d.stats_panel.emplace();
             return fake_job(d.stats_panel->job);
         }},
        {"sql", [](Document& d) { return fake_job(d.sql.job); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::ViewerHarness viewer;
        open_file(viewer.app, viewer.write("a.csv", "a\n1\n"));
        viewer.frames_until_indexed();
        viewer.ui.frames(3);
        auto end = c.start(*viewer.app.document);
        // Opening and indexing have already asked for frames, so only the increase counts.
        const int before = viewer.ui.platform.repaint_requests;
        update_logic(viewer.app);
        EXPECT_GT(viewer.ui.platform.repaint_requests, before);

        end();
        update_logic(viewer.app);  // the job is gone: dropped from its slot
        const int after = viewer.ui.platform.repaint_requests;
        // Counting starts after the call that dropped the job, since that one may still ask for a
        // frame.
        update_logic(viewer.app);
        EXPECT_EQ(viewer.ui.platform.repaint_requests, after);
    }
}

}  // namespace
}  // namespace ostrany
