// The chosen window's frames, from PipeWire (libpipewire) over the remote that the portal
// opened. Its loop is iterated without waiting from the pass that copies; frames come in
// shared memory (memfd, or plain memory where the desktop has only that), 32-bit BGRx or BGRA,
// with the crop region that tells the window from the black around it. Only the newest frame is
// held; an older one goes back to the desktop at once. The desktop may change the frames' format
// at any time (KWin does on every resize of the window): the buffers of the old one go, and the
// frames of the new one come at its size. The registry tells when the window's node goes.
#include "platform/screencast/screencast.h"

#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>

namespace peephole {

namespace {

// How long a node may take to link and give its format: the desktop has it ready when Start
// answers, so only a node that cannot link takes longer (one that is not there fails at once).
constexpr long LINK_TIMEOUT_MS = 5000;
// The desktop sends a frame as soon as a link streams (KWin within a few milliseconds), and then
// only when the window changes. That first frame is lost when it comes before this thread has
// handled the command to start: libpipewire then marks the link's buffer slot as waiting for
// data, over the frame in it. A link without a frame this long after it started streaming is
// made anew, which brings the first frame again; at most this many times in a row.
constexpr long FIRST_FRAME_MS = 500;
constexpr int MAX_SILENT_LINKS = 3;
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

pw_loop* loop;
pw_context* context;
pw_core* core;
spa_hook coreListener;
pw_core_events coreEvents;
pw_registry* registry;
spa_hook registryListener;
pw_registry_events registryEvents;
int listedSeq; // the sync that follows the registry's first listing
pw_stream* stream;
spa_hook streamListener;
pw_stream_events streamEvents;
std::uint32_t nodeId;
bool nodeListed;
pw_buffer* held; // the newest frame, not yet released
Shared heldShared;
int frameWidth, frameHeight; // of the format, clamped
bool ended;
bool formatCame;
bool linked;    // a format came over the link made by the last connect
bool relink;    // the producer changed the format: the next pass links anew
bool relinking; // the old link goes: no end of the stream
bool entered;   // the loop is this thread's
bool awaiting;  // the link streams, and no frame came over it yet
long streamingSinceMs;
int silentLinks; // links made anew in a row for want of a first frame
long linkDeadlineMs;
bool failed;     // the stream broke, or could not be had
char cause[160]; // why, for the notice while linking

long NowMs()
{
    timespec now = {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

// One read of a field that another program may change at any time.
template <class T> T ReadOnce(const T& field)
{
    return *static_cast<const volatile T*>(&field);
}

void Fail(const char* text, const char* detail)
{
    if (!failed) {
        failed = true;
        std::snprintf(cause, sizeof cause, "%s%s%s", text, detail && *detail ? ": " : "",
                      detail ? detail : "");
    }
    ended = true;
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
    if (id == PW_ID_CORE && seq == listedSeq && !nodeListed && !formatCame) {
        char node[48];
        std::snprintf(node, sizeof node, "PipeWire has no node %u", nodeId);
        Fail(node, nullptr);
    }
}

void OnGlobal(void*, uint32_t id, uint32_t, const char* type, uint32_t, const spa_dict*)
{
    if (id == nodeId && spa_streq(type, PW_TYPE_INTERFACE_Node)) {
        nodeListed = true;
    }
}

// The window's node went: the window closed, or its desktop stopped sharing it. Our stream only
// pauses then, as it also does while the format changes, until the session manager disconnects
// it (if it does): the registry tells at once.
void OnGlobalRemove(void*, uint32_t id)
{
    if (id == nodeId) {
        Fail("the window's PipeWire node went away", nullptr);
    }
}

void OnParamChanged(void*, uint32_t id, const spa_pod* param)
{
    if (id != SPA_PARAM_Format) {
        return;
    }
    // The held frame is of the old format; its buffer goes back while it still is one.
    ReleaseFrame();
    spa_video_info_raw info = {};
    if (!param || spa_format_video_raw_parse(param, &info) < 0) {
        return;
    }
    frameWidth = static_cast<int>(std::min(info.size.width, MAX_SIDE));
    frameHeight = static_cast<int>(std::min(info.size.height, MAX_SIDE));
    formatCame = true;
    relink = linked;
    linked = true;
    uint8_t storage[512];
    spa_pod_builder b = {};
    spa_pod_builder_init(&b, storage, sizeof storage);
    const spa_pod* params[] = {BuffersParam(&b), CropParam(&b)};
    pw_stream_update_params(stream, params, 2);
}

// The buffers go with a new format, or when the stream ends; a frame held in one is gone.
void OnRemoveBuffer(void*, pw_buffer* buffer)
{
    if (buffer == held) {
        held = nullptr;
    }
}

void OnStateChanged(void*, pw_stream_state, pw_stream_state state, const char* error)
{
    awaiting = state == PW_STREAM_STATE_STREAMING;
    if (awaiting) {
        streamingSinceMs = NowMs();
    }
    if (state == PW_STREAM_STATE_ERROR) {
        Fail("the PipeWire stream failed", error);
    } else if (state == PW_STREAM_STATE_UNCONNECTED && !relinking) {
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
    while (pw_buffer* b = pw_stream_dequeue_buffer(stream)) {
        Shared s = {};
        if (!ReadShared(b->buffer, &s)) {
            pw_stream_queue_buffer(stream, b);
            continue;
        }
        ReleaseFrame();
        held = b;
        heldShared = s;
        awaiting = false;
        silentLinks = 0;
    }
}

bool Connect()
{
    uint8_t storage[512];
    spa_pod_builder b = {};
    spa_pod_builder_init(&b, storage, sizeof storage);
    const spa_pod* params[] = {FormatParam(&b)};
    // Never linked to another node once this one goes: the mirror shows this window or nothing.
    return pw_stream_connect(stream, PW_DIRECTION_INPUT, nodeId,
                             static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT |
                                                          PW_STREAM_FLAG_DONT_RECONNECT |
                                                          PW_STREAM_FLAG_MAP_BUFFERS),
                             params, 1) == 0;
}

// The old link goes, and with it our stream's buffers; the new one negotiates afresh. Not from
// the stream's callbacks: the stream may not be disconnected from inside them.
void LinkAgain()
{
    relink = false;
    linked = false;
    awaiting = false;
    relinking = true;
    pw_stream_disconnect(stream);
    relinking = false;
    if (!Connect()) {
        Fail("the PipeWire stream could not link again", nullptr);
    }
}

} // namespace

bool OpenStream(int fd, std::uint32_t node)
{
    nodeId = node;
    pw_init(nullptr, nullptr);
    loop = pw_loop_new(nullptr);
    context = loop ? pw_context_new(loop, nullptr, 0) : nullptr;
    core = context ? pw_context_connect_fd(context, fd, nullptr, 0) : nullptr;
    if (!core) {
        return false;
    }
    coreEvents.version = PW_VERSION_CORE_EVENTS;
    coreEvents.done = OnCoreDone;
    coreEvents.error = OnCoreError;
    // The core and the registry are proxies: these are what their listener macros call, without
    // the C casts that the macros bring.
    auto* coreProxy = reinterpret_cast<pw_proxy*>(core);
    pw_proxy_add_object_listener(coreProxy, &coreListener, &coreEvents, nullptr);
    registry = pw_core_get_registry(core, PW_VERSION_REGISTRY, 0);
    if (!registry) {
        return false;
    }
    registryEvents.version = PW_VERSION_REGISTRY_EVENTS;
    registryEvents.global = OnGlobal;
    registryEvents.global_remove = OnGlobalRemove;
    pw_proxy_add_object_listener(reinterpret_cast<pw_proxy*>(registry), &registryListener,
                                 &registryEvents, nullptr);
    // Done comes after every global that the registry lists at first.
    listedSeq = pw_proxy_sync(coreProxy, 0);
    stream = pw_stream_new(core, "Peephole",
                           pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY,
                                             "Capture", PW_KEY_MEDIA_ROLE, "Screen", nullptr));
    if (!stream) {
        return false;
    }
    streamEvents.version = PW_VERSION_STREAM_EVENTS;
    streamEvents.state_changed = OnStateChanged;
    streamEvents.param_changed = OnParamChanged;
    streamEvents.remove_buffer = OnRemoveBuffer;
    streamEvents.process = OnProcess;
    pw_stream_add_listener(stream, &streamListener, &streamEvents, nullptr);
    // The loop runs on this thread only, from PumpStreamLink and then PumpStream.
    pw_loop_enter(loop);
    entered = true;
    linkDeadlineMs = NowMs() + LINK_TIMEOUT_MS;
    return Connect();
}

StreamLink PumpStreamLink(const char** why)
{
    pw_loop_iterate(loop, 0);
    if (ended) {
        *why = failed ? cause : "the PipeWire stream ended";
        return STREAM_FAILED;
    }
    if (formatCame) {
        return STREAM_LINKED;
    }
    if (NowMs() > linkDeadlineMs) {
        std::snprintf(cause, sizeof cause, "PipeWire node %u did not start streaming within %ld s",
                      nodeId, LINK_TIMEOUT_MS / 1000);
        *why = cause;
        return STREAM_FAILED;
    }
    return STREAM_LINKING;
}

void CloseStream()
{
    if (stream) {
        pw_stream_destroy(stream);
    }
    if (registry) {
        pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry));
    }
    if (core) {
        pw_core_disconnect(core);
    }
    if (context) {
        pw_context_destroy(context);
    }
    if (entered) {
        pw_loop_leave(loop);
    }
    if (loop) {
        pw_loop_destroy(loop);
    }
    stream = nullptr;
    registry = nullptr;
    core = nullptr;
    context = nullptr;
    loop = nullptr;
    held = nullptr;
    frameWidth = frameHeight = 0;
    ended = formatCame = linked = relink = entered = nodeListed = failed = awaiting = false;
    silentLinks = 0;
    cause[0] = 0;
}

void EndStream()
{
    ended = true;
}

bool StreamEnded()
{
    return ended;
}

void PumpStream()
{
    if (!loop) {
        return;
    }
    pw_loop_iterate(loop, 0);
    if (ended) {
        return;
    }
    // KWin 5.27 leaves the link paused once it has changed the format (on every resize of the
    // window) and sends no frame over it again; a new link starts at the new format at once.
    if (relink) {
        LinkAgain();
    } else if (awaiting && silentLinks < MAX_SILENT_LINKS &&
               NowMs() - streamingSinceMs > FIRST_FRAME_MS) {
        // The first frame was lost, and a window that stays still sends no other.
        silentLinks++;
        LinkAgain();
    }
}

bool TakeFrame(Frame* frame)
{
    if (ended || !held || frameWidth <= 0 || frameHeight <= 0) {
        return false;
    }
    const spa_data& d = held->buffer->datas[0];
    const Shared& s = heldShared;
    // The memory is another program's to fill: never read past what it says it holds.
    std::uint32_t offset = s.offset % d.maxsize;
    std::uint32_t size = std::min(s.size, d.maxsize - offset);
    std::uint32_t stride = s.stride > 0 ? static_cast<std::uint32_t>(s.stride)
                                        : static_cast<std::uint32_t>(frameWidth) * 4;
    frame->pixels = static_cast<const std::uint8_t*>(d.data) + offset;
    frame->stride = static_cast<int>(stride);
    frame->width = static_cast<int>(std::min(static_cast<std::uint32_t>(frameWidth), stride / 4));
    frame->height =
        static_cast<int>(std::min(static_cast<std::uint32_t>(frameHeight), size / stride));
    if (frame->width == 0 || frame->height == 0) {
        ReleaseFrame();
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
    return true;
}

void ReleaseFrame()
{
    if (held) {
        pw_stream_queue_buffer(stream, held);
        held = nullptr;
    }
}

} // namespace peephole
