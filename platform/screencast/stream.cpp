// The chosen window's frames, from PipeWire (libpipewire) over the remote that the portal
// opened. The stream's loop runs on a thread of its own (pw_thread_loop), so that every event of
// the link is answered when it comes, not at the next pass; the pass that copies takes the newest
// frame under the loop's lock. Frames come in shared memory (memfd, or plain memory where the
// desktop has only that), 32-bit BGRx or BGRA, with the crop region that tells the window from
// the black around it. Only the newest frame is held; an older one goes back to the desktop at
// once. The desktop may change the frames' format at any time (KWin does on every resize of the
// window): the buffers of the old one go, and the frames of the new one come at its size. The
// registry tells when the window's node goes.
//
// A desktop sends a window's frame as soon as its side of a link streams (KWin within 2 to 3 ms,
// xdg-desktop-portal-wlr within 1 ms), and then only when the window changes: a window that
// stays still gets that one frame, and a frame lost there leaves the mirror black. libpipewire
// 1.2 and later keep it by construction on a synchronous link: a process callback asked for on
// the node's own loop (PW_STREAM_FLAG_RT_PROCESS, with node.loop.class "main", which is the
// thread's loop here) makes our node synchronous, and its link has one buffer slot that only a
// frame fills and only our read empties. A node left asynchronous, as libpipewire makes a
// consumer without that flag, links through two slots chosen by the parity of the driver's
// cycle, and a cycle without a frame flips the parity: a consumer woken late reads the empty
// one. Before 1.2 that flag would move the callback onto libpipewire's own data thread instead,
// so it is not asked for; and there (0.3.65) the node joins the graph one iteration of its loop
// after the start, a step that first clears the node's wake-up, and a frame that comes between
// the two is wiped. The thread makes that gap one iteration of a loop that does nothing else,
// against the 2 to 3 ms of KWin's first frame: narrow, not closed.
#include "platform/screencast/screencast.h"

#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace peephole {

namespace {

// How long a node may take to link and give its format: the desktop has it ready when Start
// answers, so only a node that cannot link takes longer (one that is not there fails at once).
constexpr std::int64_t LINK_TIMEOUT_MS = 5000;
// KWin 5.27 leaves a link paused once it has changed the format (on every resize of the window)
// and sends no frame over it again; a new link starts at the new format at once. A link that
// brings no frame this long after a change of format is so made anew, once per change: a
// producer that goes on sending frames (GNOME; xdg-desktop-portal-wlr, which cannot pause and
// resume a stream, so that a relink ends its process) is never relinked.
constexpr std::int64_t FORMAT_SILENCE_MS = 100;
// The largest frame side asked for, and so the largest taken.
constexpr std::uint32_t MAX_SIDE = 16384;

// What a frame's producer wrote in shared memory about it, read once when it came: the producer
// may write there at any time, and a check means nothing if the value is read again after it.
struct Shared {
    std::uint32_t offset, size;
    std::int32_t stride;
    std::int32_t cropX, cropY;
    std::uint32_t cropWidth, cropHeight; // 0 without a crop region
};

// Everything of one stream, made fresh for each: CloseStream assigns a new one. What the loop's
// thread and the main thread share is read and written under the loop's lock.
struct Stream {
    pw_thread_loop* thread;
    pw_loop* loop; // the thread's
    pw_context* context;
    pw_core* core;
    spa_hook coreListener;
    pw_registry* registry;
    spa_hook registryListener;
    int listedSeq; // the sync that follows the registry's first listing
    pw_stream* stream;
    spa_hook streamListener;
    spa_source* silence; // armed by a change of format, disarmed by a frame
    std::uint32_t nodeId;
    bool nodeListed;
    pw_buffer* held; // the newest frame, not yet released
    Shared heldShared;
    bool taken; // held is being copied by the main thread, which holds the lock meanwhile
    int frameWidth, frameHeight; // of the format, clamped
    bool ended;
    bool formatCame;
    bool linked;    // a format came over the link made by the last connect
    bool relinking; // the old link goes: no end of the stream
    std::int64_t linkDeadlineMs;
    bool failed;     // the stream broke, or could not be had
    char cause[160]; // why, for the notice while linking
};

Stream st;

std::int64_t NowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// One read of a field that another program may change at any time.
template <class T> T ReadOnce(const T& field)
{
    return *static_cast<const volatile T*>(&field);
}

void Fail(const char* text, const char* detail)
{
    if (!st.failed) {
        st.failed = true;
        std::snprintf(st.cause, sizeof st.cause, "%s%s%s", text, detail && *detail ? ": " : "",
                      detail ? detail : "");
    }
    st.ended = true;
}

// On the loop's thread: the held frame goes back to the desktop. Never while the main thread
// copies it: that holds the lock meanwhile.
void Requeue()
{
    if (st.held) {
        pw_stream_queue_buffer(st.stream, st.held);
        st.held = nullptr;
    }
}

// Ranges that any window fits: the desktop picks the size and the rate.
const spa_pod* FormatParam(spa_pod_builder* b)
{
    spa_pod_frame object, choice;
    spa_pod_builder_push_object(b, &object, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat);
    spa_pod_builder_prop(b, SPA_FORMAT_mediaType, 0);
    spa_pod_builder_id(b, SPA_MEDIA_TYPE_video);
    spa_pod_builder_prop(b, SPA_FORMAT_mediaSubtype, 0);
    spa_pod_builder_id(b, SPA_MEDIA_SUBTYPE_raw);
    // The X server's own 32-bit layout on a little-endian machine: no conversion per pixel.
    spa_pod_builder_prop(b, SPA_FORMAT_VIDEO_format, 0);
    spa_pod_builder_push_choice(b, &choice, SPA_CHOICE_Enum, 0);
    spa_pod_builder_id(b, SPA_VIDEO_FORMAT_BGRx);
    spa_pod_builder_id(b, SPA_VIDEO_FORMAT_BGRx);
    spa_pod_builder_id(b, SPA_VIDEO_FORMAT_BGRA);
    spa_pod_builder_pop(b, &choice);
    spa_pod_builder_prop(b, SPA_FORMAT_VIDEO_size, 0);
    spa_pod_builder_push_choice(b, &choice, SPA_CHOICE_Range, 0);
    spa_pod_builder_rectangle(b, 1920, 1080);
    spa_pod_builder_rectangle(b, 1, 1);
    spa_pod_builder_rectangle(b, MAX_SIDE, MAX_SIDE);
    spa_pod_builder_pop(b, &choice);
    spa_pod_builder_prop(b, SPA_FORMAT_VIDEO_framerate, 0);
    spa_pod_builder_push_choice(b, &choice, SPA_CHOICE_Range, 0);
    spa_pod_builder_fraction(b, 60, 1);
    spa_pod_builder_fraction(b, 0, 1);
    spa_pod_builder_fraction(b, 1000, 1);
    spa_pod_builder_pop(b, &choice);
    return static_cast<const spa_pod*>(spa_pod_builder_pop(b, &object));
}

// Memory that can be read as it is; DMA-BUF would need a GPU to read back.
const spa_pod* BuffersParam(spa_pod_builder* b)
{
    spa_pod_frame object, choice;
    spa_pod_builder_push_object(b, &object, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers);
    spa_pod_builder_prop(b, SPA_PARAM_BUFFERS_dataType, 0);
    spa_pod_builder_push_choice(b, &choice, SPA_CHOICE_Flags, 0);
    spa_pod_builder_int(b, (1 << SPA_DATA_MemFd) | (1 << SPA_DATA_MemPtr));
    spa_pod_builder_pop(b, &choice);
    return static_cast<const spa_pod*>(spa_pod_builder_pop(b, &object));
}

const spa_pod* CropParam(spa_pod_builder* b)
{
    spa_pod_frame object;
    spa_pod_builder_push_object(b, &object, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta);
    spa_pod_builder_prop(b, SPA_PARAM_META_type, 0);
    spa_pod_builder_id(b, SPA_META_VideoCrop);
    spa_pod_builder_prop(b, SPA_PARAM_META_size, 0);
    spa_pod_builder_int(b, static_cast<int32_t>(sizeof(spa_meta_region)));
    return static_cast<const spa_pod*>(spa_pod_builder_pop(b, &object));
}

// The connection itself failed: a remote that is no PipeWire, or one that went away.
void OnCoreError(void*, uint32_t id, int, int res, const char* message)
{
    if (id == PW_ID_CORE && res == -EPIPE) {
        Fail("the portal's PipeWire remote closed the connection", nullptr);
    } else if (id == PW_ID_CORE) {
        Fail("PipeWire refused the connection", message);
    }
}

void OnCoreDone(void*, uint32_t id, int seq)
{
    if (id == PW_ID_CORE && seq == st.listedSeq && !st.nodeListed && !st.formatCame) {
        char node[48];
        std::snprintf(node, sizeof node, "PipeWire has no node %u", st.nodeId);
        Fail(node, nullptr);
    }
}

void OnGlobal(void*, uint32_t id, uint32_t, const char* type, uint32_t, const spa_dict*)
{
    if (id == st.nodeId && spa_streq(type, PW_TYPE_INTERFACE_Node)) {
        st.nodeListed = true;
    }
}

// The window's node went: the window closed, or its desktop stopped sharing it. Our stream only
// pauses then, as it also does while the format changes, until the session manager disconnects
// it (if it does): the registry tells at once.
void OnGlobalRemove(void*, uint32_t id)
{
    if (id == st.nodeId) {
        Fail("the window's PipeWire node went away", nullptr);
    }
}

void ArmSilence(bool armed)
{
    timespec value = {};
    if (armed) {
        value.tv_nsec = FORMAT_SILENCE_MS * 1000000;
    }
    pw_loop_update_timer(st.loop, st.silence, &value, nullptr, false);
}

void OnParamChanged(void*, uint32_t id, const spa_pod* param)
{
    if (id != SPA_PARAM_Format) {
        return;
    }
    // The held frame is of the old format; its buffer goes back while it still is one.
    Requeue();
    spa_video_info_raw info = {};
    if (!param || spa_format_video_raw_parse(param, &info) < 0) {
        return;
    }
    st.frameWidth = static_cast<int>(std::min(info.size.width, MAX_SIDE));
    st.frameHeight = static_cast<int>(std::min(info.size.height, MAX_SIDE));
    st.formatCame = true;
    // A change over a link that had its format: the link may stay paused now.
    ArmSilence(st.linked);
    st.linked = true;
    uint8_t storage[512];
    spa_pod_builder b = {};
    spa_pod_builder_init(&b, storage, sizeof storage);
    const spa_pod* params[] = {BuffersParam(&b), CropParam(&b)};
    pw_stream_update_params(st.stream, params, 2);
}

// The buffers go with a new format, or when the stream ends; a frame held in one is gone.
void OnRemoveBuffer(void*, pw_buffer* buffer)
{
    if (buffer == st.held) {
        st.held = nullptr;
    }
}

void OnStateChanged(void*, pw_stream_state, pw_stream_state state, const char* error)
{
    if (state == PW_STREAM_STATE_STREAMING) {
        HoldLoopAtStart();
    } else if (state == PW_STREAM_STATE_ERROR) {
        Fail("the PipeWire stream failed", error);
    } else if (state == PW_STREAM_STATE_UNCONNECTED && !st.relinking) {
        Fail("the PipeWire stream was disconnected", nullptr);
    }
}

// A frame's description, from the producer's shared memory; false for a buffer without pixels
// (a cursor or metadata update), which is no frame.
bool ReadShared(const spa_buffer* buffer, Shared* s)
{
    const spa_data* d = buffer->n_datas > 0 ? &buffer->datas[0] : nullptr;
    if (!d || !d->data || !d->chunk || d->maxsize == 0) {
        return false;
    }
    const spa_chunk& chunk = *d->chunk;
    s->offset = ReadOnce(chunk.offset);
    s->size = ReadOnce(chunk.size);
    s->stride = ReadOnce(chunk.stride);
    // Marked empty (no new picture) or corrupted (the producer could not fill it): no frame.
    auto flags = static_cast<std::uint32_t>(ReadOnce(chunk.flags));
    if (s->size == 0 || (flags & (SPA_CHUNK_FLAG_EMPTY | SPA_CHUNK_FLAG_CORRUPTED))) {
        return false;
    }
    s->cropX = s->cropY = 0;
    s->cropWidth = s->cropHeight = 0;
    const auto* meta = static_cast<const spa_meta_region*>(
        spa_buffer_find_meta_data(buffer, SPA_META_VideoCrop, sizeof(spa_meta_region)));
    if (meta) {
        s->cropX = ReadOnce(meta->region.position.x);
        s->cropY = ReadOnce(meta->region.position.y);
        s->cropWidth = ReadOnce(meta->region.size.width);
        s->cropHeight = ReadOnce(meta->region.size.height);
    }
    return true;
}

void OnProcess(void*)
{
    while (pw_buffer* b = pw_stream_dequeue_buffer(st.stream)) {
        Shared s = {};
        if (!ReadShared(b->buffer, &s)) {
            pw_stream_queue_buffer(st.stream, b);
            continue;
        }
        Requeue();
        st.held = b;
        st.heldShared = s;
        ArmSilence(false);
    }
}

// Before 1.2, libpipewire runs a stream's realtime process callback on a data thread of its own.
bool SynchronousLink()
{
    unsigned int major = 0, minor = 0;
    std::sscanf(pw_get_library_version(), "%u.%u", &major, &minor);
    return major > 1 || (major == 1 && minor >= 2);
}

bool Connect()
{
    uint8_t storage[512];
    spa_pod_builder b = {};
    spa_pod_builder_init(&b, storage, sizeof storage);
    const spa_pod* params[] = {FormatParam(&b)};
    // Never linked to another node once this one goes: the mirror shows this window or nothing.
    auto flags = static_cast<pw_stream_flags>(
        PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_DONT_RECONNECT | PW_STREAM_FLAG_MAP_BUFFERS |
        (SynchronousLink() ? PW_STREAM_FLAG_RT_PROCESS : 0));
    return pw_stream_connect(st.stream, PW_DIRECTION_INPUT, st.nodeId, flags, params, 1) == 0;
}

// The old link goes, and with it our stream's buffers; the new one negotiates afresh. From the
// timer: the stream may not be disconnected from inside its own callbacks.
void OnSilence(void*, uint64_t)
{
    if (st.ended) {
        return;
    }
    st.linked = false;
    st.relinking = true;
    pw_stream_disconnect(st.stream);
    st.relinking = false;
    if (!Connect()) {
        Fail("the PipeWire stream could not link again", nullptr);
    }
}

pw_core_events CoreEvents()
{
    pw_core_events events = {};
    events.version = PW_VERSION_CORE_EVENTS;
    events.done = OnCoreDone;
    events.error = OnCoreError;
    return events;
}

pw_registry_events RegistryEvents()
{
    pw_registry_events events = {};
    events.version = PW_VERSION_REGISTRY_EVENTS;
    events.global = OnGlobal;
    events.global_remove = OnGlobalRemove;
    return events;
}

pw_stream_events StreamEvents()
{
    pw_stream_events events = {};
    events.version = PW_VERSION_STREAM_EVENTS;
    events.state_changed = OnStateChanged;
    events.param_changed = OnParamChanged;
    events.remove_buffer = OnRemoveBuffer;
    events.process = OnProcess;
    return events;
}

const pw_core_events CORE_EVENTS = CoreEvents();
const pw_registry_events REGISTRY_EVENTS = RegistryEvents();
const pw_stream_events STREAM_EVENTS = StreamEvents();

// The thread inherits the signal mask of the one that starts it. With every signal blocked on
// it, the handlers that put the terminal back (platform/x11/console.cpp) run only on the main
// thread, never in the middle of what that one does, whichever signals they come to handle.
bool StartThread()
{
    sigset_t block, old;
    sigfillset(&block);
    pthread_sigmask(SIG_BLOCK, &block, &old);
    int started = pw_thread_loop_start(st.thread);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return started == 0;
}

} // namespace

// Everything is made before the thread starts, so nothing here needs the lock.
bool OpenStream(int fd, std::uint32_t node)
{
    st.nodeId = node;
    pw_init(nullptr, nullptr);
    st.thread = pw_thread_loop_new("peephole-stream", nullptr);
    if (!st.thread) {
        return false;
    }
    st.loop = pw_thread_loop_get_loop(st.thread);
    st.silence = pw_loop_add_timer(st.loop, OnSilence, nullptr);
    st.context = pw_context_new(st.loop, nullptr, 0);
    st.core = st.context ? pw_context_connect_fd(st.context, fd, nullptr, 0) : nullptr;
    if (!st.silence || !st.core) {
        return false;
    }
    // The core and the registry are proxies: these are what their listener macros call, without
    // the C casts that the macros bring.
    auto* coreProxy = reinterpret_cast<pw_proxy*>(st.core);
    pw_proxy_add_object_listener(coreProxy, &st.coreListener, &CORE_EVENTS, nullptr);
    st.registry = pw_core_get_registry(st.core, PW_VERSION_REGISTRY, 0);
    if (!st.registry) {
        return false;
    }
    pw_proxy_add_object_listener(reinterpret_cast<pw_proxy*>(st.registry), &st.registryListener,
                                 &REGISTRY_EVENTS, nullptr);
    // Done comes after every global that the registry lists at first.
    st.listedSeq = pw_proxy_sync(coreProxy, 0);
    // The node's loop class puts its process callback on the thread's loop, where the
    // synchronous link has it.
    st.stream = pw_stream_new(st.core, "Peephole",
                              pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY,
                                                "Capture", PW_KEY_MEDIA_ROLE, "Screen",
                                                "node.loop.class", "main", nullptr));
    if (!st.stream) {
        return false;
    }
    pw_stream_add_listener(st.stream, &st.streamListener, &STREAM_EVENTS, nullptr);
    st.linkDeadlineMs = NowMs() + LINK_TIMEOUT_MS;
    return Connect() && StartThread();
}

StreamLink PumpStreamLink(const char** why)
{
    pw_thread_loop_lock(st.thread);
    StreamLink link = STREAM_LINKING;
    if (st.ended) {
        *why = st.failed ? st.cause : "the PipeWire stream ended";
        link = STREAM_FAILED;
    } else if (st.formatCame) {
        link = STREAM_LINKED;
    } else if (NowMs() > st.linkDeadlineMs) {
        std::snprintf(st.cause, sizeof st.cause,
                      "PipeWire node %u did not start streaming within %lld s", st.nodeId,
                      static_cast<long long>(LINK_TIMEOUT_MS / 1000));
        *why = st.cause;
        link = STREAM_FAILED;
    }
    pw_thread_loop_unlock(st.thread);
    return link;
}

void CloseStream()
{
    // The thread first: then nothing but this one runs the loop.
    if (st.thread) {
        pw_thread_loop_stop(st.thread);
    }
    if (st.stream) {
        pw_stream_destroy(st.stream);
    }
    if (st.registry) {
        pw_proxy_destroy(reinterpret_cast<pw_proxy*>(st.registry));
    }
    if (st.core) {
        pw_core_disconnect(st.core);
    }
    if (st.context) {
        pw_context_destroy(st.context);
    }
    if (st.silence) {
        pw_loop_destroy_source(st.loop, st.silence);
    }
    if (st.thread) {
        pw_thread_loop_destroy(st.thread);
    }
    st = Stream{};
}

void EndStream()
{
    if (!st.thread) {
        return;
    }
    pw_thread_loop_lock(st.thread);
    st.ended = true;
    pw_thread_loop_unlock(st.thread);
}

bool StreamEnded()
{
    if (!st.thread) {
        return true;
    }
    pw_thread_loop_lock(st.thread);
    bool ended = st.ended;
    pw_thread_loop_unlock(st.thread);
    return ended;
}

bool TakeFrame(Frame* frame)
{
    pw_thread_loop_lock(st.thread);
    if (st.ended || !st.held || st.frameWidth <= 0 || st.frameHeight <= 0) {
        pw_thread_loop_unlock(st.thread);
        return false;
    }
    const spa_data& d = st.held->buffer->datas[0];
    const Shared& s = st.heldShared;
    // The memory is another program's to fill: never read past what it says it holds.
    std::uint32_t offset = s.offset % d.maxsize;
    std::uint32_t size = std::min(s.size, d.maxsize - offset);
    std::uint32_t stride = s.stride > 0 ? static_cast<std::uint32_t>(s.stride)
                                        : static_cast<std::uint32_t>(st.frameWidth) * 4;
    frame->pixels = static_cast<const std::uint8_t*>(d.data) + offset;
    frame->stride = static_cast<int>(stride);
    frame->width =
        static_cast<int>(std::min(static_cast<std::uint32_t>(st.frameWidth), stride / 4));
    frame->height =
        static_cast<int>(std::min(static_cast<std::uint32_t>(st.frameHeight), size / stride));
    if (frame->width == 0 || frame->height == 0) {
        Requeue();
        pw_thread_loop_unlock(st.thread);
        return false;
    }
    Area crop = {0, 0, frame->width, frame->height};
    if (s.cropWidth > 0 && s.cropHeight > 0) {
        crop.x = std::clamp(s.cropX, 0, frame->width);
        crop.y = std::clamp(s.cropY, 0, frame->height);
        crop.width = static_cast<int>(
            std::min(s.cropWidth, static_cast<std::uint32_t>(frame->width - crop.x)));
        crop.height = static_cast<int>(
            std::min(s.cropHeight, static_cast<std::uint32_t>(frame->height - crop.y)));
        if (crop.width == 0 || crop.height == 0) {
            crop = {0, 0, frame->width, frame->height};
        }
    }
    Area visible = VisiblePart(*frame, crop);
    frame->visibleX = visible.x;
    frame->visibleY = visible.y;
    frame->visibleWidth = visible.width;
    frame->visibleHeight = visible.height;
    // Locked until ReleaseFrame: the loop can neither requeue nor unmap the buffer meanwhile.
    st.taken = true;
    return true;
}

void ReleaseFrame()
{
    if (!st.thread) {
        return;
    }
    if (!st.taken) {
        pw_thread_loop_lock(st.thread);
    }
    st.taken = false;
    Requeue();
    pw_thread_loop_unlock(st.thread);
}

} // namespace peephole
