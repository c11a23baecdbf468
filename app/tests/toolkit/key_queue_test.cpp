/*
 * Checks how a queue of key events is cut into frames, so that an interface reading key states
 * once per frame misses no press or release. The tests push events, drain the queue with
 * take_frame and compare the frames, in order, with tables of cases. The second test also calls
 * release_held between two batches, as when a dialog has swallowed the releases.
 */
#include "app/toolkit/key_queue.h"

#include <gtest/gtest.h>

namespace ostrany {
namespace {

constexpr int CTRL = 341;
constexpr int G = 'G';

KeyEvent press(int key) {
    return {key, 0, KeyAction::Press, 0};
}
KeyEvent release(int key) {
    return {key, 0, KeyAction::Release, 0};
}
KeyEvent repeat(int key) {
    return {key, 0, KeyAction::Repeat, 0};
}

using Events = std::vector<KeyEvent>;

void push_all(KeyEventQueue& queue, const Events& events) {
    for (const KeyEvent& event : events)
        queue.push(event);
}

// The frames that take every event queued.
std::vector<Events> all_frames(KeyEventQueue& queue) {
    // Ends only because take_frame removes at least one event from a queue that is not empty; the
    // queue is left empty.
    std::vector<Events> frames;
    while (!queue.empty())
        frames.push_back(queue.take_frame());
    return frames;
}

TEST(KeyEventQueue, EachFrameChangesAKeyAtMostOnce) {
    struct Case {
        const char* name;
        Events arrived;
        std::vector<Events> frames;
    };
    // A frame ends before a release that follows a press, even of another key, and before a second
    // change of the same key. In the case of Ctrl released after G is pressed, a shared frame
    // would end with G down and Ctrl already up, and the shortcut would be lost. A press may
    // follow releases of other keys in the same frame.
    const Case cases[] = {
        {"quick tap",
         {press(CTRL), press(G), release(G), release(CTRL)},
         {{press(CTRL), press(G)}, {release(G), release(CTRL)}}},
        {"two taps",
         {press(G), release(G), press(G), release(G)},
         {{press(G)}, {release(G)}, {press(G)}, {release(G)}}},
        {"repeats change nothing",
         {press(G), repeat(G), repeat(G), release(G)},
         {{press(G), repeat(G), repeat(G)}, {release(G)}}},
        {"order kept across keys",
         {press(G), press(CTRL), release(G), press('L')},
         {{press(G), press(CTRL)}, {release(G), press('L')}}},
        {"quick tap, Ctrl released first",
         {press(CTRL), press(G), release(CTRL), release(G)},
         {{press(CTRL), press(G)}, {release(CTRL), release(G)}}},
        {"Ctrl released in the frame of the key's press",
         {press(G), release(CTRL), release(G)},
         {{press(G)}, {release(CTRL), release(G)}}},
        {"releases before a press",
         {release(CTRL), release(G), press('L')},
         {{release(CTRL), release(G), press('L')}}},
        {"nothing", {}, {}},
    };
    for (const Case& c : cases) {
        KeyEventQueue queue;
        push_all(queue, c.arrived);
        EXPECT_EQ(all_frames(queue), c.frames) << c.name;
        // A drained queue gives an empty frame.
        EXPECT_TRUE(queue.take_frame().empty()) << c.name;
    }
}

TEST(KeyEventQueue, ReleasesTheKeysHeldWhenADialogClosed) {
    struct Case {
        const char* name;
        Events before;  // what arrived before the dialog closed
        Events after;   // what arrives after it
        std::vector<Events> frames;
    };
    // Held keys are those pushed as pressed and not yet released, even though no frame has been
    // taken. A late release of E is still passed on, in a frame of its own because E already
    // changed in the one before. A repeat of E after release_held finds the key up, so it becomes
    // a press.
    const Case cases[] = {
        {"releases lost to the dialog",
         {press(CTRL), press('E')},
         {},
         {{press(CTRL), press('E')}, {release(CTRL), release('E')}}},
        {"released before: nothing more",
         {press(CTRL), press('E'), release('E'), release(CTRL)},
         {},
         {{press(CTRL), press('E')}, {release('E'), release(CTRL)}}},
        {"late releases change nothing",
         {press('E')},
         {release('E')},
         {{press('E')}, {release('E')}, {release('E')}}},
        {"a key pressed again is reported as a repeat: a press",
         {press('E')},
         {repeat('E'), release('E')},
         {{press('E')}, {release('E')}, {press('E')}, {release('E')}}},
    };
    for (const Case& c : cases) {
        KeyEventQueue queue;
        push_all(queue, c.before);
        queue.release_held();
        push_all(queue, c.after);
        EXPECT_EQ(all_frames(queue), c.frames) << c.name;
    }
}

}  // namespace
}  // namespace ostrany
