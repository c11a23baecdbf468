#include "app/shell/program.h"

#include <memory>
#include <utility>

#include "app/chrome/export_controls.h"
#include "app/frame_layout.h"
#include "app/frame_logic.h"
#include "app/shell/window_shell.h"
#include "app/state/settings.h"
#include "app/state/startup.h"
#include "app/toolkit/icon.h"
#include "engine/jobs.h"
#include "engine/private_dir.h"
#include "engine/sql.h"

namespace ostrany {

namespace {

class ViewerShellApp : public ShellApp {
  public:
    explicit ViewerShellApp(ViewerApp app) : app_(std::move(app)) {}
    void update_logic() override { ostrany::update_logic(app_); }
    void update_ui() override { ostrany::update_ui(app_); }
    CloseAnswer may_close() override { return ostrany::may_close(app_); }

  private:
    ViewerApp app_;
};

}  // namespace

int main() {
    // Temporary directories of queries whose viewer was killed, spill files included.
    spawn_joinable([] { remove_abandoned_dirs(SQL_TEMP_PREFIX); });
    AppConfig config = AppConfig::load();
    WindowOptions options;
    options.title = "Ostrany";
    options.width = 1000;
    options.height = 640;
    options.min_width = 640;
    options.min_height = 400;
    options.drag_and_drop = true;
    options.icon = decode_icon({ICON_PNG, ICON_PNG_SIZE});

    const bool reduced_motion = config.reduced_motion;
    const int status = run_native(options, [&](GuiContext& gui) -> std::unique_ptr<ShellApp> {
        return std::make_unique<ViewerShellApp>(
            create_app(gui, CreatorData{std::move(config), reduced_motion}));
    });
    // The window is gone and with it every job's listener: what still runs stops before the
    // program's statics are torn down under it.
    stop_all_jobs();
    return status;
}

}  // namespace ostrany
