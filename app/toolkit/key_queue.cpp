/*
 * Queues key events and hands them out in slices that ImGui can tell apart. push keeps `held_` in
 * step with the queue's tail, release_held uses it to invent the missing releases, and take_frame
 * removes one frame's share from the front.
 */
#include "app/toolkit/key_queue.h"

#include <algorithm>

namespace ostrany {

void KeyEventQueue::push(KeyEvent event) {
    const auto held = std::find_if(held_.begin(), held_.end(),
                                   [&](const KeyEvent& down) { return down.key == event.key; });
    if (event.action == KeyAction::Release) {
        if (held != held_.end())
            held_.erase(held);
    } else if (held == held_.end()) {
        event.action = KeyAction::Press;
        held_.push_back(event);
    }
    events_.push_back(event);
}

void KeyEventQueue::release_held() {
    // Appended behind the events still waiting, so a queued press is seen before its release.
    for (const KeyEvent& down : held_)
        events_.push_back(KeyEvent{down.key, down.scancode, KeyAction::Release, 0});
    held_.clear();
}

std::vector<KeyEvent> KeyEventQueue::take_frame() {
    std::vector<KeyEvent> frame;
    std::vector<int> changed;  // keys pressed or released in this frame
    bool pressed = false;
    // Ctrl down, L down, L up, Ctrl up takes two frames: the first stops at L up because L has
    // already changed, the second takes both releases.
    while (!events_.empty()) {
        const KeyEvent& event = events_.front();
        // Repeats change no key state, so they never end a slice.
        if (event.action != KeyAction::Repeat) {
            if (std::find(changed.begin(), changed.end(), event.key) != changed.end())
                break;
            if (event.action == KeyAction::Release && pressed)
                break;
            changed.push_back(event.key);
            pressed = pressed || event.action == KeyAction::Press;
        }
        frame.push_back(event);
        events_.pop_front();
    }
    return frame;
}

}  // namespace ostrany
