// Writes one real A/52 frame each for 1, 2 and 6 channels (mono, stereo, 5.1 with its
// LFE channel), encoded by libavcodec's AC-3 encoder from a short tone, into DIR as
// ac3_1ch.ac3, ac3_2ch.ac3 and ac3_6ch.ac3: the audio decoder tests' outside oracle
// for the AC-3 header fields that size the PCM.
//   ac3_frames DIR
#include <cmath>
#include <cstdio>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
}

namespace {

bool write_frame(const std::string& dir, int channels) {
  const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_AC3);
  if (codec == nullptr) return false;
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  av_channel_layout_default(&ctx->ch_layout, channels);
  ctx->sample_fmt = AV_SAMPLE_FMT_FLTP;
  ctx->sample_rate = 48000;
  ctx->bit_rate = channels == 6 ? 448000 : 192000;
  bool ok = avcodec_open2(ctx, codec, nullptr) == 0;
  AVFrame* frame = av_frame_alloc();
  AVPacket* pkt = av_packet_alloc();
  if (ok) {
    frame->nb_samples = ctx->frame_size;
    frame->format = ctx->sample_fmt;
    ok = av_channel_layout_copy(&frame->ch_layout, &ctx->ch_layout) == 0 && av_frame_get_buffer(frame, 0) == 0;
  }
  if (ok) {
    for (int c = 0; c < channels; ++c) {
      float* p = reinterpret_cast<float*>(frame->extended_data[c]);
      for (int i = 0; i < frame->nb_samples; ++i) p[i] = 0.25f * std::sin(0.05f * static_cast<float>(i * (c + 1)));
    }
    ok = avcodec_send_frame(ctx, frame) == 0 && avcodec_send_frame(ctx, nullptr) == 0 &&
         avcodec_receive_packet(ctx, pkt) == 0;
  }
  if (ok) {
    const std::string path = dir + "/ac3_" + std::to_string(channels) + "ch.ac3";
    FILE* f = std::fopen(path.c_str(), "wb");
    ok = f != nullptr && std::fwrite(pkt->data, 1, static_cast<size_t>(pkt->size), f) == static_cast<size_t>(pkt->size);
    if (f != nullptr) ok = std::fclose(f) == 0 && ok;
  }
  av_packet_free(&pkt);
  av_frame_free(&frame);
  avcodec_free_context(&ctx);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: ac3_frames DIR\n");
    return 2;
  }
  for (int channels : {1, 2, 6}) {
    if (!write_frame(argv[1], channels)) {
      std::fprintf(stderr, "ac3_frames: error: the %d-channel frame could not be encoded\n", channels);
      return 1;
    }
  }
  return 0;
}
