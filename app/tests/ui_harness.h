// Headless user-interface tests: an ImGui context without window or GL, a fake platform that
// answers dialogs and reports drops, frames driven by hand, input injected through ImGui's io,
// widgets found by label through the item log of ImGui's test-engine hooks.
#pragma once

#include <imgui.h>
#include <imgui_internal.h>

#include <deque>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "app/toolkit/fonts.h"
#include "app/toolkit/glyph_fallback.h"
#include "app/toolkit/gui.h"
#include "app/toolkit/imgui_ext/item_log.h"
#include "app/toolkit/platform.h"
#include "app/toolkit/style.h"

// For assertions on positions and sizes.
inline bool operator==(const ImVec2& a, const ImVec2& b) {
    return a.x == b.x && a.y == b.y;
}
inline void PrintTo(const ImVec2& v, std::ostream* out) {
    *out << "(" << v.x << ", " << v.y << ")";
}

namespace ostrany::test {

class FakePlatform : public Platform {
  public:
    // Answers of the next open dialogs, in order; an empty queue answers "cancelled".
    std::deque<std::optional<std::filesystem::path>> open_answers;
    int open_dialogs = 0;
    FileFilter last_filter;
    // Answers of the next save dialogs, in order; an empty queue answers "cancelled".
    std::deque<std::optional<std::filesystem::path>> save_answers;
    int save_dialogs = 0;
    FileFilter last_save_filter;
    std::string last_save_name;
    // The files dropped before the next frame; the harness empties it after each frame.
    std::vector<DroppedFile> drops;
    int repaint_requests = 0;
    std::optional<SystemTheme> theme;
    std::string clipboard;

    std::optional<std::filesystem::path> open_file_dialog(const FileFilter& filter) override {
        ++open_dialogs;
        last_filter = filter;
        if (open_answers.empty())
            return std::nullopt;
        auto answer = open_answers.front();
        open_answers.pop_front();
        return answer;
    }
    std::optional<std::filesystem::path> save_file_dialog(const FileFilter& filter,
                                                          const std::string& file_name) override {
        ++save_dialogs;
        last_save_filter = filter;
        last_save_name = file_name;
        if (save_answers.empty())
            return std::nullopt;
        auto answer = save_answers.front();
        save_answers.pop_front();
        return answer;
    }
    void set_clipboard_text(const std::string& text) override { clipboard = text; }
    std::vector<DroppedFile> dropped_files() const override { return drops; }
    void request_repaint() override { ++repaint_requests; }
    std::optional<SystemTheme> system_theme() const override { return theme; }
};

// Key codes as the GLFW shell numbers them (letters are their upper-case ASCII codes).
inline constexpr int KEY_ENTER = 257;
inline constexpr int KEY_KEYPAD_ENTER = 335;
inline constexpr int KEY_BACKSPACE = 259;
inline constexpr int KEY_DOWN = 264;
inline constexpr int KEY_UP = 265;
inline constexpr int KEY_A = 'A';
inline constexpr int KEY_C = 'C';
inline constexpr int KEY_ESCAPE = 256;

class UiHarness {
  public:
    static constexpr float FRAME_SECONDS = 1.0f / 60.0f;

    UiHarness() {
        context_ = ImGui::CreateContext();
        ImGuiIO& io = ImGui::GetIO();
        io.IniFilename = nullptr;
        io.LogFilename = nullptr;
        io.DisplaySize = ImVec2(1000, 640);
        io.DeltaTime = FRAME_SECONDS;
        io.KeyMap[ImGuiKey_Enter] = KEY_ENTER;
        io.KeyMap[ImGuiKey_KeyPadEnter] = KEY_KEYPAD_ENTER;
        io.KeyMap[ImGuiKey_Backspace] = KEY_BACKSPACE;
        io.KeyMap[ImGuiKey_DownArrow] = KEY_DOWN;
        io.KeyMap[ImGuiKey_UpArrow] = KEY_UP;
        io.KeyMap[ImGuiKey_A] = KEY_A;
        io.KeyMap[ImGuiKey_C] = KEY_C;
        io.KeyMap[ImGuiKey_Escape] = KEY_ESCAPE;
        io.Fonts->AddFontDefault();
        unsigned char* pixels = nullptr;
        int width = 0;
        int height = 0;
        io.Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
        install_item_log(context_, &items_);
        gui.platform = &platform;
        gui.styles = default_styles();
    }
    ~UiHarness() {
        install_item_log(context_, nullptr);
        ImGui::DestroyContext(context_);
    }
    UiHarness(const UiHarness&) = delete;
    UiHarness& operator=(const UiHarness&) = delete;

    // The program's own fonts instead of ImGui's default one, and `fallback` for the others.
    void use_program_fonts(GlyphFallback& fallback) {
        ImFontAtlas& atlas = *ImGui::GetIO().Fonts;
        atlas.Clear();
        gui.fonts = load_fonts(atlas);
        gui.fonts.fallback = &fallback;
        atlas.Build();
    }

    // What one frame does between NewFrame and Render.
    void set_frame(std::function<void()> body) { body_ = std::move(body); }

    void frame() {
        items_.items.clear();
        use_active_style(gui);
        ImGui::NewFrame();
        if (body_)
            body_();
        ImGui::Render();
        if (gui.fonts.fallback != nullptr)
            gui.fonts.fallback->add_wanted(*ImGui::GetIO().Fonts, gui.fonts);
        platform.drops.clear();
        ImGui::GetIO().DeltaTime = FRAME_SECONDS;
    }
    void frames(int count) {
        for (int i = 0; i < count; ++i)
            frame();
    }

    // The `nth` item of the last frame whose visible label is `label`.
    const LoggedItem* find(std::string_view label, int nth = 0) const {
        for (const auto& item : items_.items) {
            if (item.label == label && nth-- == 0)
                return &item;
        }
        return nullptr;
    }
    const LoggedItem& get(std::string_view label, int nth = 0) const {
        const LoggedItem* item = find(label, nth);
        if (item == nullptr)
            throw std::runtime_error("no item labelled \"" + std::string(label) + "\"");
        return *item;
    }
    const LoggedItem* find_id(ImGuiID id) const {
        for (const auto& item : items_.items) {
            if (item.id == id)
                return &item;
        }
        return nullptr;
    }
    const std::vector<LoggedItem>& items() const { return items_.items; }

    // Moves the mouse onto the item, presses and releases; the frame of the release is the
    // one in which the widget reports the click. Time then passes so that the next click is
    // not taken for a double-click.
    void click(std::string_view label, int nth = 0) { click_at(get(label, nth).rect.GetCenter()); }
    void click_at(ImVec2 at) {
        ImGuiIO& io = ImGui::GetIO();
        io.MousePos = at;
        frame();
        io.MouseDown[0] = true;
        frame();
        io.MouseDown[0] = false;
        frame();
        io.MousePos = ImVec2(-FLT_MAX, -FLT_MAX);
        io.DeltaTime = 0.35f;
    }
    // Clicks the close button in the title bar of the window titled `title`.
    void click_close(const char* title) {
        const ImGuiWindow* window = ImGui::FindWindowByName(title);
        const LoggedItem* button = window ? find_id(ImHashStr("#CLOSE", 0, window->ID)) : nullptr;
        if (button == nullptr)
            throw std::runtime_error("no close button on \"" + std::string(title) + "\"");
        click_at(button->rect.GetCenter());
    }
    // Hovers the item for two frames (hover texts appear in the second).
    void hover(std::string_view label, int nth = 0) {
        ImGui::GetIO().MousePos = get(label, nth).rect.GetCenter();
        frames(2);
    }
    // A key pressed in one frame and released in the next.
    void press_key(int key) {
        ImGuiIO& io = ImGui::GetIO();
        io.KeysDown[key] = true;
        frame();
        io.KeysDown[key] = false;
        frame();
    }
    // `key` with Ctrl (and Shift) held, pressed in one frame; everything released in the next.
    void press_shortcut(int key, bool shift = false) {
        ImGuiIO& io = ImGui::GetIO();
        io.KeyCtrl = true;
        io.KeyShift = shift;
        io.KeysDown[key] = true;
        frame();
        io.KeysDown[key] = false;
        io.KeyCtrl = false;
        io.KeyShift = false;
        frame();
    }
    // Text typed into the field that has the keyboard focus.
    void type(const char* text) {
        ImGui::GetIO().AddInputCharactersUTF8(text);
        frame();
    }

    FakePlatform platform;
    GuiContext gui;

  private:
    ImGuiContext* context_ = nullptr;
    ItemLog items_;
    std::function<void()> body_;
};

}  // namespace ostrany::test
