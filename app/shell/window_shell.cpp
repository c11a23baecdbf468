#include "app/shell/window_shell.h"

#include <GLFW/glfw3.h>
#include <imgui.h>
#include <imgui_impl_glfw.h>
#include <imgui_impl_opengl3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "app/shell/gtk_dialogs.h"
#include "app/shell/item_log_file.h"
#include "app/shell/system_theme.h"
#include "app/toolkit/fonts.h"
#include "app/toolkit/glyph_fallback.h"
#include "app/toolkit/key_queue.h"
#include "app/toolkit/panels.h"
#include "app/toolkit/style.h"
#include "engine/jobs.h"

namespace ostrany {

namespace {

// Frames drawn after the last input, then as many as ImGui needs to place new or resized
// windows (at most a few in a row, should a layout never settle).
constexpr int SETTLE_FRAMES = 2;
constexpr int MAX_LAYOUT_FRAMES = 8;
// While idle the loop sleeps in GLFW until an event comes; the timeout only bounds the sleep.
constexpr double IDLE_WAIT_SECONDS = 5.0;
// Frames asked for by work in progress alone (no input) come at most this often: a frame costs
// the software renderer 15-25 ms of CPU, and polling a job needs no more.
constexpr std::chrono::milliseconds PACED_FRAME_INTERVAL{33};

using Clock = std::chrono::steady_clock;

// A job's message wakes the event loop, which then draws a frame to take it: work that asks for
// no frame of its own (a watch on a quiet file) costs none until it has something to say.
class JobMessageWake {
  public:
    // On any job thread: one empty event until the loop has seen the wake.
    static void wake() {
        if (woken_.exchange(true))
            return;
        std::lock_guard lock(mutex_);
        if (posting_)
            glfwPostEmptyEvent();
    }
    // On the loop's thread, after each wait for events.
    static bool take() { return woken_.exchange(false); }
    // From the window's creation to just before it goes.
    static void enable(bool on) {
        std::lock_guard lock(mutex_);
        posting_ = on;
        set_message_waker(on ? &wake : nullptr);
    }

  private:
    static inline std::atomic<bool> woken_ = false;
    static inline std::mutex mutex_;  // a post never meets GLFW being torn down
    static inline bool posting_ = false;
};

class GlfwPlatform : public Platform {
  public:
    GlfwPlatform(GLFWwindow* window, bool accept_drops)
        : window_(window), system_theme_(query_system_theme()) {
        glfwSetWindowUserPointer(window, this);
        // Installed before ImGui's backend, which calls them on after its own.
        glfwSetCursorPosCallback(window, [](GLFWwindow* w, double, double) { of(w).note_input(); });
        glfwSetMouseButtonCallback(window,
                                   [](GLFWwindow* w, int, int, int) { of(w).note_input(); });
        glfwSetScrollCallback(window, [](GLFWwindow* w, double, double) { of(w).note_input(); });
        glfwSetCharCallback(window, [](GLFWwindow* w, unsigned) { of(w).note_input(); });
        glfwSetWindowFocusCallback(window, [](GLFWwindow* w, int) { of(w).note_input(); });
        glfwSetCursorEnterCallback(window, [](GLFWwindow* w, int) { of(w).note_input(); });
        glfwSetWindowRefreshCallback(window, [](GLFWwindow* w) { of(w).note_input(); });
        glfwSetFramebufferSizeCallback(window, [](GLFWwindow* w, int, int) { of(w).note_input(); });
        if (accept_drops) {
            glfwSetDropCallback(window, [](GLFWwindow* w, int count, const char** paths) {
                GlfwPlatform& platform = of(w);
                for (int i = 0; i < count; ++i)
                    platform.pending_drops_.push_back({std::filesystem::path(paths[i])});
                platform.note_input();
            });
        }
    }

    std::optional<std::filesystem::path> open_file_dialog(const FileFilter& filter) override {
        auto chosen = gtk_open_dialog(filter);
        after_dialog();
        return chosen;
    }
    std::optional<std::filesystem::path> save_file_dialog(const FileFilter& filter,
                                                          const std::string& file_name) override {
        auto chosen = gtk_save_dialog(filter, file_name);
        after_dialog();
        return chosen;
    }
    void set_clipboard_text(const std::string& text) override {
        glfwSetClipboardString(window_, text.c_str());
    }
    std::vector<DroppedFile> dropped_files() const override { return frame_drops_; }

    // Takes the key events from ImGui's backend, once it is set up, to hand them over frame by
    // frame.
    void queue_key_events() {
        glfwSetKeyCallback(window_, [](GLFWwindow* w, int key, int scancode, int action, int mods) {
            GlfwPlatform& platform = of(w);
            const KeyAction kind = action == GLFW_PRESS     ? KeyAction::Press
                                   : action == GLFW_RELEASE ? KeyAction::Release
                                                            : KeyAction::Repeat;
            platform.keys_.push(KeyEvent{key, scancode, kind, mods});
            platform.note_input();
        });
    }
    void request_repaint() override { repaint_ = true; }
    std::optional<SystemTheme> system_theme() const override { return system_theme_; }

    // The close request was seen: the window stays until the application lets it close.
    void keep_open() { glfwSetWindowShouldClose(window_, GLFW_FALSE); }

    // Waits for a reason to draw; false when the window is to close. Input draws at once; a
    // repaint request alone waits for the paced frame time, or for input.
    bool wait_for_frame() {
        while (!glfwWindowShouldClose(window_)) {
            const Clock::time_point paced = last_frame_ + PACED_FRAME_INTERVAL;
            if (settle_frames_ > 0)
                glfwPollEvents();
            else if (repaint_)
                wait_until(paced);
            else
                glfwWaitEventsTimeout(IDLE_WAIT_SECONDS);
            if (JobMessageWake::take())
                repaint_ = true;
            if (input_) {
                input_ = false;
                settle_frames_ = SETTLE_FRAMES;
            }
            if (settle_frames_ > 0 || (repaint_ && Clock::now() >= paced))
                return !glfwWindowShouldClose(window_);
        }
        return false;
    }

    // After a frame: one more when it took in input (a click acts in the frame of its release,
    // which ImGui may see a frame after the event), or while ImGui is still placing windows.
    void end_frame(bool input_taken, bool settled) {
        if (input_taken)
            settle_frames_ = std::max(settle_frames_, 1);
        if (settled || layout_frames_ >= MAX_LAYOUT_FRAMES) {
            layout_frames_ = 0;
            return;
        }
        ++layout_frames_;
        settle_frames_ = std::max(settle_frames_, 1);
    }

    // True when input came since the last frame was drawn; the next one will be.
    bool take_input_since_drawn() { return std::exchange(input_since_drawn_, false); }

    // The drops since the last frame become this frame's, and the key events it can take reach
    // ImGui (another frame follows for the rest); the repaint request is renewed by the frame
    // itself.
    void begin_frame() {
        last_frame_ = Clock::now();
        frame_drops_ = std::move(pending_drops_);
        pending_drops_.clear();
        repaint_ = false;
        if (settle_frames_ > 0)
            --settle_frames_;
        for (const KeyEvent& event : keys_.take_frame()) {
            const int action = event.action == KeyAction::Press     ? GLFW_PRESS
                               : event.action == KeyAction::Release ? GLFW_RELEASE
                                                                    : GLFW_REPEAT;
            ImGui_ImplGlfw_KeyCallback(window_, event.key, event.scancode, action, event.mods);
        }
        if (!keys_.empty())
            repaint_ = true;
    }

  private:
    static GlfwPlatform& of(GLFWwindow* window) {
        return *static_cast<GlfwPlatform*>(glfwGetWindowUserPointer(window));
    }
    void note_input() {
        input_ = true;
        input_since_drawn_ = true;
    }
    // The window's state changed under the modal dialog, which also took the releases of the
    // keys that opened it.
    void after_dialog() {
        keys_.release_held();
        note_input();
    }
    static void wait_until(Clock::time_point when) {
        const auto left = std::chrono::duration<double>(when - Clock::now()).count();
        if (left > 0)
            glfwWaitEventsTimeout(left);
        else
            glfwPollEvents();
    }

    GLFWwindow* window_;
    std::optional<SystemTheme> system_theme_;
    std::vector<DroppedFile> pending_drops_;
    std::vector<DroppedFile> frame_drops_;
    KeyEventQueue keys_;
    bool input_ = true;  // the first frame
    bool input_since_drawn_ = true;
    bool repaint_ = false;
    int settle_frames_ = 0;
    int layout_frames_ = 0;
    Clock::time_point last_frame_;
};

// Whether ImGui saw a button or key change state, or the wheel turn, in the frame just drawn.
bool input_taken_in_frame() {
    const ImGuiIO& io = ImGui::GetIO();
    for (int button = 0; button < IM_ARRAYSIZE(io.MouseDown); ++button) {
        if (io.MouseClicked[button] || io.MouseReleased[button])
            return true;
    }
    if (io.MouseWheel != 0.0f || io.MouseWheelH != 0.0f)
        return true;
    for (int key = 0; key < IM_ARRAYSIZE(io.KeysDown); ++key) {
        const bool pressed = io.KeysDownDuration[key] == 0.0f;
        const bool released = io.KeysDownDurationPrev[key] >= 0.0f && !io.KeysDown[key];
        if (pressed || released)
            return true;
    }
    return false;
}

// What a frame shows: its draw lists, their clipping and textures, and the framebuffer's size.
uint64_t picture_hash(const ImDrawData& data, int width, int height) {
    uint64_t hash = 0;
    const auto mix = [&](std::string_view bytes) {
        hash ^= std::hash<std::string_view>{}(bytes) + 0x9E3779B97F4A7C15ull + (hash << 6) +
                (hash >> 2);
    };
    const auto mix_span = [&](const auto* items, int count) {
        mix(std::string_view(reinterpret_cast<const char*>(items),
                             sizeof(*items) * static_cast<size_t>(count)));
    };
    const int size[2] = {width, height};
    mix_span(size, 2);
    for (int i = 0; i < data.CmdListsCount; ++i) {
        const ImDrawList& list = *data.CmdLists[i];
        mix_span(list.VtxBuffer.Data, list.VtxBuffer.Size);
        mix_span(list.IdxBuffer.Data, list.IdxBuffer.Size);
        for (const ImDrawCmd& cmd : list.CmdBuffer) {
            const float clip[4] = {cmd.ClipRect.x, cmd.ClipRect.y, cmd.ClipRect.z, cmd.ClipRect.w};
            const uint64_t draw[4] = {reinterpret_cast<uintptr_t>(cmd.TextureId), cmd.VtxOffset,
                                      cmd.IdxOffset, cmd.ElemCount};
            mix_span(clip, 4);
            mix_span(draw, 4);
        }
    }
    return hash;
}

// Renders the frame unless it would draw exactly what the window already shows: frames asked
// for by pending work alone (live tail on a quiet file) then cost no rendering. After input
// (which includes exposure and resizing) the frame is always rendered.
void draw_frame(GLFWwindow* window, const GuiContext& gui, bool input_since_drawn,
                std::optional<uint64_t>& shown) {
    ImGui::Render();
    int width = 0;
    int height = 0;
    glfwGetFramebufferSize(window, &width, &height);
    const uint64_t picture = picture_hash(*ImGui::GetDrawData(), width, height);
    if (!input_since_drawn && picture == shown)
        return;
    shown = picture;
    glViewport(0, 0, width, height);
    const ImVec4 background = active_style(gui).imgui.Colors[ImGuiCol_WindowBg];
    glClearColor(background.x, background.y, background.z, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
    glfwSwapBuffers(window);
}

// Characters met in the frame that the fonts lack: their glyphs are added, the texture is
// uploaded again and one more frame draws them.
// True when the texture changed, so that the next frame is drawn whatever its draw lists.
bool add_missing_glyphs(const GuiContext& gui, GlfwPlatform& platform) {
    if (!gui.fonts.fallback->add_wanted(*ImGui::GetIO().Fonts, gui.fonts))
        return false;
    ImGui_ImplOpenGL3_DestroyFontsTexture();
    ImGui_ImplOpenGL3_CreateFontsTexture();
    platform.request_repaint();
    return true;
}

// Shown only once its size limits and icon are set, so that the window manager finds them when
// the window is mapped.
GLFWwindow* create_window(const WindowOptions& options) {
    glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
    GLFWwindow* window =
        glfwCreateWindow(options.width, options.height, options.title.c_str(), nullptr, nullptr);
    if (window == nullptr)
        return nullptr;
    glfwSetWindowSizeLimits(window, options.min_width, options.min_height, GLFW_DONT_CARE,
                            GLFW_DONT_CARE);
    if (options.icon) {
        GLFWimage image{options.icon->width, options.icon->height,
                        const_cast<unsigned char*>(options.icon->rgba.data())};
        glfwSetWindowIcon(window, 1, &image);
    }
    glfwShowWindow(window);
    glfwMakeContextCurrent(window);
    glfwSwapInterval(1);
    return window;
}

}  // namespace

int run_native(const WindowOptions& options, const AppCreator& create) {
    glfwSetErrorCallback([](int code, const char* text) {
        std::fprintf(stderr, "GLFW error %d: %s\n", code, text);
    });
    if (!glfwInit())
        return 1;
    GLFWwindow* window = create_window(options);
    if (window == nullptr) {
        glfwTerminate();
        return 1;
    }

    ImGuiContext* context = ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;  // the program writes no file of its own but its settings
    io.LogFilename = nullptr;
    // A blinking cursor would need frames without input; it stays drawn instead.
    io.ConfigInputTextCursorBlink = false;

    int status = 0;
    {
        GlfwPlatform platform(window, options.drag_and_drop);
        GlyphFallback fallback;
        GuiContext gui{&platform, default_styles(), load_fonts(*io.Fonts)};
        gui.fonts.fallback = &fallback;
        if (!ImGui_ImplGlfw_InitForOpenGL(window, true) ||
            !ImGui_ImplOpenGL3_Init("#version 130")) {
            std::fprintf(stderr, "Ostrany: the OpenGL renderer could not be set up\n");
            status = 1;
        } else {
            platform.queue_key_events();
            JobMessageWake::enable(true);
            std::unique_ptr<ShellApp> app = create(gui);
            const auto item_log = ItemLogFile::from_environment(context);
            std::optional<uint64_t> shown_picture;  // none: the next frame is drawn
            bool closing = false;
            for (;;) {
                if (!platform.wait_for_frame()) {
                    closing = true;
                    platform.keep_open();
                }
                if (closing) {
                    const CloseAnswer answer = app->may_close();
                    if (answer == CloseAnswer::Close)
                        break;
                    closing = answer == CloseAnswer::Wait;
                }
                platform.begin_frame();
                use_active_style(gui);
                ImGui_ImplOpenGL3_NewFrame();
                ImGui_ImplGlfw_NewFrame();
                ImGui::NewFrame();
                if (item_log)
                    item_log->begin_frame();
                app->update_logic();
                app->update_ui();
                if (closing)
                    platform.request_repaint();  // to see the work end
                if (item_log)
                    item_log->end_frame();
                draw_frame(window, gui, platform.take_input_since_drawn(), shown_picture);
                if (add_missing_glyphs(gui, platform))
                    shown_picture.reset();
                platform.end_frame(input_taken_in_frame(), layout_settled());
            }
            app.reset();
            JobMessageWake::enable(false);
            ImGui_ImplOpenGL3_Shutdown();
            ImGui_ImplGlfw_Shutdown();
        }
    }
    ImGui::DestroyContext(context);
    glfwDestroyWindow(window);
    glfwTerminate();
    return status;
}

}  // namespace ostrany
