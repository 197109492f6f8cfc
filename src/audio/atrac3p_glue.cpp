// The libavcodec ATRAC3plus decoder behind the track handles: a codec context with
// the default layout of the track's channels and its block align, one packet per
// frame through avcodec_send_packet / avcodec_receive_frame, planar float out.
#include "audio/atrac3p_glue.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
}

// Owns one libavcodec decoder with the packet and frame it reuses on every call. Opening sets the
// stream parameters and starts the codec, each decode call sends one padded copy of a block and
// copies the resulting planes out, and closing frees everything. Decoding needs a successful open,
// and blocks must arrive in stream order because the codec carries overlap between them.
struct atrac3p_glue {
  AVCodecContext* ctx = nullptr;
  AVPacket* packet = nullptr;
  AVFrame* frame = nullptr;
  u32 channels = 0;
  // The frame being fed, followed by the zero padding the decoder's bit reader may
  // read past the end.
  std::vector<u8> buffer;
};

namespace {

constexpr u32 GLUE_FRAME_SAMPLES = 2048;
constexpr int GLUE_LOG_LINE = 512;

// The libavutil log callback is global to the process, so it is installed once rather than for
// each decoder.
std::once_flag g_log_once;

}  // namespace

void atrac3p_log_sink(void* context, int level, const char* format, va_list arguments) {
  // Errors and warnings pass this test.
  if (level == AV_LOG_INFO || level == AV_LOG_VERBOSE || level == AV_LOG_DEBUG || level == AV_LOG_TRACE) return;
  char line[GLUE_LOG_LINE];
  int print_prefix = 0;  // the message alone, without the "[decoder @ address]" prefix
  av_log_format_line2(context, level, format, arguments, line, sizeof line, &print_prefix);
  // Trailing line ends are cut so that the one added below is the only one.
  std::size_t n = std::strlen(line);
  while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r')) line[--n] = '\0';
  std::fprintf(stderr, "[cellAtrac] Atrac3/3+: %s%c", line, '\n');
}

atrac3p_glue* atrac3p_glue_open(u32 channels, u32 block_align) {
  std::call_once(g_log_once, [] { av_log_set_callback(atrac3p_log_sink); });
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_ATRAC3P);
  if (codec == nullptr) {
    std::fprintf(stderr, "[cellAtrac] Atrac3/3+: no ATRAC3plus decoder in this libavcodec\n");
    return nullptr;
  }
  auto* g = new atrac3p_glue;
  g->channels = channels;
  g->ctx = avcodec_alloc_context3(codec);
  g->packet = av_packet_alloc();
  g->frame = av_frame_alloc();
  if (g->ctx != nullptr) {
    // Layout and block align have to be in the context before avcodec_open2, because the codec
    // checks them while it starts.
    av_channel_layout_default(&g->ctx->ch_layout, static_cast<int>(channels));
    g->ctx->block_align = static_cast<int>(block_align);
  }
  // One exit covers a failed allocation and a refused open: the free functions in close accept
  // members that are still null.
  if (g->ctx == nullptr || g->packet == nullptr || g->frame == nullptr || avcodec_open2(g->ctx, codec, nullptr) < 0) {
    atrac3p_glue_close(g);
    return nullptr;
  }
  return g;
}

void atrac3p_glue_close(atrac3p_glue* g) {
  if (g == nullptr) return;
  avcodec_free_context(&g->ctx);
  av_packet_free(&g->packet);
  av_frame_free(&g->frame);
  delete g;
}

void atrac3p_glue_reset(atrac3p_glue*) {}

int atrac3p_glue_decode(atrac3p_glue* g, f32* plane0, f32* plane1, u32* count, const u8* frame, u32 length) {
  // Cleared first, so every error return below reports 0 samples.
  if (count != nullptr) *count = 0;
  g->buffer.assign(frame, frame + length);
  g->buffer.resize(std::size_t{length} + AV_INPUT_BUFFER_PADDING_SIZE, 0);
  g->packet->data = g->buffer.data();
  // The size leaves out the padding, which is there only for over-reads.
  g->packet->size = static_cast<int>(length);
  int ret = avcodec_send_packet(g->ctx, g->packet);
  // The packet only borrowed the vector's memory, which the next call may reallocate, so the
  // pointer is not kept.
  g->packet->data = nullptr;
  g->packet->size = 0;
  if (ret < 0) return ret;
  ret = avcodec_receive_frame(g->ctx, g->frame);
  // This includes the case where the codec wants more input before it gives a frame; the caller
  // sees it as a failure.
  if (ret < 0) return ret;
  // The copies below take each plane as an array of f32, which other sample formats would not
  // match.
  if (g->frame->format != AV_SAMPLE_FMT_FLTP) {
    av_frame_unref(g->frame);
    return AVERROR(EINVAL);
  }
  const u32 n = g->frame->nb_samples < 0 ? 0 : static_cast<u32>(g->frame->nb_samples);
  // The copy is capped at the plane size, but the count reports the true number: a frame of 4096
  // samples copies 2048 and returns 4096, which lets the caller reject it.
  const u32 copy = n < GLUE_FRAME_SAMPLES ? n : GLUE_FRAME_SAMPLES;
  std::memcpy(plane0, g->frame->extended_data[0], copy * sizeof(f32));
  // A mono frame has no second plane to read, so plane1 is left untouched.
  if (plane1 != nullptr && g->channels > 1) std::memcpy(plane1, g->frame->extended_data[1], copy * sizeof(f32));
  if (count != nullptr) *count = n;
  av_frame_unref(g->frame);
  return 0;
}
