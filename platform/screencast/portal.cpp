// The desktop's window chooser: a ScreenCast session of the desktop portal over the session bus
// (GDBus), from the space that asks for it to the PipeWire remote of the chosen window. Each
// request answers by a Response signal on an object named from our token, so the signal is
// subscribed before the call. Replies and signals are taken from PumpPortal in each pass, never
// waited for. Nothing is remembered between runs: no persistence is asked for, no token kept.
// The portal is another program: every answer is checked for its type before it is read, and a
// portal that goes away, a bus that closes or a call that is not answered ends the chooser as a
// failure, closing whatever it had opened. So does a bus that does not answer: even the
// connection is made asynchronously, and a bus that accepts it and then says nothing (stopped,
// or a stale address of an earlier session) is named as such and let go.
#include "platform/platform.h"
#include "platform/screencast/screencast.h"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>

#include <pthread.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

namespace peephole {

namespace {

constexpr const char* PORTAL_NAME = "org.freedesktop.portal.Desktop";
constexpr const char* PORTAL_PATH = "/org/freedesktop/portal/desktop";
constexpr const char* SCREEN_CAST = "org.freedesktop.portal.ScreenCast";
constexpr guint32 SOURCE_MONITOR = 1;
constexpr guint32 SOURCE_WINDOW = 2;
constexpr guint32 SOURCE_VIRTUAL = 4;
constexpr guint32 PERSIST_NONE = 0;
constexpr guint32 RESPONSE_CANCELLED = 1;
// How long a call that needs no user may take, its Response included. The chooser itself has no
// limit: the user may take their time.
constexpr gint64 ANSWER_TIMEOUT_US = 5000000;
// Causes that more than one path finds (a call's error or a signal, whichever comes first).
constexpr const char* PORTAL_GONE = "the portal went away";
constexpr const char* BUS_CLOSED = "the connection to the session bus closed";
constexpr const char* MALFORMED = "the portal's answer is malformed";
constexpr const char* BUS_SILENT = "the session bus did not answer";
constexpr const char* PORTAL_SILENT = "the portal did not answer";

enum Phase {
    IDLE,        // no chooser; the next space off X11 windows opens one
    CONNECTING,  // to the session bus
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
char* sessionPath; // the session's object, from CreateSession on
guint32 node;      // the chosen window's PipeWire node, from Start
guint responseWatch;
guint closedWatch;
guint ownerWatch;    // the portal's name, for as long as the connection lasts
GCancellable* calls; // this chooser's calls; a call of an earlier one finds its own cancelled
gint64 deadlineUs;   // when the call that needs no user has taken too long; 0 while none is out
// The bus itself has answered since that call went out: past the deadline, the portal is silent,
// not the bus.
bool busAnswered;
char* requestPath; // the request whose Response is awaited, while responseWatch is on
unsigned int requests;
char token[32];
char causeText[512];

// The calls of this chooser are let go: whatever they bring from now on is dropped.
void EndCalls()
{
    if (calls) {
        g_cancellable_cancel(calls);
        g_object_unref(calls);
        calls = nullptr;
    }
    deadlineUs = 0;
}

void Refuse()
{
    EndCalls();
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
        // Never starts a portal only to close what it does not have.
        g_dbus_connection_call(bus, PORTAL_NAME, sessionPath, "org.freedesktop.portal.Session",
                               "Close", nullptr, nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, -1,
                               nullptr, nullptr, nullptr);
        g_free(sessionPath);
        sessionPath = nullptr;
    }
}

// The request that is out, so that the desktop takes its dialog down too.
void CloseRequest()
{
    if (responseWatch && requestPath) {
        g_dbus_connection_call(bus, PORTAL_NAME, requestPath, "org.freedesktop.portal.Request",
                               "Close", nullptr, nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, -1,
                               nullptr, nullptr, nullptr);
    }
    Unwatch(&responseWatch);
}

// The chooser is gone without a stream: picking goes on, and the next space may open it again.
void EndChooser()
{
    if (phase == LINKING) {
        CloseStream();
    }
    EndCalls();
    if (bus) {
        CloseRequest();
        CloseSession();
    }
    phase = IDLE;
}

void GiveUp(const char* text)
{
    EndChooser();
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

// A call's error that says the portal or the bus went away while the call was out, as the
// owner's watch or the closed connection say too: the same cause, whichever comes first.
const char* Gone(const GError* error)
{
    if (g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY)) {
        return PORTAL_GONE;
    }
    if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CLOSED)) {
        return BUS_CLOSED;
    }
    return nullptr;
}

void CallFailed(const char* what, const GError* error)
{
    const char* gone = Gone(error);
    Failed(gone ? gone : what, gone ? nullptr : error);
}

// Whether a call's answer belongs to the chooser that is open: one given up has its calls
// cancelled, and what they bring is dropped.
bool Current(gpointer chooserCalls)
{
    return !g_cancellable_is_cancelled(static_cast<GCancellable*>(chooserCalls));
}

void Call(const char* interface, const char* method, GVariant* parameters, const char* replyType,
          GAsyncReadyCallback done)
{
    // No timeout of GDBus's own: the deadline in PumpPortal is the one, and the chooser has none.
    g_dbus_connection_call(bus, PORTAL_NAME, PORTAL_PATH, interface, method, parameters,
                           G_VARIANT_TYPE(replyType), G_DBUS_CALL_FLAGS_NONE, G_MAXINT, calls, done,
                           calls);
}

void OnBusAnswer(GObject* source, GAsyncResult* result, gpointer chooserCalls)
{
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    // An error that the bus sent is an answer too; one of GDBus's own (cancelled, closed) not.
    if ((reply || g_dbus_error_is_remote_error(error)) && Current(chooserCalls)) {
        busAnswered = true;
    }
    if (reply) {
        g_variant_unref(reply);
    }
    if (error) {
        g_error_free(error);
    }
}

// A call that needs no user has just gone out. The bus daemon answers its own calls in the order
// they came, so an answer to this one says that it has passed the call on.
void StartDeadline()
{
    deadlineUs = g_get_monotonic_time() + ANSWER_TIMEOUT_US;
    busAnswered = false;
    g_dbus_connection_call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                           "org.freedesktop.DBus.Peer", "Ping", nullptr, nullptr,
                           G_DBUS_CALL_FLAGS_NONE, G_MAXINT, calls, OnBusAnswer, calls);
}

void OnOwnerChanged(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                    GVariant* parameters, gpointer)
{
    const char* oldOwner = "";
    if (g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sss)"))) {
        g_variant_get(parameters, "(&s&s&s)", nullptr, &oldOwner, nullptr);
    }
    // The portal that the chooser talks to has gone, whoever took the name after it. While
    // streaming, the stream's own end decides.
    if (*oldOwner && ChooserBusy()) {
        Failed(PORTAL_GONE, nullptr);
    }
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

// The connection is there: the portal's name is watched before the first call, so that a
// portal that goes away during it is seen.
void WatchPortal()
{
    ownerWatch = g_dbus_connection_signal_subscribe(
        bus, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
        "/org/freedesktop/DBus", PORTAL_NAME, G_DBUS_SIGNAL_FLAGS_NONE, OnOwnerChanged, nullptr,
        nullptr);
}

// The bus closed: what is left of it goes, and the next space connects again.
void DropBus()
{
    Unwatch(&ownerWatch);
    Unwatch(&responseWatch);
    Unwatch(&closedWatch);
    g_object_unref(bus);
    bus = nullptr;
}

// The bus has not answered within the deadline: the chooser ends, and the connection goes with
// it (closing needs nothing of the bus), so that the next space connects anew.
void BusSilent()
{
    Failed(BUS_SILENT, nullptr);
    if (bus) {
        g_dbus_connection_close(bus, nullptr, nullptr, nullptr);
        DropBus();
    }
}

void OnResponse(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                GVariant* parameters, gpointer);

void OnRequestSent(GObject* source, GAsyncResult* result, gpointer chooserCalls)
{
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (reply) {
        g_variant_unref(reply);
    } else if (Current(chooserCalls)) {
        CallFailed("the portal refused the request", error);
    }
    if (error) {
        g_error_free(error);
    }
}

// The object of a request or a session that our token names: the caller's unique name without
// its colon, dots as underscores.
char* PortalObject(const char* kind, const char* name)
{
    char* sender = g_strdup(g_dbus_connection_get_unique_name(bus) + 1);
    g_strdelimit(sender, ".", '_');
    char* path = g_strconcat(PORTAL_PATH, "/", kind, "/", sender, "/", name, nullptr);
    g_free(sender);
    return path;
}

// A fresh handle_token, and the Response of the request it names watched before it is sent.
const char* NextToken()
{
    std::snprintf(token, sizeof token, "peephole%u", ++requests);
    g_free(requestPath);
    requestPath = PortalObject("request", token);
    Unwatch(&responseWatch);
    responseWatch = g_dbus_connection_signal_subscribe(
        bus, PORTAL_NAME, "org.freedesktop.portal.Request", "Response", requestPath, nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE, OnResponse, nullptr, nullptr);
    return token;
}

void Request(const char* method, GVariant* parameters, Phase next)
{
    phase = next;
    deadlineUs = 0;
    Call(SCREEN_CAST, method, parameters, "(o)", OnRequestSent);
    if (next != STARTING) {
        StartDeadline();
    }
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

void OnRemote(GObject* source, GAsyncResult* result, gpointer chooserCalls)
{
    GError* error = nullptr;
    GUnixFDList* fds = nullptr;
    GVariant* reply = g_dbus_connection_call_with_unix_fd_list_finish(G_DBUS_CONNECTION(source),
                                                                      &fds, result, &error);
    if (!Current(chooserCalls)) {
        // Dropped with the reply: the fds are the list's, closed with it.
    } else if (!reply) {
        CallFailed("no PipeWire remote", error);
    } else {
        gint32 index = -1;
        g_variant_get(reply, "(h)", &index);
        // A duplicate, which the stream takes over.
        int fd = fds && index >= 0 && index < g_unix_fd_list_get_length(fds)
                     ? g_unix_fd_list_get(fds, index, nullptr)
                     : -1;
        if (fd < 0) {
            Failed("no PipeWire remote", nullptr);
        } else if (!OpenStream(fd, node)) {
            CloseStream();
            Failed("cannot connect to PipeWire", nullptr);
        } else {
            // The stream's own deadline from here.
            deadlineUs = 0;
            phase = LINKING;
        }
    }
    if (reply) {
        g_variant_unref(reply);
    }
    if (fds) {
        g_object_unref(fds);
    }
    if (error) {
        g_error_free(error);
    }
}

// True in the pass that the stream linked: the window is chosen.
bool PumpLink()
{
    const char* cause = nullptr;
    switch (PumpStreamLink(&cause)) {
    case STREAM_LINKED:
        phase = CHOSEN;
        return true;
    case STREAM_FAILED:
        Failed(cause, nullptr);
        break;
    case STREAM_LINKING:
        break;
    }
    return false;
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
        // The portal's own word, should it name the session otherwise.
        g_free(sessionPath);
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
        GVariant* properties = nullptr;
        g_variant_get_child(streams, 0, "(u@a{sv})", &node, &properties);
        g_variant_unref(streams);
        // Some desktops share a whole monitor for a request of windows alone (wlroots' portal
        // without a chooser). A portal older than the property says nothing: windows were asked.
        guint32 type = SOURCE_WINDOW;
        bool typed = g_variant_lookup(properties, "source_type", "u", &type);
        g_variant_unref(properties);
        if (typed && type != SOURCE_WINDOW) {
            char what[40];
            std::snprintf(what, sizeof what, "a source of type %u", type);
            char text[160];
            std::snprintf(text, sizeof text,
                          "the desktop shared %s, not a window; point at a window and press "
                          "space to try again",
                          type == SOURCE_MONITOR   ? "a whole monitor"
                          : type == SOURCE_VIRTUAL ? "a virtual monitor"
                                                   : what);
            GiveUp(text);
            return;
        }
        phase = OPENING;
        g_dbus_connection_call_with_unix_fd_list(
            bus, PORTAL_NAME, PORTAL_PATH, SCREEN_CAST, "OpenPipeWireRemote",
            g_variant_new_parsed("(%o, @a{sv} {})", sessionPath), G_VARIANT_TYPE("(h)"),
            G_DBUS_CALL_FLAGS_NONE, G_MAXINT, nullptr, calls, OnRemote, calls);
        StartDeadline();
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
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ua{sv})"))) {
        Failed(MALFORMED, nullptr);
        return;
    }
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

void OnSourceTypes(GObject* source, GAsyncResult* result, gpointer chooserCalls)
{
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    GVariant* value = nullptr;
    if (reply) {
        g_variant_get(reply, "(v)", &value);
        g_variant_unref(reply);
    }
    if (!Current(chooserCalls)) {
        // A chooser given up already.
    } else if (const char* gone = Gone(error)) {
        // A portal that was there and went, or the bus: no answer of the desktop's.
        Failed(gone, nullptr);
    } else if (value && !g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32)) {
        Failed(MALFORMED, nullptr);
    } else if (!value || !(g_variant_get_uint32(value) & SOURCE_WINDOW)) {
        // No portal on the bus, or one that shares whole screens only (wlroots desktops).
        Refuse();
    } else {
        DesktopNotice("no X11 window is under the pointer: choose the window to mirror in the "
                      "desktop's window chooser");
        const char* sessionToken = NextToken();
        // The session's object is named from its token, so it can be closed even where
        // CreateSession is given up before its Response.
        sessionPath = PortalObject("session", sessionToken);
        // Both tokens may be the same text: one names the request, the other the session.
        Request("CreateSession",
                g_variant_new_parsed("({'handle_token': <%s>, 'session_handle_token': <%s>},)",
                                     sessionToken, sessionToken),
                CREATING);
    }
    if (value) {
        g_variant_unref(value);
    }
    if (error) {
        g_error_free(error);
    }
}

void AskSourceTypes()
{
    phase = ASKING;
    Call("org.freedesktop.DBus.Properties", "Get",
         g_variant_new("(ss)", SCREEN_CAST, "AvailableSourceTypes"), "(v)", OnSourceTypes);
    StartDeadline();
}

void OnConnected(GObject*, GAsyncResult* result, gpointer chooserCalls)
{
    GError* error = nullptr;
    GDBusConnection* connection = g_dbus_connection_new_for_address_finish(result, &error);
    if (!Current(chooserCalls)) {
        // Given up already: the bus did not answer in time.
        if (connection) {
            g_dbus_connection_close(connection, nullptr, nullptr, nullptr);
            g_object_unref(connection);
        }
    } else if (!connection) {
        Refuse();
    } else {
        bus = connection;
        WatchPortal();
        AskSourceTypes();
    }
    if (error) {
        g_error_free(error);
    }
}

// At the first space off X11 windows, and again after the bus closed or fell silent: a local
// connect and the bus's greeting, under the deadline of the calls. Closing does not end the
// program (GDBus's exit-on-close is off).
void ConnectBus(const char* address)
{
    phase = CONNECTING;
    deadlineUs = g_get_monotonic_time() + ANSWER_TIMEOUT_US;
    // GDBus's threads are made from here on and take this thread's signal mask with them: with
    // every signal blocked on them, the handlers run only on this thread, never on one of
    // theirs in the middle of what this one does.
    sigset_t all;
    sigset_t old;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &old);
    g_dbus_connection_new_for_address(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, calls, OnConnected, calls);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

} // namespace

void OfferWindowChooser()
{
    if (phase == UNAVAILABLE) {
        Refuse();
        return;
    }
    if (phase != IDLE) {
        return;
    }
    char* address = bus ? nullptr : SessionBusAddress();
    if (!bus && !address) {
        Refuse();
        return;
    }
    calls = g_cancellable_new();
    if (bus) {
        AskSourceTypes();
    } else {
        ConnectBus(address);
        g_free(address);
    }
}

void CloseWindowChooser()
{
    if (ChooserBusy()) {
        EndChooser();
    }
}

bool ChooserBusy()
{
    return phase != IDLE && phase != UNAVAILABLE && phase != CHOSEN;
}

bool StreamChosen()
{
    return phase == CHOSEN;
}

bool PumpPortal()
{
    if (!bus && phase != CONNECTING) {
        return false;
    }
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    // While streaming the stream's own end decides; otherwise the closed bus is let go.
    if (bus && g_dbus_connection_is_closed(bus) && phase != CHOSEN) {
        if (ChooserBusy()) {
            Failed(BUS_CLOSED, nullptr);
        }
        DropBus();
        return false;
    }
    if (deadlineUs && g_get_monotonic_time() > deadlineUs) {
        if (phase == CONNECTING || !busAnswered) {
            BusSilent();
        } else {
            Failed(PORTAL_SILENT, nullptr);
        }
    }
    return phase == LINKING && PumpLink();
}

} // namespace peephole
