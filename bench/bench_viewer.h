// Shared bits of the benchmarks that drive the viewer headlessly: a platform without windows or
// dialogs, an ImGui context with the program's fonts, and the viewer a returning user sees.
#pragma once

#include <imgui.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/state/startup.h"
#include "app/toolkit/fonts.h"
#include "app/toolkit/gui.h"
#include "app/toolkit/platform.h"

namespace ostrany::bench {

// Cancels every open dialog and answers save dialogs with `save_path` (none unless set).
class BenchPlatform : public Platform {
  public:
    std::optional<std::filesystem::path> save_path;
    std::optional<std::filesystem::path> open_file_dialog(const FileFilter&) override {
        return std::nullopt;
    }
    std::optional<std::filesystem::path> save_file_dialog(const FileFilter&,
                                                          const std::string&) override {
        return save_path;
    }
    void set_clipboard_text(const std::string&) override {}
    std::vector<DroppedFile> dropped_files() const override { return {}; }
    void request_repaint() override {}
    std::optional<SystemTheme> system_theme() const override { return std::nullopt; }
};

// An ImGui context the window's default size, a 60th of a second per frame, with the program's
// fonts loaded into `gui` and their atlas built.
inline ImGuiContext* create_headless_context(GuiContext& gui) {
    ImGuiContext* context = ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.DisplaySize = ImVec2(1000, 640);
    io.DeltaTime = 1.0f / 60.0f;
    gui.fonts = load_fonts(*io.Fonts);
    unsigned char* pixels = nullptr;
    int width = 0;
    int height = 0;
    io.Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
    return context;
}

// The viewer past its onboarding, in the light theme.
inline ViewerApp create_bench_app(GuiContext& gui) {
    AppConfig config;
    config.onboarding_seen = true;
    config.theme = Theme::Light;
    return create_app(gui, CreatorData{config, false});
}

}  // namespace ostrany::bench
