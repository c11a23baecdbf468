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
    // A repeat of a key not held is taken as its press: the shell reports a key pressed again
    // as a repeat when it missed its release.
    void push(KeyEvent event);
    // Queues a release of every key pressed and not released. After a modal dialog: the
    // releases of the keys held when it opened went to the dialog, and a key that stayed held
    // would repeat its shortcut.
    void release_held();
    // The events for the next frame, in arrival order: up to the first press or release of a
    // key already pressed or released among them, or the first release after a press.
    std::vector<KeyEvent> take_frame();
    bool empty() const { return events_.empty(); }

  private:
    std::deque<KeyEvent> events_;
    std::vector<KeyEvent> held_;  // the presses of the keys down after the events queued
};

}  // namespace ostrany
