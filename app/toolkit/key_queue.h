// Key events held between frames. ImGui 1.86 keeps only whether a key is down, so a key pressed
// and released before the same frame would never be seen pressed, nor Ctrl+L whose Ctrl is
// released before the frame that sees L: the shell queues the events and gives each frame at
// most one change per key and no release after a press, leaving the rest to the next frames.
#pragma once

#include <cstdint>
#include <deque>
#include <vector>

namespace ostrany {

enum class KeyAction : uint8_t { Press = 0, Release = 1, Repeat = 2 };

struct KeyEvent {
    int key = 0;
    int scancode = 0;
    KeyAction action = KeyAction::Press;
    int mods = 0;
    friend bool operator==(const KeyEvent&, const KeyEvent&) = default;
};

class KeyEventQueue {
  public:
    void push(const KeyEvent& event) { events_.push_back(event); }
    // The events for the next frame, in arrival order: up to the first press or release of a
    // key already pressed or released among them, or the first release after a press.
    std::vector<KeyEvent> take_frame();
    bool empty() const { return events_.empty(); }

  private:
    std::deque<KeyEvent> events_;
};

}  // namespace ostrany
