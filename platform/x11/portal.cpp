// The desktop's window chooser: a ScreenCast session of the desktop portal over the session bus
// (GDBus), from the space that asks for it to the PipeWire remote of the chosen window. Each
// request answers by a Response signal on an object named from our token, so the signal is
// subscribed before the call. Replies and signals are taken from PumpPortal in each pass, never
// waited for. Nothing is remembered between runs: no persistence is asked for, no token kept.
#include "platform/platform.h"
#include "platform/x11/stream.h"
#include "platform/x11/x11.h"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>

namespace peephole {

namespace {

constexpr const char* PORTAL_NAME = "org.freedesktop.portal.Desktop";
constexpr const char* PORTAL_PATH = "/org/freedesktop/portal/desktop";
constexpr const char* SCREEN_CAST = "org.freedesktop.portal.ScreenCast";
constexpr guint32 SOURCE_WINDOW = 2;
constexpr guint32 PERSIST_NONE = 0;
constexpr guint32 RESPONSE_CANCELLED = 1;

enum Phase {
    IDLE,        // no chooser; the next space off X11 windows opens one
    ASKING,      // whether the portal offers windows
    CREATING,    // CreateSession
    SELECTING,   // SelectSources
    STARTING,    // Start: the chooser is open
    OPENING,     // OpenPipeWireRemote
    LINKING,     // the stream connects to the chosen window's node
    CHOSEN,      // the stream is open
    UNAVAILABLE, // no portal, or one without windows: every such space is refused
};

Phase phase = IDLE;
GDBusConnection* bus;
char* sessionPath; // the session's object, once CreateSession has answered
guint32 node;      // the chosen window's PipeWire node, from Start
guint responseWatch;
guint closedWatch;
unsigned int requests;
char token[32];
char causeText[512];

void Refuse()
{
    phase = UNAVAILABLE;
    DesktopNotice("no X11 window is under the pointer; native Wayland windows cannot be "
                  "mirrored: point at an X11 window and press space");
}

void Unwatch(guint* watch)
{
    if (*watch) {
        g_dbus_connection_signal_unsubscribe(bus, *watch);
        *watch = 0;
    }
}

void CloseSession()
{
    Unwatch(&closedWatch);
    if (sessionPath) {
        g_dbus_connection_call(bus, PORTAL_NAME, sessionPath, "org.freedesktop.portal.Session",
                               "Close", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
                               nullptr, nullptr);
        g_free(sessionPath);
        sessionPath = nullptr;
    }
}

// The chooser is gone without a stream: picking goes on, and the next space may open it again.
void GiveUp(const char* text)
{
    if (phase == LINKING) {
        CloseStream();
    }
    Unwatch(&responseWatch);
    CloseSession();
    phase = IDLE;
    DesktopNotice(text);
}

void Failed(const char* what, const GError* error)
{
    std::snprintf(causeText, sizeof causeText,
                  "the desktop's window chooser failed (%s%s%s); point at a window and press "
                  "space to try again",
                  what, error ? ": " : "", error ? error->message : "");
    GiveUp(causeText);
}

// The session bus as the session announces it. GLib would otherwise start a bus of its own
// through dbus-launch, which would outlive the run and offer no portal.
char* SessionBusAddress()
{
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address && *address) {
        return g_strdup(address);
    }
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime || !*runtime) {
        return nullptr;
    }
    char* path = g_build_filename(runtime, "bus", nullptr);
    struct stat info = {};
    char* found = nullptr;
    if (stat(path, &info) == 0 && S_ISSOCK(info.st_mode)) {
        char* escaped = g_dbus_address_escape_value(path);
        found = g_strconcat("unix:path=", escaped, nullptr);
        g_free(escaped);
    }
    g_free(path);
    return found;
}

bool ConnectBus()
{
    if (bus) {
        return true;
    }
    char* address = SessionBusAddress();
    if (!address) {
        return false;
    }
    // Once, at the first space off X11 windows: a local connect and the bus's greeting.
    bus = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    g_free(address);
    return bus != nullptr;
}

void OnResponse(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                GVariant* parameters, gpointer);

void OnRequestSent(GObject*, GAsyncResult* result, gpointer)
{
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(bus, result, &error);
    if (reply) {
        g_variant_unref(reply);
    } else if (ChooserBusy()) {
        Failed("the portal refused the request", error);
    }
    if (error) {
        g_error_free(error);
    }
}

// A fresh handle_token, and the Response of the request it names watched before it is sent.
const char* NextToken()
{
    std::snprintf(token, sizeof token, "peephole%u", ++requests);
    // The request's object: the caller's unique name without its colon, dots as underscores.
    char* sender = g_strdup(g_dbus_connection_get_unique_name(bus) + 1);
    g_strdelimit(sender, ".", '_');
    char* requestPath = g_strconcat(PORTAL_PATH, "/request/", sender, "/", token, nullptr);
    g_free(sender);
    Unwatch(&responseWatch);
    responseWatch = g_dbus_connection_signal_subscribe(
        bus, PORTAL_NAME, "org.freedesktop.portal.Request", "Response", requestPath, nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE, OnResponse, nullptr, nullptr);
    g_free(requestPath);
    return token;
}

void Request(const char* method, GVariant* parameters, Phase next)
{
    phase = next;
    g_dbus_connection_call(bus, PORTAL_NAME, PORTAL_PATH, SCREEN_CAST, method, parameters,
                           G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
                           OnRequestSent, nullptr);
}

void OnSessionClosed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                     GVariant*, gpointer)
{
    // The desktop ended the session: the user stopped sharing, or the window went away.
    Unwatch(&closedWatch);
    g_free(sessionPath);
    sessionPath = nullptr;
    if (phase == CHOSEN) {
        EndStream();
    } else {
        GiveUp("the desktop closed the window chooser; point at a window and press space to try "
               "again");
    }
}

void OnRemote(GObject*, GAsyncResult* result, gpointer)
{
    GError* error = nullptr;
    GUnixFDList* fds = nullptr;
    GVariant* reply = g_dbus_connection_call_with_unix_fd_list_finish(bus, &fds, result, &error);
    if (!reply) {
        Failed("no PipeWire remote", error);
        g_error_free(error);
        return;
    }
    gint32 index = -1;
    g_variant_get(reply, "(h)", &index);
    g_variant_unref(reply);
    int fd = fds ? g_unix_fd_list_get(fds, index, nullptr) : -1;
    if (fds) {
        g_object_unref(fds);
    }
    if (fd < 0 || !OpenStream(fd, node)) {
        CloseStream();
        Failed("cannot connect to PipeWire", nullptr);
        return;
    }
    phase = LINKING;
}

void PumpLink()
{
    const char* cause = nullptr;
    switch (PumpStreamLink(&cause)) {
    case STREAM_LINKED:
        phase = CHOSEN;
        // The picker's next poll reads it, and WindowFromPoint gives the stream.
        QueueKey(' ');
        break;
    case STREAM_FAILED:
        Failed(cause, nullptr);
        break;
    case STREAM_LINKING:
        break;
    }
}

void Answered(GVariant* results)
{
    switch (phase) {
    case CREATING: {
        const char* handle = nullptr;
        if (!g_variant_lookup(results, "session_handle", "&s", &handle) ||
            !g_variant_is_object_path(handle)) {
            Failed("no session", nullptr);
            return;
        }
        sessionPath = g_strdup(handle);
        closedWatch = g_dbus_connection_signal_subscribe(
            bus, PORTAL_NAME, "org.freedesktop.portal.Session", "Closed", sessionPath, nullptr,
            G_DBUS_SIGNAL_FLAGS_NONE, OnSessionClosed, nullptr, nullptr);
        Request("SelectSources",
                g_variant_new_parsed("(%o, {'handle_token': <%s>, 'types': <%u>, 'multiple': "
                                     "<false>, 'persist_mode': <%u>})",
                                     sessionPath, NextToken(), SOURCE_WINDOW, PERSIST_NONE),
                SELECTING);
        break;
    }
    case SELECTING:
        Request("Start",
                g_variant_new_parsed("(%o, '', {'handle_token': <%s>})", sessionPath, NextToken()),
                STARTING);
        break;
    case STARTING: {
        GVariant* streams = nullptr;
        if (!g_variant_lookup(results, "streams", "@a(ua{sv})", &streams) ||
            g_variant_n_children(streams) == 0) {
            if (streams) {
                g_variant_unref(streams);
            }
            Failed("no window was shared", nullptr);
            return;
        }
        g_variant_get_child(streams, 0, "(u@a{sv})", &node, nullptr);
        g_variant_unref(streams);
        phase = OPENING;
        g_dbus_connection_call_with_unix_fd_list(
            bus, PORTAL_NAME, PORTAL_PATH, SCREEN_CAST, "OpenPipeWireRemote",
            g_variant_new_parsed("(%o, @a{sv} {})", sessionPath), G_VARIANT_TYPE("(h)"),
            G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, OnRemote, nullptr);
        break;
    }
    default:
        break;
    }
}

void OnResponse(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                GVariant* parameters, gpointer)
{
    Unwatch(&responseWatch);
    guint32 code = 0;
    GVariant* results = nullptr;
    g_variant_get(parameters, "(u@a{sv})", &code, &results);
    if (code == 0) {
        Answered(results);
    } else if (code == RESPONSE_CANCELLED) {
        GiveUp("the window chooser was cancelled; point at a window and press space");
    } else {
        Failed(phase == STARTING ? "the chooser ended" : "the portal answered with an error",
               nullptr);
    }
    g_variant_unref(results);
}

void OnSourceTypes(GObject*, GAsyncResult* result, gpointer)
{
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(bus, result, &error);
    guint32 types = 0;
    if (reply) {
        GVariant* value = nullptr;
        g_variant_get(reply, "(v)", &value);
        if (g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32)) {
            types = g_variant_get_uint32(value);
        }
        g_variant_unref(value);
        g_variant_unref(reply);
    }
    if (error) {
        g_error_free(error);
    }
    // No portal on the bus, or one that shares whole screens only (wlroots desktops).
    if (!(types & SOURCE_WINDOW)) {
        Refuse();
        return;
    }
    DesktopNotice("no X11 window is under the pointer: choose the window to mirror in the "
                  "desktop's window chooser");
    const char* sessionToken = NextToken();
    // Both tokens may be the same text: one names the request, the other the session.
    Request("CreateSession",
            g_variant_new_parsed("({'handle_token': <%s>, 'session_handle_token': <%s>},)",
                                 sessionToken, sessionToken),
            CREATING);
}

} // namespace

void OfferWindowChooser()
{
    if (phase == UNAVAILABLE || !ConnectBus()) {
        Refuse();
        return;
    }
    if (phase != IDLE) {
        return;
    }
    phase = ASKING;
    g_dbus_connection_call(bus, PORTAL_NAME, PORTAL_PATH, "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", SCREEN_CAST, "AvailableSourceTypes"),
                           G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
                           OnSourceTypes, nullptr);
}

bool ChooserBusy()
{
    return phase != IDLE && phase != UNAVAILABLE && phase != CHOSEN;
}

bool StreamChosen()
{
    return phase == CHOSEN;
}

void PumpPortal()
{
    if (bus) {
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
    }
    if (phase == LINKING) {
        PumpLink();
    }
}

} // namespace peephole
