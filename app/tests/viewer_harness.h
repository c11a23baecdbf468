// The whole viewer driven headlessly: the application object made by create_app, frames of
// update_logic + update_ui, HOME and TMPDIR pointing into a private temporary directory and
// XDG_RUNTIME_DIR unset, so that neither the settings nor the sample file touch the real ones.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "app/frame_layout.h"
#include "app/frame_logic.h"
#include "app/state/startup.h"
#include "app/tests/ui_harness.h"
#include "engine/tests/test_util.h"

namespace ostrany::test {

// Sets, or with no value unsets, an environment variable for the scope.
class ScopedEnv {
  public:
    ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
        if (const char* old = std::getenv(name))
            old_ = old;
        if (value)
            setenv(name, value->c_str(), 1);
        else
            unsetenv(name);
    }
    ~ScopedEnv() {
        if (old_)
            setenv(name_, old_->c_str(), 1);
        else
            unsetenv(name_);
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    const char* name_;
    std::optional<std::string> old_;
};

// A document's view rows as a value: none for all rows.
inline std::optional<std::vector<uint64_t>> view_rows_of(const Document& document) {
    if (!document.view_rows)
        return std::nullopt;
    return *document.view_rows;
}

// The text of the value the window "Valeur complète" shows: none while it is closed.
inline std::optional<std::string> shown_value_text(const ViewerApp& app) {
    if (!app.value_viewer)
        return std::nullopt;
    return app.value_viewer->text;
}

inline SharedRows shared_rows(std::vector<uint64_t> rows) {
    return std::make_shared<const std::vector<uint64_t>>(std::move(rows));
}

inline std::string make_subdir(const TempDir& dir, const char* name) {
    std::filesystem::create_directories(dir.path() / name);
    return (dir.path() / name).string();
}

// A label made only of digits and spaces, as the grid's row numbers are.
inline bool is_row_number(std::string_view label) {
    return !label.empty() && std::all_of(label.begin(), label.end(),
                                         [](char c) { return (c >= '0' && c <= '9') || c == ' '; });
}

// Row numbers shown above and below the row numbered `label` in the last frame.
inline std::pair<int, int> rows_around(const UiHarness& ui, std::string_view label) {
    const LoggedItem& target = ui.get(label);
    int above = 0;
    int below = 0;
    for (const auto& item : ui.items()) {
        if (item.id == 0 || item.id == target.id || item.rect.Min.x != target.rect.Min.x ||
            !is_row_number(item.label))
            continue;
        ++(item.rect.Min.y < target.rect.Min.y ? above : below);
    }
    return {above, below};
}

// Whether the views' indexing notice was drawn in the last frame.
inline bool indexing_notice_shown() {
    for (ImGuiWindow* window : GImGui->Windows) {
        if (window->Active &&
            std::string_view(window->Name).find("/indexing_notice_") != std::string_view::npos)
            return true;
    }
    return false;
}

class ViewerHarness {
  public:
    explicit ViewerHarness(AppConfig config = {})
        : home_("HOME", make_subdir(dir, "home")),
          tmp_("TMPDIR", make_subdir(dir, "tmp")),
          runtime_("XDG_RUNTIME_DIR", std::nullopt),
          app(create_app(ui.gui, CreatorData{config, config.reduced_motion})) {
        ui.set_frame([this] {
            update_logic(app);
            update_ui(app);
        });
    }

    // A file of the test's temporary directory.
    std::filesystem::path write(const std::string& name, std::string_view bytes) {
        return dir.write(name, bytes);
    }

    // Frames until the active document's index is ready (bounded, so that a broken indexer
    // fails the test instead of hanging it).
    void frames_until_indexed() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (app.document &&
               std::holds_alternative<IndexState::Indexing>(app.document->index.value)) {
            if (std::chrono::steady_clock::now() > deadline)
                throw std::runtime_error("indexing did not finish");
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            ui.frame();
        }
    }

    // Frames until `done()` holds, bounded like frames_until_indexed.
    template <class Done>
    void frames_until(Done&& done, const char* what) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline)
                throw std::runtime_error(std::string(what) + " did not happen");
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            ui.frame();
        }
    }

    const RowIndex& ready_index() const {
        return *std::get<IndexState::Ready>(app.document->index.value).index;
    }

    TempDir dir;

  private:
    ScopedEnv home_;
    ScopedEnv tmp_;
    ScopedEnv runtime_;

  public:
    UiHarness ui;
    ViewerApp app;
};

}  // namespace ostrany::test
