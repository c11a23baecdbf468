// The services of the window shell that the user interface needs, behind one narrow interface:
// the program implements it with GLFW and GTK, the headless tests with a fake.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace ostrany {

// One filter of a file dialog: its name and the extensions it shows (without the dot).
struct FileFilter {
    std::string name;
    std::vector<std::string> extensions;
};

// A file dropped on the window. The shell may report a drop without a path.
struct DroppedFile {
    std::optional<std::filesystem::path> path;
};

enum class SystemTheme { Light, Dark };

// The application's answer when the window is asked to close: close now, wait (the window
// stays, drawn, and is asked again next frame), or stay open and forget the request.
enum class CloseAnswer { Close, Wait, Stay };

class Platform {
  public:
    virtual ~Platform() = default;

    // Modal dialog choosing one existing file; nothing when cancelled.
    virtual std::optional<std::filesystem::path> open_file_dialog(const FileFilter& filter) = 0;
    // Modal dialog choosing where to save, proposing `file_name`; nothing when cancelled.
    virtual std::optional<std::filesystem::path> save_file_dialog(const FileFilter& filter,
                                                                  const std::string& file_name) = 0;
    virtual void set_clipboard_text(const std::string& text) = 0;
    // The files dropped on the window since the previous frame.
    virtual std::vector<DroppedFile> dropped_files() const = 0;
    // Asks for another frame without waiting for input; the shell may pace such frames (about
    // 30 per second), while input still draws at once.
    virtual void request_repaint() = 0;
    // The theme of the operating system, when the shell knows it.
    virtual std::optional<SystemTheme> system_theme() const = 0;
};

}  // namespace ostrany
