/*
 * Asks the settings portal for the colour scheme with blocking D-Bus calls and maps the answer to
 * a theme. A missing bus, a failed call or an unexpected value all end in an empty result, so the
 * caller has no error to handle.
 */
#include "app/shell/system_theme.h"

#include <gio/gio.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace ostrany {

namespace {

constexpr int PORTAL_TIMEOUT_MS = 1000;

// GIO would otherwise launch a bus when none is running.
bool session_bus_running() {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    // A set address is taken as it is, without connecting; otherwise the socket is looked for, as
    // in /run/user/1000/bus.
    if (address != nullptr && *address != '\0')
        return true;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime == nullptr || *runtime == '\0')
        return false;
    std::error_code error;
    // With the error code, a path that cannot be examined gives false instead of an exception.
    return std::filesystem::is_socket(std::filesystem::path(runtime) / "bus", error);
}

}  // namespace

std::optional<SystemTheme> query_system_theme() {
    if (!session_bus_running())
        return std::nullopt;
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus == nullptr) {
        g_clear_error(&error);
        return std::nullopt;
    }
    // The call consumes the floating parameters, and a reply of another shape than "(v)" comes
    // back as an error. The timeout bounds the wait for the reply.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
        "org.freedesktop.portal.Settings", "Read",
        g_variant_new("(ss)", "org.freedesktop.appearance", "color-scheme"), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NONE, PORTAL_TIMEOUT_MS, nullptr, &error);
    // Released before the reply is checked, so both outcomes drop the connection.
    g_object_unref(bus);
    if (reply == nullptr) {
        g_clear_error(&error);
        return std::nullopt;
    }
    // Older portals wrap the value in one more variant than newer ones.
    GVariant* value = g_variant_get_child_value(reply, 0);
    // Each pass removes one wrapper and releases it: (<uint32 1>) takes one pass, (<<uint32 1>>)
    // two.
    while (value != nullptr && g_variant_is_of_type(value, G_VARIANT_TYPE_VARIANT)) {
        GVariant* inner = g_variant_get_variant(value);
        g_variant_unref(value);
        value = inner;
    }
    std::optional<SystemTheme> theme;
    // Reading a uint32 requires exactly that type; another type, like 0 or an unknown number,
    // leaves the theme empty.
    if (value != nullptr && g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32)) {
        // 0: no preference, 1: prefers dark, 2: prefers light.
        const guint32 scheme = g_variant_get_uint32(value);
        if (scheme == 1)
            theme = SystemTheme::Dark;
        else if (scheme == 2)
            theme = SystemTheme::Light;
    }
    if (value != nullptr)
        g_variant_unref(value);
    g_variant_unref(reply);
    return theme;
}

}  // namespace ostrany
