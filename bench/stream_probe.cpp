// The bare PipeWire client: takes a window's stream straight from the compositor, as fast as
// PipeWire hands its frames over, and reports when the pixel at (100, 150) of the window's
// visible content (past the stream's crop offset) changes. The limit that a mirror of the same
// stream can reach.
//
// Usage: stream_probe SECONDS FD NODE   (FD: the portal's PipeWire remote, inherited; SIGTERM
//        ends it early)
// Prints "ready" once frames flow, "change T RRGGBB" (T: the monotonic clock in seconds) for
// each frame whose pixel differs from the last one's, and at the end "frames N seconds S".
#include <pipewire/pipewire.h>
#include <spa/debug/types.h>
#include <spa/param/video/format-utils.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace {

// One Probe is shared by main and the PipeWire callbacks. main connects the stream and runs the
// loop; OnParamChanged stores the agreed format and replies with the buffers and metadata wanted;
// OnProcess samples one pixel per buffer against that format; Stop and StopOnSignal end the loop,
// after which main prints the totals. The stream is connected without the real-time flag, so the
// callbacks run inside the main loop and the fields need no lock.
struct Probe {
    pw_main_loop* loop;
    pw_stream* stream;
    spa_video_info_raw format;
    long frames;
    std::uint32_t last;
    bool flowing;
    double start;
};

double Now()
{
    timespec ts = {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

void OnParamChanged(void* data, std::uint32_t id, const spa_pod* param)
{
    auto* p = static_cast<Probe*>(data);
    // Other parameters arrive here too, and a null one when the format is cleared; only a raw
    // video format that parses gets an answer.
    if (id != SPA_PARAM_Format || !param || spa_format_video_raw_parse(param, &p->format) < 0) {
        return;
    }
    std::uint8_t storage[512];
    spa_pod_builder b = {};
    spa_pod_builder_init(&b, storage, sizeof storage);
    spa_pod_frame object, choice;
    spa_pod_builder_push_object(&b, &object, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers);
    spa_pod_builder_prop(&b, SPA_PARAM_BUFFERS_dataType, 0);
    spa_pod_builder_push_choice(&b, &choice, SPA_CHOICE_Flags, 0);
    // A mask with one bit per memory type. DMA-BUF is left out, since OnProcess reads the pixels
    // with the CPU.
    spa_pod_builder_int(&b, (1 << SPA_DATA_MemFd) | (1 << SPA_DATA_MemPtr));
    spa_pod_builder_pop(&b, &choice);
    const auto* buffers = static_cast<const spa_pod*>(spa_pod_builder_pop(&b, &object));
    spa_pod_builder_push_object(&b, &object, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta);
    spa_pod_builder_prop(&b, SPA_PARAM_META_type, 0);
    // Crop metadata comes only if asked for; without it OnProcess would measure from the buffer's
    // corner.
    spa_pod_builder_id(&b, SPA_META_VideoCrop);
    spa_pod_builder_prop(&b, SPA_PARAM_META_size, 0);
    spa_pod_builder_int(&b, static_cast<std::int32_t>(sizeof(spa_meta_region)));
    const auto* crop = static_cast<const spa_pod*>(spa_pod_builder_pop(&b, &object));
    const spa_pod* params[] = {buffers, crop};
    pw_stream_update_params(p->stream, params, 2);
}

void OnProcess(void* data)
{
    auto* p = static_cast<Probe*>(data);
    pw_buffer* b = pw_stream_dequeue_buffer(p->stream);
    if (!b) {
        return;
    }
    // Taken before the pixel is read, so that neither the lookup nor the printing counts towards
    // the frame's time.
    double at = Now();
    const spa_data& d = b->buffer->datas[0];
    int x = 100, y = 150;
    const auto* crop = static_cast<const spa_meta_region*>(
        spa_buffer_find_meta_data(b->buffer, SPA_META_VideoCrop, sizeof(spa_meta_region)));
    // A crop of zero width counts as none. With a crop at (26, 23) the pixel read is (126, 173).
    if (crop && crop->region.size.width > 0) {
        x += crop->region.position.x;
        y += crop->region.position.y;
    }
    // Buffers that carry no picture, or one too small to hold the pixel, are not counted as
    // frames.
    if (d.data && d.chunk && d.chunk->size > 0 && x < static_cast<int>(p->format.size.width) &&
        y < static_cast<int>(p->format.size.height)) {
        p->frames++;
        // The stride is in bytes and can exceed width * 4, so rows are found by it and not by the
        // width.
        const auto* row = static_cast<const std::uint8_t*>(d.data) + d.chunk->offset +
                          static_cast<std::size_t>(y) * static_cast<std::size_t>(d.chunk->stride);
        std::uint32_t pixel = 0;
        const std::uint8_t* px = row + static_cast<std::size_t>(x) * 4;
        // The fourth byte is dropped, so BGRx and BGRA give the same value: bytes 20 40 60 become
        // 0x604020.
        pixel = (static_cast<std::uint32_t>(px[2]) << 16) |
                (static_cast<std::uint32_t>(px[1]) << 8) | px[0]; // BGRx
        if (!p->flowing) {
            p->flowing = true;
            p->start = at;
            std::printf("ready\n");
        }
        if (pixel != p->last) {
            p->last = pixel;
            std::printf("change %.6f %06x\n", at, pixel);
        }
    }
    // Skipped buffers go back as well; the stream would run out of them otherwise.
    pw_stream_queue_buffer(p->stream, b);
}

void Stop(void* data, std::uint64_t)
{
    pw_main_loop_quit(static_cast<Probe*>(data)->loop);
}

void StopOnSignal(void* data, int)
{
    pw_main_loop_quit(static_cast<Probe*>(data)->loop);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: stream_probe SECONDS FD NODE\n");
        return 2;
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    double seconds = std::atof(argv[1]);
    int fd = std::atoi(argv[2]);
    auto node = static_cast<std::uint32_t>(std::strtoul(argv[3], nullptr, 10));
    pw_init(&argc, &argv);
    Probe p = {};
    // No 24-bit pixel equals this, so the first frame always prints a change.
    p.last = 0xffffffff;
    p.loop = pw_main_loop_new(nullptr);
    pw_context* context = pw_context_new(pw_main_loop_get_loop(p.loop), nullptr, 0);
    pw_core* core = pw_context_connect_fd(context, fd, nullptr, 0);
    if (!core) {
        std::fprintf(stderr, "stream_probe: cannot connect to PipeWire\n");
        return 1;
    }
    p.stream = pw_stream_new(core, "stream_probe",
                             pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY,
                                               "Capture", PW_KEY_MEDIA_ROLE, "Screen", nullptr));
    pw_stream_events events = {};
    events.version = PW_VERSION_STREAM_EVENTS;
    events.param_changed = OnParamChanged;
    events.process = OnProcess;
    spa_hook listener = {};
    // Added before the stream connects, so that the format event is not missed. The hook, the
    // events and p are used by reference and must outlive the stream.
    pw_stream_add_listener(p.stream, &listener, &events, &p);

    std::uint8_t storage[512];
    spa_pod_builder b = {};
    spa_pod_builder_init(&b, storage, sizeof storage);
    spa_pod_frame object, choice;
    spa_pod_builder_push_object(&b, &object, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat);
    spa_pod_builder_prop(&b, SPA_FORMAT_mediaType, 0);
    spa_pod_builder_id(&b, SPA_MEDIA_TYPE_video);
    spa_pod_builder_prop(&b, SPA_FORMAT_mediaSubtype, 0);
    spa_pod_builder_id(&b, SPA_MEDIA_SUBTYPE_raw);
    spa_pod_builder_prop(&b, SPA_FORMAT_VIDEO_format, 0);
    spa_pod_builder_push_choice(&b, &choice, SPA_CHOICE_Enum, 0);
    // The first value of an enum choice is its default and the rest are the alternatives, hence
    // BGRx twice. Both formats keep the byte order that OnProcess relies on.
    spa_pod_builder_id(&b, SPA_VIDEO_FORMAT_BGRx);
    spa_pod_builder_id(&b, SPA_VIDEO_FORMAT_BGRx);
    spa_pod_builder_id(&b, SPA_VIDEO_FORMAT_BGRA);
    spa_pod_builder_pop(&b, &choice);
    const spa_pod* params[] = {static_cast<const spa_pod*>(spa_pod_builder_pop(&b, &object))};
    // MAP_BUFFERS has PipeWire map the file-descriptor memory, which gives OnProcess its data
    // pointer.
    pw_stream_connect(
        p.stream, PW_DIRECTION_INPUT, node,
        static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS),
        params, 1);

    spa_source* timer = pw_loop_add_timer(pw_main_loop_get_loop(p.loop), Stop, &p);
    // Whole seconds and the rest in nanoseconds: 2.5 becomes 2 and 500000000. With no interval the
    // timer fires once, counted from now and not from the first frame.
    timespec after = {
        static_cast<time_t>(seconds),
        static_cast<long>((seconds - static_cast<double>(static_cast<time_t>(seconds))) * 1e9)};
    pw_loop_update_timer(pw_main_loop_get_loop(p.loop), timer, &after, nullptr, false);
    // The loop delivers the signal as an ordinary callback, so the totals below are still printed.
    pw_loop_add_signal(pw_main_loop_get_loop(p.loop), SIGTERM, StopOnSignal, &p);
    pw_main_loop_run(p.loop);
    std::printf("frames %ld seconds %.6f\n", p.frames, p.flowing ? Now() - p.start : 0.0);
    // Torn down in reverse order of creation, as each object uses the one made before it.
    pw_stream_destroy(p.stream);
    pw_core_disconnect(core);
    pw_context_destroy(context);
    pw_main_loop_destroy(p.loop);
    pw_deinit();
    return 0;
}
