// The chosen window's frames, from PipeWire (libpipewire) over the remote that the portal
// opened. Its loop is iterated without waiting from the pass that copies; frames come in
// shared memory (memfd, or plain memory where the desktop has only that), 32-bit BGRx or BGRA,
// with the crop region that tells the window from the black around it. Only the newest frame is
// held; an older one goes back to the desktop at once.
#include "platform/x11/stream.h"
#include "platform/x11/x11.h"

#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <ctime>

namespace peephole {

namespace {

// Wider than any toolkit's window shadow.
constexpr int MAX_SHADOW = 64;
// How long a node may take to link and give its format: the desktop has it ready when Start
// answers, so only a broken remote or a node that is not there takes longer.
constexpr long LINK_TIMEOUT_MS = 5000;

pw_loop* loop;
pw_context* context;
pw_core* core;
pw_stream* stream;
spa_hook streamListener;
pw_stream_events streamEvents;
pw_buffer* held; // the newest frame, not yet released
int frameWidth, frameHeight;
bool ended;
bool formatCame;
bool entered; // the loop is this thread's
long linkDeadlineMs;
const char* failure; // why the stream broke, while linking

long NowMs()
{
    timespec now = {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000 + now.tv_nsec / 1000000;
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
    spa_pod_builder_rectangle(b, 16384, 16384);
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

void OnParamChanged(void*, uint32_t id, const spa_pod* param)
{
    if (id != SPA_PARAM_Format || !param) {
        return;
    }
    spa_video_info_raw info = {};
    if (spa_format_video_raw_parse(param, &info) < 0) {
        return;
    }
    frameWidth = static_cast<int>(info.size.width);
    frameHeight = static_cast<int>(info.size.height);
    formatCame = true;
    uint8_t storage[512];
    spa_pod_builder b = {};
    spa_pod_builder_init(&b, storage, sizeof storage);
    const spa_pod* params[] = {BuffersParam(&b), CropParam(&b)};
    pw_stream_update_params(stream, params, 2);
}

void OnStateChanged(void*, pw_stream_state, pw_stream_state state, const char*)
{
    // The node went away (the window closed, or sharing was stopped), or the connection broke.
    if (state == PW_STREAM_STATE_ERROR || state == PW_STREAM_STATE_UNCONNECTED) {
        ended = true;
        failure = state == PW_STREAM_STATE_ERROR ? "the PipeWire stream failed"
                                                 : "the PipeWire remote closed";
    }
}

void OnProcess(void*)
{
    while (pw_buffer* b = pw_stream_dequeue_buffer(stream)) {
        // A buffer without pixels (a cursor or metadata update) is no frame.
        const spa_data* d = b->buffer->n_datas > 0 ? &b->buffer->datas[0] : nullptr;
        if (!d || !d->data || !d->chunk || d->chunk->size == 0 || d->maxsize == 0) {
            pw_stream_queue_buffer(stream, b);
            continue;
        }
        if (held) {
            pw_stream_queue_buffer(stream, held);
        }
        held = b;
    }
}

bool Opaque(const Frame& f, int x, int y)
{
    std::ptrdiff_t at =
        static_cast<std::ptrdiff_t>(y) * f.stride + static_cast<std::ptrdiff_t>(x) * 4;
    return f.pixels[at + 3] == 0xff;
}

// Whether any pixel of row y from x for count pixels is opaque.
bool OpaqueIn(const Frame& f, int y, int x, int count)
{
    for (int i = 0; i < count; i++) {
        if (Opaque(f, x + i, y)) {
            return true;
        }
    }
    return false;
}

// The crop region holds the window with the shadow that a toolkit draws around its frame (GNOME),
// but the window's own coordinates start at its visible frame: that is where the user measures
// from, and where its content stays when the shadow changes with the focus. Neither the region
// nor any other metadata tells the frame, but the fourth byte does: GNOME leaves each pixel's
// alpha there, opaque over the frame, translucent over the shadow. The visible part is the box of
// opaque pixels, looked for only within a shadow's width of the region's edges; where none is
// there (no alpha in that byte, or a translucent window), the whole region counts. Found once
// for each crop region: the shadow changes only with it.
Area VisiblePart(const Frame& f, const Area& crop)
{
    static Area lastCrop = {-1, -1, -1, -1};
    static Area lastVisible;
    if (crop.x == lastCrop.x && crop.y == lastCrop.y && crop.width == lastCrop.width &&
        crop.height == lastCrop.height) {
        return lastVisible;
    }
    Area v = crop;
    int band = std::min({MAX_SHADOW, crop.width, crop.height});
    int top = crop.y;
    while (top < crop.y + band && !OpaqueIn(f, top, crop.x, crop.width)) {
        top++;
    }
    int bottom = crop.y + crop.height;
    while (bottom > crop.y + crop.height - band && !OpaqueIn(f, bottom - 1, crop.x, crop.width)) {
        bottom--;
    }
    if (top < bottom && top < crop.y + band && bottom > crop.y + crop.height - band) {
        int left = crop.x + band;
        int right = crop.x + crop.width - band;
        for (int y = top; y < bottom; y++) {
            for (int x = crop.x; x < left; x++) {
                if (Opaque(f, x, y)) {
                    left = x;
                }
            }
            for (int x = crop.x + crop.width - 1; x >= right; x--) {
                if (Opaque(f, x, y)) {
                    right = x + 1;
                }
            }
        }
        if (left < crop.x + band && right > crop.x + crop.width - band) {
            v = {left, top, right - left, bottom - top};
        }
    }
    lastCrop = crop;
    lastVisible = v;
    return v;
}

} // namespace

bool OpenStream(int fd, std::uint32_t node)
{
    pw_init(nullptr, nullptr);
    loop = pw_loop_new(nullptr);
    context = loop ? pw_context_new(loop, nullptr, 0) : nullptr;
    core = context ? pw_context_connect_fd(context, fd, nullptr, 0) : nullptr;
    if (!core) {
        return false;
    }
    stream = pw_stream_new(core, "Peephole",
                           pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY,
                                             "Capture", PW_KEY_MEDIA_ROLE, "Screen", nullptr));
    if (!stream) {
        return false;
    }
    streamEvents.version = PW_VERSION_STREAM_EVENTS;
    streamEvents.state_changed = OnStateChanged;
    streamEvents.param_changed = OnParamChanged;
    streamEvents.process = OnProcess;
    pw_stream_add_listener(stream, &streamListener, &streamEvents, nullptr);
    uint8_t storage[512];
    spa_pod_builder b = {};
    spa_pod_builder_init(&b, storage, sizeof storage);
    const spa_pod* params[] = {FormatParam(&b)};
    // The loop runs on this thread only, from PumpStreamLink and then TakeFrame.
    pw_loop_enter(loop);
    entered = true;
    linkDeadlineMs = NowMs() + LINK_TIMEOUT_MS;
    return pw_stream_connect(stream, PW_DIRECTION_INPUT, node,
                             static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT |
                                                          PW_STREAM_FLAG_MAP_BUFFERS),
                             params, 1) == 0;
}

StreamLink PumpStreamLink(const char** cause)
{
    pw_loop_iterate(loop, 0);
    if (ended) {
        *cause = failure ? failure : "the PipeWire stream ended";
        return STREAM_FAILED;
    }
    if (formatCame) {
        return STREAM_LINKED;
    }
    if (NowMs() > linkDeadlineMs) {
        *cause = "the window's PipeWire stream did not start";
        return STREAM_FAILED;
    }
    return STREAM_LINKING;
}

void CloseStream()
{
    if (stream) {
        pw_stream_destroy(stream);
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
    core = nullptr;
    context = nullptr;
    loop = nullptr;
    held = nullptr;
    frameWidth = frameHeight = 0;
    ended = formatCame = entered = false;
    failure = nullptr;
}

void EndStream()
{
    ended = true;
}

bool StreamEnded()
{
    return ended;
}

bool TakeFrame(Frame* frame)
{
    if (!loop) {
        return false;
    }
    pw_loop_iterate(loop, 0);
    if (ended || !held || frameWidth <= 0 || frameHeight <= 0) {
        return false;
    }
    const spa_buffer* buffer = held->buffer;
    const spa_data& d = buffer->datas[0];
    int stride = d.chunk->stride > 0 ? d.chunk->stride : frameWidth * 4;
    // The memory is another program's to fill: never read past what it says it holds.
    std::uint32_t offset = d.chunk->offset % d.maxsize;
    std::uint32_t size = std::min(d.chunk->size, d.maxsize - offset);
    frame->pixels = static_cast<const std::uint8_t*>(d.data) + offset;
    frame->stride = stride;
    frame->width = std::min(frameWidth, stride / 4);
    frame->height = std::min(frameHeight, static_cast<int>(size / std::uint32_t(stride)));
    Area crop = {0, 0, frame->width, frame->height};
    const auto* meta = static_cast<const spa_meta_region*>(
        spa_buffer_find_meta_data(buffer, SPA_META_VideoCrop, sizeof(spa_meta_region)));
    if (meta && spa_meta_region_is_valid(meta)) {
        crop.x = std::clamp(meta->region.position.x, 0, frame->width);
        crop.y = std::clamp(meta->region.position.y, 0, frame->height);
        crop.width = std::min(static_cast<int>(meta->region.size.width), frame->width - crop.x);
        crop.height = std::min(static_cast<int>(meta->region.size.height), frame->height - crop.y);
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
