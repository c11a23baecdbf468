#include "app/table_view.h"

#include "app/sample_file.h"
#include "app/welcome.h"

namespace ostrany {

void table_view(ViewerApp& app) {
    if (!app.document) {
        const WelcomeClicks clicks = welcome_screen(*app.gui);
        if (clicks.open_clicked) {
            if (auto chosen = show_open_dialog(app))
                open_file(app, std::move(*chosen));
        }
        if (clicks.sample_clicked)
            open_sample_file(app);
        return;
    }
    // The grid of the document's rows comes here.
}

}  // namespace ostrany
