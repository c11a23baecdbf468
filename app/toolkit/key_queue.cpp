#include "app/toolkit/key_queue.h"

#include <algorithm>

namespace ostrany {

std::vector<KeyEvent> KeyEventQueue::take_frame() {
    std::vector<KeyEvent> frame;
    std::vector<int> changed;  // keys pressed or released in this frame
    bool pressed = false;
    while (!events_.empty()) {
        const KeyEvent& event = events_.front();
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
