// The PNG and JPEG encoder libraries driven through their firmware rows. The stream
// the game never sees is taken through the test hook and checked with the outside
// tools where the build has them (pngcheck, ImageMagick, djpeg; not under Wine).
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "img_test_util.h"

namespace {

constexpr u32 IMG_ATTR = 0x10004000;

// The outside tools, when this build runs them (empty strings otherwise).
const std::string k_pngcheck = VELMORA_ORACLE_PNGCHECK;
const std::string k_convert = VELMORA_ORACLE_CONVERT;
const std::string k_djpeg = VELMORA_ORACLE_DJPEG;
const std::string k_identify = VELMORA_ORACLE_IDENTIFY;

int run(const std::string& command) { return std::system(command.c_str()); }
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class ImgEnc : public ImgTest {
 protected:
  // Create with the attribute record {w, h, cs, quality}; the handle.
  u64 create(const char* lib, u32 w, u32 h, u32 cs, u32 quality, u32* handle) {
    for (u32 i = 0; i < 32; i += 4) kit_write32(IMG_ATTR + i, 0);
    kit_write32(IMG_ATTR, w);
    kit_write32(IMG_ATTR + 4, h);
    kit_write32(IMG_ATTR + 8, cs);
    kit_write32(IMG_ATTR + 12, quality);
    kit_write32(IMG_OUT, 0xEEEEEEEE);
    const u64 r = img_call((std::string(lib) + "Create").c_str(), {IMG_ATTR, IMG_OUT});
    *handle = kit_read32(IMG_OUT);
    return r;
  }
  // Encode the picture at IMG_BUF; the stream through the test hook.
  std::vector<u8> encode(const char* lib, u32 handle) {
    kit_write32(IMG_DOUT, 0xEEEEEEEE);
    kit_write32(IMG_DOUT + 8, 0xEEEEEEEE);
    EXPECT_EQ(img_call((std::string(lib) + "Encode").c_str(), {handle, IMG_BUF, IMG_DOUT}), 0u);
    std::vector<u8> stream;
    EXPECT_TRUE(imgenc_last_stream(&stream));
    EXPECT_EQ(kit_read32(IMG_DOUT), 0u);
    EXPECT_EQ(kit_read32(IMG_DOUT + 8), stream.size());  // the reported size is the stream's length
    return stream;
  }
  std::string save(const std::vector<u8>& stream, const char* name) {
    const std::string path = kit_test_dir() + "/" + name;
    EXPECT_TRUE(kit_write_file(path, stream));
    return path;
  }
};

TEST_F(ImgEnc, PngStreamsDecodeBackToTheirPicture) {
  const std::vector<u8> rgba = img_fixture_bytes("png32.rgba");  // 100 x 60
  std::vector<u8> grey_alpha, grey;
  for (std::size_t i = 0; i < rgba.size(); i += 4) {
    grey_alpha.push_back(rgba[i]);
    grey_alpha.push_back(rgba[i + 3]);
    grey.push_back(rgba[i + 1]);
  }
  struct row {
    u32 cs;
    std::vector<u8> picture;  // in guest memory
    const char* oracle_kind;  // ImageMagick's output format of the decoded stream
    std::vector<u8> decoded;  // what it must give
  };
  const row rows[] = {
      {1, rgba, "rgba", rgba},
      {0, img_to_argb(rgba), "rgba", rgba},  // A, R, G, B in, an RGBA PNG out
      {3, grey_alpha, "graya", grey_alpha},
      {2, grey, "gray", grey},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.cs);
    imgcodec_reset();
    u32 handle = 9;
    ASSERT_EQ(create("cellPngEnc", 100, 60, r.cs, 0, &handle), 0u);
    EXPECT_EQ(handle, 0u);
    kit_write_bytes(IMG_BUF, r.picture.data(), static_cast<u32>(r.picture.size()));
    const std::vector<u8> stream = encode("cellPngEnc", handle);
    ASSERT_GT(stream.size(), 8u);
    EXPECT_EQ(std::vector<u8>(stream.begin(), stream.begin() + 8),
              (std::vector<u8>{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'}));
    if (k_pngcheck.empty() || k_convert.empty()) continue;
    const std::string png = save(stream, "out.png");
    EXPECT_EQ(run(k_pngcheck + " -q '" + png + "'"), 0);
    const std::string raw = png + "." + r.oracle_kind;
    ASSERT_EQ(run(k_convert + " '" + png + "' -depth 8 " + r.oracle_kind + ":'" + raw + "'"), 0);
    const std::string got = slurp(raw);
    EXPECT_EQ(std::vector<u8>(got.begin(), got.end()), r.decoded);
  }
}

TEST_F(ImgEnc, JpegStreamsDecodeAndQualityZeroMeans85) {
  const std::vector<u8> rgba = img_fixture_bytes("png32.rgba");
  std::vector<u8> rgb, grey;
  for (std::size_t i = 0; i < rgba.size(); i += 4) {
    rgb.insert(rgb.end(), {rgba[i], rgba[i + 1], rgba[i + 2]});
    grey.push_back(rgba[i + 1]);
  }
  struct row {
    u32 cs, quality;
    std::vector<u8> picture;
    const char* kind;  // what djpeg writes: ppm (colour) or pgm (grey)
    std::vector<u8> decoded;
    const char* q;  // ImageMagick's quality estimate
  };
  const row rows[] = {
      {1, 0, rgba, "ppm", rgb, "85"},              // R, G, B of R, G, B, A
      {0, 0, img_to_argb(rgba), "ppm", rgb, "85"},  // R, G, B of A, R, G, B
      {2, 95, rgb, "ppm", rgb, "95"},
      {3, 0, grey, "pgm", grey, "85"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.cs);
    imgcodec_reset();
    u32 handle = 9;
    ASSERT_EQ(create("cellJpgEnc", 100, 60, r.cs, r.quality, &handle), 0u);
    kit_write_bytes(IMG_BUF, r.picture.data(), static_cast<u32>(r.picture.size()));
    const std::vector<u8> stream = encode("cellJpgEnc", handle);
    ASSERT_GT(stream.size(), 2u);
    EXPECT_EQ(stream[0], 0xFF);
    EXPECT_EQ(stream[1], 0xD8);
    if (k_djpeg.empty() || k_identify.empty()) continue;
    const std::string jpg = save(stream, "out.jpg");
    const std::string pnm = jpg + "." + r.kind;
    ASSERT_EQ(run(k_djpeg + " -outfile '" + pnm + "' '" + jpg + "'"), 0);
    const std::string got = slurp(pnm);
    ASSERT_GT(got.size(), r.decoded.size());
    const std::vector<u8> pixels(got.end() - static_cast<std::ptrdiff_t>(r.decoded.size()), got.end());
    EXPECT_LE(img_max_diff(pixels, r.decoded), 16);  // lossy, at quality 85 or more
    ASSERT_EQ(run(k_identify + " -format %Q '" + jpg + "' > '" + jpg + ".q'"), 0);
    EXPECT_EQ(slurp(jpg + ".q"), r.q);
  }
}

TEST_F(ImgEnc, HandlesAndArguments) {
  struct lib_row {
    const char* name;
    u64 facility;
  };
  for (const lib_row& l : {lib_row{"cellPngEnc", IMGENC_FACILITY_PNG}, lib_row{"cellJpgEnc", IMGENC_FACILITY_JPG}}) {
    SCOPED_TRACE(l.name);
    imgcodec_reset();
    const std::string n = l.name;
    EXPECT_EQ(img_call((n + "QueryAttr").c_str(), {0, IMG_OUT + 16}), 0u);
    EXPECT_EQ(kit_read32(IMG_OUT + 16), IMGENC_MEMORY_SIZE);
    EXPECT_EQ(img_call((n + "QueryAttr").c_str(), {0, 0}), l.facility | IMGENC_ARG);
    u32 handle = 0;
    for (u32 i = 0; i < IMGENC_INSTANCES; i++) {
      EXPECT_EQ(create(l.name, 8, 8, 1, 0, &handle), 0u);
      EXPECT_EQ(handle, i);
    }
    EXPECT_EQ(create(l.name, 8, 8, 1, 0, &handle), l.facility | IMGENC_MEMORY);  // a fifth
    EXPECT_EQ(img_call((n + "Create").c_str(), {0, IMG_OUT}), l.facility | IMGENC_ARG);
    EXPECT_EQ(img_call((n + "Create").c_str(), {IMG_ATTR, 0}), l.facility | IMGENC_ARG);
    EXPECT_EQ(img_call((n + "Encode").c_str(), {4, IMG_BUF, IMG_DOUT}), l.facility | IMGENC_ARG);
    EXPECT_EQ(img_call((n + "Encode").c_str(), {0, 0, IMG_DOUT}), l.facility | IMGENC_ARG);
    EXPECT_EQ(img_call((n + "Encode").c_str(), {0, IMG_BUF, 0}), l.facility | IMGENC_ARG);
    EXPECT_EQ(img_call((n + "Reset").c_str(), {3}), 0u);
    EXPECT_EQ(img_call((n + "Reset").c_str(), {4}), l.facility | IMGENC_ARG);
    EXPECT_EQ(img_call((n + "Destroy").c_str(), {3}), 0u);
    EXPECT_EQ(img_call((n + "Destroy").c_str(), {3}), l.facility | IMGENC_ARG);
    EXPECT_EQ(img_call((n + "Reset").c_str(), {3}), l.facility | IMGENC_ARG);
    EXPECT_EQ(create(l.name, 8, 8, 1, 0, &handle), 0u);  // the freed record is reused
    EXPECT_EQ(handle, 3u);
  }
}

TEST_F(ImgEnc, PicturesPastTheTopOfGuestMemoryAreRefused) {
  struct row {
    const char* lib;
    u32 w, h, cs;
    u32 picture;
    u64 result;
  };
  const row rows[] = {
      {"cellPngEnc", 65536, 65536, 1, IMG_BUF, 0x80611202},  // 2^34 bytes: a u32 product would wrap to 0
      {"cellJpgEnc", 65536, 65536, 0, IMG_BUF, 0x80611102},
      {"cellPngEnc", 100, 60, 1, 0xFFFFFFFFu - 1000, 0x80611202},
      {"cellJpgEnc", 100, 60, 2, 0xFFFFFFFFu - 1000, 0x80611102},
      {"cellPngEnc", 0xFFFFFFFFu, 0xFFFFFFFFu, 0, IMG_BUF, 0x80611202},
      {"cellJpgEnc", 70000, 2, 2, IMG_BUF, 0x80611105},  // a JPEG frame holds 16-bit sides
      {"cellPngEnc", 16384, 16384, 1, IMG_BUF, 0x80611205},  // 1 GiB: past what the encoder's ints hold
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::string(r.lib) + " " + std::to_string(r.w) + "x" + std::to_string(r.h));
    imgcodec_reset();
    u32 handle = 9;
    ASSERT_EQ(create(r.lib, r.w, r.h, r.cs, 0, &handle), 0u);
    kit_write32(IMG_DOUT + 8, 0xEEEEEEEE);
    EXPECT_EQ(img_call((std::string(r.lib) + "Encode").c_str(), {handle, r.picture, IMG_DOUT}), r.result);
    EXPECT_EQ(kit_read32(IMG_DOUT + 8), 0xEEEEEEEEu);
    std::vector<u8> stream;
    EXPECT_FALSE(imgenc_last_stream(&stream));
  }
}

TEST_F(ImgEnc, BuffersThatCannotGrowAreErrorsNotEmptySuccesses) {
  const std::vector<u8> rgba = img_fixture_bytes("png32.rgba");
  kit_write_bytes(IMG_BUF, rgba.data(), static_cast<u32>(rgba.size()));
  u32 handle = 0;
  // JPEG: an 8 x 8 picture's stream is longer than its 192 raw bytes, so the buffer grows.
  ASSERT_EQ(create("cellJpgEnc", 8, 8, 1, 90, &handle), 0u);
  const std::vector<u8> full = encode("cellJpgEnc", handle);
  ASSERT_GT(full.size(), 8u * 8u * 3u);
  imgenc_test_set_buffer_cap(full.size() - 1);
  kit_write32(IMG_DOUT + 8, 0xEEEEEEEE);
  EXPECT_EQ(img_call("cellJpgEncEncode", {handle, IMG_BUF, IMG_DOUT}), 0x80611103u);
  EXPECT_EQ(kit_read32(IMG_DOUT + 8), 0xEEEEEEEEu);
  std::vector<u8> stream;
  EXPECT_FALSE(imgenc_last_stream(&stream));
  imgenc_test_set_buffer_cap(full.size() + IMGENC_JPEG_SLACK);
  EXPECT_EQ(encode("cellJpgEnc", handle), full);

  // PNG: a working buffer that cannot be had.
  imgenc_test_set_buffer_cap(1000);
  ASSERT_EQ(create("cellPngEnc", 100, 60, 1, 0, &handle), 0u);
  EXPECT_EQ(img_call("cellPngEncEncode", {handle, IMG_BUF, IMG_DOUT}), 0x80611203u);
  EXPECT_FALSE(imgenc_last_stream(&stream));
}

TEST_F(ImgEnc, NoCallReachesTheTransitionalHandler) {
  testing::internal::CaptureStderr();
  u32 handle = 0;
  for (const char* lib : {"cellPngEnc", "cellJpgEnc"}) {
    const std::string n = lib;
    img_call((n + "QueryAttr").c_str(), {0, IMG_OUT + 16});
    create(lib, 4, 4, 1, 0, &handle);
    img_call((n + "Encode").c_str(), {handle, IMG_BUF, IMG_DOUT});
    img_call((n + "Reset").c_str(), {handle});
    img_call((n + "Destroy").c_str(), {handle});
  }
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.find("transitional handler"), std::string::npos) << err;
}

}  // namespace
