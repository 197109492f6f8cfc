// The real ATRAC3plus decoder behind the track handles: the silent stereo frame, the
// all-zero frame the decoder refuses (its log line through the sink), the channel
// counts it refuses, and non-silent frames, found among seeded random ones, coming out
// of cellAtracDecode exactly as a direct libavcodec decode of the same frame sequence
// gives them, byte-swapped and interleaved, across a loop.
#include "media_test_util.h"

#include <random>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
}

namespace {

using AtracDecoder = Media;

constexpr u32 BLOCK = 0x2E8;

std::vector<u8> silent_frame() {
  std::vector<u8> f(BLOCK, 0);
  f[0] = 0x20;
  f[3] = 0x18;
  return f;
}

// A direct decode of a frame sequence on a fresh libavcodec decoder: per frame, its
// two planes of 2048 samples, or silence when the decoder refuses the frame.
struct plane_pair {
  std::vector<f32> left, right;
};
std::vector<plane_pair> direct_decode(const std::vector<std::vector<u8>>& frames) {
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_ATRAC3P);
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  av_channel_layout_default(&ctx->ch_layout, 2);
  ctx->block_align = BLOCK;
  EXPECT_EQ(avcodec_open2(ctx, codec, nullptr), 0);
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  std::vector<plane_pair> out;
  for (const std::vector<u8>& f : frames) {
    std::vector<u8> padded(f);
    padded.resize(f.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
    pkt->data = padded.data();
    pkt->size = static_cast<int>(f.size());
    plane_pair p{std::vector<f32>(2048, 0.0f), std::vector<f32>(2048, 0.0f)};
    if (avcodec_send_packet(ctx, pkt) == 0 && avcodec_receive_frame(ctx, frame) == 0) {
      if (frame->nb_samples == 2048) {
        std::memcpy(p.left.data(), frame->extended_data[0], 2048 * 4);
        std::memcpy(p.right.data(), frame->extended_data[1], 2048 * 4);
      }
      av_frame_unref(frame);
    }
    out.push_back(std::move(p));
  }
  pkt->data = nullptr;
  pkt->size = 0;
  av_packet_free(&pkt);
  av_frame_free(&frame);
  avcodec_free_context(&ctx);
  return out;
}

bool any_sound(const plane_pair& p) {
  for (u32 i = 0; i < 2048; ++i) {
    if (p.left[i] != 0.0f || p.right[i] != 0.0f) return true;
  }
  return false;
}

// `wanted` seeded random stereo frames that the decoder decodes to 2048 non-silent
// samples. The stereo unit header's first byte is kept (0x20, 0x21, ...) so that a
// useful share of them parse.
std::vector<std::vector<u8>> accepted_random_frames(u32 wanted) {
  std::mt19937 rng(20240611);
  std::vector<std::vector<u8>> found;
  for (u32 tries = 0; tries < 20000 && found.size() < wanted; ++tries) {
    std::vector<u8> f(BLOCK);
    for (u8& b : f) b = static_cast<u8>(rng() & 0xFF);
    f[0] = static_cast<u8>(0x20 | (f[0] & 0x03));
    testing::internal::CaptureStderr();  // the decoder's complaints about the others
    const std::vector<plane_pair> d = direct_decode({f});
    testing::internal::GetCapturedStderr();
    if (any_sound(d[0])) found.push_back(f);
  }
  EXPECT_EQ(found.size(), wanted) << "too few decodable random frames";
  return found;
}

TEST_F(AtracDecoder, SilentStereoFrameGives2048ZeroSamplesPerChannel) {
  atrac3p_glue* g = atrac3p_glue_open(2, BLOCK);
  ASSERT_NE(g, nullptr);
  std::vector<f32> left(2048, 1.0f), right(2048, 1.0f);
  u32 count = 0;
  const std::vector<u8> f = silent_frame();
  ASSERT_GE(atrac3p_glue_decode(g, left.data(), right.data(), &count, f.data(), BLOCK), 0);
  EXPECT_EQ(count, 2048u);
  EXPECT_EQ(left, std::vector<f32>(2048, 0.0f));
  EXPECT_EQ(right, std::vector<f32>(2048, 0.0f));
  atrac3p_glue_close(g);
}

TEST_F(AtracDecoder, AllZeroFrameIsReportedAndBecomesSilence) {
  std::vector<u8> bytes = media_track("plain");
  const u32 data = static_cast<u32>(bytes.size()) - 10 * BLOCK;
  std::fill(bytes.begin() + data, bytes.begin() + data + BLOCK, 0);  // frame 0
  ASSERT_EQ(set_track(bytes), 0u);
  ASSERT_EQ(cellAtracCreateDecoder(handle(0)), 0u);
  kit_write32(MEDIA_OUT, 0x3F800000);
  testing::internal::CaptureStderr();
  const decoded d = decode();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_HAS(err, "[cellAtrac] Atrac3/3+: Frame data doesn't match channel configuration!\n");
  EXPECT_EQ(d.result, 0u);
  EXPECT_EQ(d.count, 1680u);
  EXPECT_EQ(read_floats(MEDIA_OUT, 1680 * 2), std::vector<f32>(1680 * 2, 0.0f));
  EXPECT_EQ(decode().count, 2048u) << "decoding goes on with the next frame";
}

TEST_F(AtracDecoder, ChannelCountsTheDecoderRefusesAreLogged) {
  EXPECT_EQ(atrac3p_glue_open(0, BLOCK), nullptr);
  for (u32 channels : {5u, 9u}) {
    testing::internal::CaptureStderr();
    atrac3p_glue* g = atrac3p_glue_open(channels, BLOCK);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(g, nullptr) << channels;
    EXPECT_HAS(err, "[cellAtrac] Atrac3/3+: Unsupported channel count: " + std::to_string(channels) + "!\n");
  }
  for (u32 channels : {1u, 4u, 8u}) {
    atrac3p_glue* g = atrac3p_glue_open(channels, BLOCK);
    EXPECT_NE(g, nullptr) << channels;
    atrac3p_glue_close(g);
  }
}

// Six non-silent frames, the loop [6400, 8704) played once more: the decoder is fed
// frames 0 1 2 3 4, then from one frame before the loop start 2 3 4, then 5; each
// decode's samples are the held frame's from the position on.
TEST_F(AtracDecoder, DecodedSamplesMatchADirectDecodeAcrossALoop) {
  const std::vector<std::vector<u8>> frames = accepted_random_frames(6);
  ASSERT_EQ(frames.size(), 6u);
  std::vector<u8> bytes = media_track("six_frames");
  const u32 data = static_cast<u32>(bytes.size()) - 6 * BLOCK;
  for (u32 n = 0; n < 6; ++n) std::copy(frames[n].begin(), frames[n].end(), bytes.begin() + data + n * BLOCK);
  ASSERT_EQ(set_track(bytes), 0u);
  ASSERT_EQ(cellAtracCreateDecoder(handle(0)), 0u);
  ASSERT_EQ(cellAtracSetLoopNum(handle(0), 1), 0u);

  const int fed[] = {0, 1, 2, 3, 4, 2, 3, 4, 5};
  std::vector<std::vector<u8>> sequence;
  for (int n : fed) sequence.push_back(frames[static_cast<std::size_t>(n)]);
  const std::vector<plane_pair> want = direct_decode(sequence);
  // Per decode: index into the fed sequence, first sample, count.
  const struct {
    u32 fed, offset, count;
  } calls[] = {{0, 368, 1680}, {1, 0, 2048}, {2, 0, 2048}, {3, 0, 2048}, {4, 0, 512},
               {6, 256, 1792}, {7, 0, 2048}, {8, 0, 2048}};
  for (const auto& c : calls) {
    const decoded d = decode();
    ASSERT_EQ(d.result, 0u);
    ASSERT_EQ(d.count, c.count) << "decode of fed frame " << c.fed;
    for (u32 i = 0; i < c.count; ++i) {
      for (u32 ch = 0; ch < 2; ++ch) {
        const f32 w = ch == 0 ? want[c.fed].left[c.offset + i] : want[c.fed].right[c.offset + i];
        u32 bits;
        std::memcpy(&bits, &w, 4);
        const u32 addr = MEDIA_OUT + (i * 2 + ch) * 4;
        ASSERT_EQ(kit_read32(addr), bits) << "fed " << c.fed << " sample " << i << " channel " << ch;
        // Byte-swapped: the first byte in guest memory is the float's top byte.
        ASSERT_EQ(vm_base[addr], static_cast<u8>(bits >> 24));
      }
    }
  }
  EXPECT_EQ(decode().result, CELL_ATRAC_ERROR_ALLDATA_DECODED);
  bool sound = false;
  for (const plane_pair& p : want) sound = sound || any_sound(p);
  EXPECT_TRUE(sound);
}

}  // namespace
