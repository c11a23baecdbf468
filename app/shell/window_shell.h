// The native window shell: one GLFW window with an OpenGL renderer, driving an application
// through its two per-frame steps. Frames come on input (and a few after it, for ImGui's
// layout to settle), and at once while the application asks for a repaint.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/toolkit/gui.h"
#include "app/toolkit/icon.h"

namespace ostrany {

struct WindowOptions {
    std::string title;
    int width = 0;
    int height = 0;
    int min_width = 0;
    int min_height = 0;
    bool drag_and_drop = false;
    std::optional<IconImage> icon;
};

class ShellApp {
  public:
    virtual ~ShellApp() = default;
    virtual void update_logic() = 0;
    virtual void update_ui() = 0;
    // Asked when the window is to close, then every frame while the answer is Wait: work the
    // user waits for keeps the window open, and drawn, until it ends. Stay drops the request.
    virtual CloseAnswer may_close() = 0;
};

// Called once, when the window and its renderer exist, before the first frame.
using AppCreator = std::function<std::unique_ptr<ShellApp>(GuiContext& gui)>;

// Runs until the window is closed and the application lets it close (0), or fails to set it up
// (a message on stderr, 1).
int run_native(const WindowOptions& options, const AppCreator& create);

}  // namespace ostrany
