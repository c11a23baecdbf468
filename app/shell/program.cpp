// TEMPORARY scaffold until the application object lands.
#include "app/shell/program.h"

#include "app/icon.h"
#include "app/panels.h"
#include "app/shell/window_shell.h"
#include "app/style.h"
#include "app/welcome.h"

namespace ostrany {

namespace {
class Scaffold : public ShellApp {
  public:
    explicit Scaffold(GuiContext& gui) : gui_(gui) {}
    void update_logic() override {}
    void update_ui() override {
        const ImGuiViewport* viewport = ImGui::GetMainViewport();
        PanelLayout layout(ImRect(viewport->Pos, viewport->Pos + viewport->Size));
        layout.top_panel("toolbar", [] { ImGui::Button("toolbar"); });
        layout.bottom_panel("status_bar", [] { ImGui::TextUnformatted("Prêt"); });
        layout.central_panel([&] { welcome_screen(gui_); });
    }

  private:
    GuiContext& gui_;
};
}  // namespace

int main() {
    WindowOptions options{
        "Ostrany", 1000, 640, 640, 400, true, decode_icon({ICON_PNG, ICON_PNG_SIZE})};
    return run_native(options, [](GuiContext& gui) -> std::unique_ptr<ShellApp> {
        setup_style(gui);
        return std::make_unique<Scaffold>(gui);
    });
}

}  // namespace ostrany
