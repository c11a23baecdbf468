// For tests that drive the real window through X events only: when the environment variable
// OSTRANY_ITEM_LOG names a file, every frame rewrites it with the rectangle and label of each
// labelled item (the program's labels and status texts included), so that a test finds widgets
// and reads messages by their text. Without the variable nothing is recorded.
#pragma once

#include <imgui.h>

#include <filesystem>
#include <memory>

#include "app/toolkit/imgui_ext/item_log.h"

namespace ostrany {

class ItemLogFile {
  public:
    // None when the variable is unset or empty.
    static std::unique_ptr<ItemLogFile> from_environment(ImGuiContext* context);
    ~ItemLogFile();
    ItemLogFile(const ItemLogFile&) = delete;
    ItemLogFile& operator=(const ItemLogFile&) = delete;

    // Right after ImGui::NewFrame.
    void begin_frame();
    // After the application's layout, before ImGui::Render.
    void end_frame();

  private:
    ItemLogFile(ImGuiContext* context, std::filesystem::path path);

    ImGuiContext* context_;
    std::filesystem::path path_;
    std::filesystem::path temporary_;
    ItemLog items_;
    unsigned long frame_ = 0;
};

}  // namespace ostrany
