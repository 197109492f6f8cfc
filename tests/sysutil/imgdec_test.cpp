// The PNG, JPEG and GIF decoder libraries driven as the game drives them: through
// their firmware rows, guest records and guest memory, on ImageMagick's fixtures, with
// ImageMagick's own decode of each fixture as the oracle.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "fs/fs.h"
#include "img_test_util.h"

namespace {

struct dec_lib {
  const char* name;  // "cellPngDec"
  u32 facility;
  bool png;          // PNG's source record names its file by pointer
};
const dec_lib k_png = {"cellPngDec", IMGDEC_FACILITY_PNG, true};
const dec_lib k_jpg = {"cellJpgDec", IMGDEC_FACILITY_JPG, false};
const dec_lib k_gif = {"cellGifDec", IMGDEC_FACILITY_GIF, false};

u64 call(const dec_lib& lib, const char* what, std::initializer_list<u64> args) {
  return img_call((std::string(lib.name) + what).c_str(), args);
}

// Test file sources live under "/test/", a row of the runtime's mount table that points
// at a folder of the test's own.
std::string g_root;

class ImgDec : public ImgTest {
 protected:
  void SetUp() override {
    ImgTest::SetUp();
    g_root = kit_test_dir();
    cellfs_add_path_mapping("/test/", (g_root + "/").c_str());
  }

  // Create: the main handle (the first is 0).
  u32 create(const dec_lib& lib) {
    kit_write32(IMG_OUT, 0xEEEEEEEE);
    EXPECT_EQ(call(lib, "Create", {IMG_OUT, 0, IMG_OUT + 8}), 0u);
    EXPECT_EQ(kit_read32(IMG_OUT + 8), IMGDEC_VERSION);
    return kit_read32(IMG_OUT);
  }
  // The source record for a buffer or a file, at IMG_SRC.
  void write_source(const dec_lib& lib, u32 select, const char* file, u64 offset, u32 size, u32 addr, u32 len) {
    for (u32 i = 0; i < 1064; i += 4) kit_write32(IMG_SRC + i, 0);
    kit_write32(IMG_SRC, select);
    if (lib.png) {
      kit_write32(IMG_SRC + 4, file ? IMG_NAME : 0);
      if (file) kit_write_string(IMG_NAME, file);
      kit_write64(IMG_SRC + 8, offset);
      kit_write32(IMG_SRC + 16, size);
      kit_write32(IMG_SRC + 20, addr);
      kit_write32(IMG_SRC + 24, len);
    } else {
      if (file) kit_write_string(IMG_SRC + 4, file);
      kit_write64(IMG_SRC + 1032, offset);
      kit_write32(IMG_SRC + 1040, size);
      kit_write64(IMG_SRC + 1048, 0xABCD000000000000ull | addr);  // only the low 32 bits count
      kit_write32(IMG_SRC + 1056, len);
    }
  }
  // Open on main handle `main`: the stream handle.
  u32 open(const dec_lib& lib, u32 main) {
    kit_write32(IMG_OUT + 12, 0xEEEEEEEE);
    EXPECT_EQ(call(lib, "Open", {main, IMG_OUT + 4, IMG_SRC, IMG_OUT + 12}), 0u);
    EXPECT_EQ(kit_read32(IMG_OUT + 12), 0u);
    return kit_read32(IMG_OUT + 4);
  }
  u32 open_buffer(const dec_lib& lib, const std::vector<u8>& data) {
    kit_write_bytes(IMG_BUF, data.data(), static_cast<u32>(data.size()));
    write_source(lib, 1, nullptr, 0, 0, IMG_BUF, static_cast<u32>(data.size()));
    return open(lib, create(lib));
  }
  u32 open_file(const dec_lib& lib, const char* guest, u64 offset = 0, u32 size = 0) {
    write_source(lib, 0, guest, offset, size, 0, 0);
    return open(lib, create(lib));
  }
  // SetParameter with output colour space cs (and JPEG's divisor).
  u64 set_parameter(const dec_lib& lib, u32 sub, u32 cs, u32 divisor = 0) {
    for (u32 i = 0; i < 28; i += 4) kit_write32(IMG_PIN + i, 0);
    if (lib.facility == IMGDEC_FACILITY_GIF) kit_write32(IMG_PIN + 4, cs);
    else kit_write32(IMG_PIN + 8, cs);
    if (lib.facility == IMGDEC_FACILITY_JPG) kit_write32(IMG_PIN + 12, divisor);
    return call(lib, "SetParameter", {0, sub, IMG_PIN, IMG_POUT});
  }
  u64 decode(const dec_lib& lib, u32 sub, u32 dest = IMG_PIX, u32 control = 0) {
    for (u32 i = 0; i < 16; i += 4) kit_write32(IMG_DOUT + i, 0xEEEEEEEE);
    if (lib.png) return call(lib, "DecodeData", {0, sub, dest, control, IMG_DOUT});
    return call(lib, "DecodeData", {0, sub, dest, IMG_DOUT});
  }
  u32 status(const dec_lib& lib) {
    if (lib.png) return kit_read32(IMG_DOUT + 12);
    if (lib.facility == IMGDEC_FACILITY_GIF) return kit_read32(IMG_DOUT + 4);
    return kit_read32(IMG_DOUT);
  }
  // Writes `data` as a test file under "/test/".
  void put_file(const char* name, const std::vector<u8>& data) {
    ASSERT_TRUE(kit_write_file(g_root + "/" + name, data));
  }
};

TEST_F(ImgDec, PngPixelsEqualImageMagicksDecodeInEveryColourSpace) {
  struct row {
    const char* file;  // fixture
    bool from_file;    // file source, else guest buffer
    u32 cs;            // requested output colour space
    const char* oracle;
    u32 components, out_cs;  // output
    u32 header_components, header_cs;
    bool argb;         // the oracle's RGBA bytes rotated to A, R, G, B
  };
  const row rows[] = {
      {"png24.png", false, IMG_CS_RGBA, "png24.rgba", 4, IMG_CS_RGBA, 3, IMG_CS_RGB, false},
      {"png24.png", true, IMG_CS_RGB, "png24.rgb", 3, IMG_CS_RGB, 3, IMG_CS_RGB, false},
      {"png32.png", true, IMG_CS_RGBA, "png32.rgba", 4, IMG_CS_RGBA, 4, IMG_CS_RGBA, false},
      {"png32.png", false, IMG_CS_ARGB, "png32.rgba", 4, IMG_CS_ARGB, 4, IMG_CS_RGBA, true},
      {"png32.png", false, 7, "png32.rgba", 4, IMG_CS_RGBA, 4, IMG_CS_RGBA, false},  // 3-19: RGBA
      {"grey.png", false, IMG_CS_GREY, "grey.gray", 1, IMG_CS_GREY, 1, IMG_CS_GREY, false},
      {"grey.png", true, IMG_CS_RGB, "grey.rgb", 3, IMG_CS_RGB, 1, IMG_CS_GREY, false},  // grey as RGB
      {"greya.png", false, IMG_CS_RGBA, "greya.rgba", 4, IMG_CS_RGBA, 2, IMG_CS_GREY_ALPHA, false},
      {"greya.png", true, IMG_CS_GREY, "greya.gray", 1, IMG_CS_GREY, 2, IMG_CS_GREY_ALPHA, false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::string(r.file) + " cs " + std::to_string(r.cs));
    imgcodec_reset();
    u32 sub;
    if (r.from_file) {
      put_file(r.file, img_fixture_bytes(r.file));
      sub = open_file(k_png, (std::string("/test/") + r.file).c_str());
    } else {
      sub = open_buffer(k_png, img_fixture_bytes(r.file));
    }
    EXPECT_EQ(sub, 0u);  // the first stream handle
    ASSERT_EQ(call(k_png, "ReadHeader", {0, sub, IMG_HDR}), 0u);
    const u32 header[7] = {100, 60, r.header_components, r.header_cs, 8, 0, 0};
    for (u32 i = 0; i < 7; i++) EXPECT_EQ(kit_read32(IMG_HDR + 4 * i), header[i]) << "header word " << i;
    ASSERT_EQ(set_parameter(k_png, sub, r.cs), 0u);
    EXPECT_EQ(kit_read64(IMG_POUT), 100ull * r.components);
    const u32 out[7] = {100, 60, r.components, 8, 0, r.out_cs, 100 * r.components * 60};
    for (u32 i = 0; i < 7; i++) EXPECT_EQ(kit_read32(IMG_POUT + 8 + 4 * i), out[i]) << "output word " << i;
    ASSERT_EQ(decode(k_png, sub), 0u);
    EXPECT_EQ(status(k_png), 0u);
    EXPECT_EQ(kit_read32(IMG_DOUT), 0u);
    std::vector<u8> want = img_fixture_bytes(r.oracle);
    if (r.argb) want = img_to_argb(want);
    EXPECT_EQ(img_guest_bytes(IMG_PIX, 100 * 60 * r.components), want);
    EXPECT_EQ(call(k_png, "Close", {0, sub}), 0u);
  }
}

TEST_F(ImgDec, PngRowsLandAtTheGamesPitch) {
  const u32 sub = open_buffer(k_png, img_fixture_bytes("png32.png"));
  ASSERT_EQ(call(k_png, "ReadHeader", {0, sub, IMG_HDR}), 0u);
  ASSERT_EQ(set_parameter(k_png, sub, IMG_CS_RGBA), 0u);
  const std::vector<u8> fill(4096 * 60, 0x5A);
  kit_write_bytes(IMG_PIX, fill.data(), static_cast<u32>(fill.size()));
  kit_write64(IMG_DCTRL, 4096);
  ASSERT_EQ(decode(k_png, sub, IMG_PIX, IMG_DCTRL), 0u);
  const std::vector<u8> want = img_fixture_bytes("png32.rgba");
  const std::vector<u8> gap(4096 - 400, 0x5A);
  for (u32 row = 0; row < 60; row++) {
    std::vector<u8> expect_row(want.begin() + row * 400, want.begin() + (row + 1) * 400);
    ASSERT_EQ(img_guest_bytes(IMG_PIX + row * 4096, 400), expect_row) << "row " << row;
    ASSERT_EQ(img_guest_bytes(IMG_PIX + row * 4096 + 400, 4096 - 400), gap) << "row " << row << " padding";
  }
  // A pitch smaller than the row is raised to the row.
  kit_write64(IMG_DCTRL, 16);
  ASSERT_EQ(decode(k_png, sub, IMG_PIX, IMG_DCTRL), 0u);
  EXPECT_EQ(img_guest_bytes(IMG_PIX, 400 * 60), want);
}

TEST_F(ImgDec, GifPixelsAndHeaderWordsEqualTheOracles) {
  std::ifstream lsd(img_fixture("gif.lsd"));
  u32 words[8] = {};
  for (u32& w : words) lsd >> w;
  ASSERT_TRUE(lsd) << "gif.lsd";
  for (u32 cs : {0u, IMG_CS_RGBA, IMG_CS_ARGB}) {
    SCOPED_TRACE(cs);
    imgcodec_reset();
    const u32 sub = open_buffer(k_gif, img_fixture_bytes("gif.gif"));
    ASSERT_EQ(call(k_gif, "ReadHeader", {0, sub, IMG_HDR}), 0u);
    for (u32 i = 0; i < 8; i++) EXPECT_EQ(kit_read32(IMG_HDR + 4 * i), words[i]) << "header word " << i;
    ASSERT_EQ(set_parameter(k_gif, sub, cs), 0u);
    const u32 out_cs = cs == 0 ? IMG_CS_RGBA : cs;
    EXPECT_EQ(kit_read64(IMG_POUT), 400u);
    const u32 out[5] = {100, 60, 4, out_cs, 24000};
    for (u32 i = 0; i < 5; i++) EXPECT_EQ(kit_read32(IMG_POUT + 8 + 4 * i), out[i]) << "output word " << i;
    ASSERT_EQ(decode(k_gif, sub), 0u);
    EXPECT_EQ(kit_read32(IMG_DOUT), 0u);
    EXPECT_EQ(kit_read32(IMG_DOUT + 4), 0u);
    std::vector<u8> want = img_fixture_bytes("gif.rgba");
    if (cs == IMG_CS_ARGB) want = img_to_argb(want);
    EXPECT_EQ(img_guest_bytes(IMG_PIX, 24000), want);
  }
}

TEST_F(ImgDec, GifHeaderParseWhenStbRefuses) {
  // A GIF header and screen descriptor with nothing after them: stb_image refuses it.
  const std::vector<u8> header = {'G', 'I', 'F', '8', '9', 'a', 0x40, 0x01, 0xF0, 0x00, 0xA2, 0x07, 0x31, 0x00};
  u32 sub = open_buffer(k_gif, header);
  ASSERT_EQ(call(k_gif, "ReadHeader", {0, sub, IMG_HDR}), 0u);
  const u32 words[8] = {320, 240, 1, 3, 0, 8, 7, 0x31};
  for (u32 i = 0; i < 8; i++) EXPECT_EQ(kit_read32(IMG_HDR + 4 * i), words[i]) << "header word " << i;
  ASSERT_EQ(set_parameter(k_gif, sub, 0), 0u);
  EXPECT_EQ(decode(k_gif, sub), IMGDEC_FACILITY_GIF | IMGDEC_STREAM);  // nothing to decode
  EXPECT_EQ(kit_read32(IMG_DOUT + 4), 1u);
  EXPECT_EQ(kit_read32(IMG_DOUT), 0xEEEEEEEEu);  // only the status word on failure

  struct row {
    std::vector<u8> data;
    u64 result;
  };
  const row rows[] = {
      {{'G', 'I', 'F', '8', '0', 'a', 1, 0, 1, 0, 0, 0}, IMGDEC_FACILITY_GIF | IMGDEC_HEADER},  // 12 bytes, no version stb knows
      {std::vector<u8>(20, 'x'), IMGDEC_FACILITY_GIF | IMGDEC_STREAM},                              // not a GIF
  };
  for (const row& r : rows) {
    imgcodec_reset();
    sub = open_buffer(k_gif, r.data);
    EXPECT_EQ(call(k_gif, "ReadHeader", {0, sub, IMG_HDR}), r.result) << r.data.size();
  }
}

TEST_F(ImgDec, JpegPixelsMatchImageMagicksDecode) {
  // stb_image's IDCT and upsampling differ slightly from libjpeg's.
  constexpr int k_tolerance = 12;
  struct row {
    u32 cs;
    const char* oracle;
    u32 components, out_cs;
    bool argb;
  };
  const row rows[] = {
      {IMG_CS_RGB, "q90.rgb", 3, IMG_CS_RGB, false},
      {0, "q90.rgb", 3, IMG_CS_RGB, false},  // any other value: RGB
      {IMG_CS_RGBA, "q90.rgba", 4, IMG_CS_RGBA, false},
      {IMG_CS_ARGB, "q90.rgba", 4, IMG_CS_ARGB, true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.cs);
    imgcodec_reset();
    put_file("q90.jpg", img_fixture_bytes("q90.jpg"));
    const u32 sub = open_file(k_jpg, "/test/q90.jpg");
    ASSERT_EQ(call(k_jpg, "ReadHeader", {0, sub, IMG_HDR}), 0u);
    const u32 header[4] = {100, 60, 3, IMG_CS_RGB};
    for (u32 i = 0; i < 4; i++) EXPECT_EQ(kit_read32(IMG_HDR + 4 * i), header[i]) << "header word " << i;
    ASSERT_EQ(set_parameter(k_jpg, sub, r.cs), 0u);
    EXPECT_EQ(kit_read64(IMG_POUT), 100ull * r.components);
    const u32 out[6] = {100, 60, r.components, 0, r.out_cs, 1};
    for (u32 i = 0; i < 6; i++) EXPECT_EQ(kit_read32(IMG_POUT + 8 + 4 * i), out[i]) << "output word " << i;
    EXPECT_EQ(kit_read32(IMG_POUT + 32), 6000 * r.components);
    ASSERT_EQ(decode(k_jpg, sub), 0u);
    EXPECT_EQ(status(k_jpg), 0u);
    std::vector<u8> want = img_fixture_bytes(r.oracle);
    if (r.argb) want = img_to_argb(want);
    EXPECT_LE(img_max_diff(img_guest_bytes(IMG_PIX, 6000 * r.components), want), k_tolerance);
  }
}

TEST_F(ImgDec, JpegDivisorWritesNoMoreThanTheReportedSize) {
  constexpr int k_tolerance = 12;
  struct row {
    u32 divisor, w, h;
  };
  for (const row& r : {row{2, 50, 30}, row{3, 33, 20}, row{0, 100, 60}, row{128, 1, 1}}) {
    SCOPED_TRACE(r.divisor);
    imgcodec_reset();
    const u32 sub = open_buffer(k_jpg, img_fixture_bytes("q90.jpg"));
    ASSERT_EQ(call(k_jpg, "ReadHeader", {0, sub, IMG_HDR}), 0u);
    ASSERT_EQ(set_parameter(k_jpg, sub, IMG_CS_RGB, r.divisor), 0u);
    EXPECT_EQ(kit_read32(IMG_POUT + 8), r.w);
    EXPECT_EQ(kit_read32(IMG_POUT + 12), r.h);
    EXPECT_EQ(kit_read32(IMG_POUT + 28), r.divisor ? r.divisor : 1);
    const u32 size = kit_read32(IMG_POUT + 32);
    EXPECT_EQ(size, r.w * r.h * 3);
    const std::vector<u8> fill(18000 + 64, 0x5A);
    kit_write_bytes(IMG_PIX, fill.data(), static_cast<u32>(fill.size()));
    ASSERT_EQ(decode(k_jpg, sub), 0u);
    EXPECT_EQ(img_guest_bytes(IMG_PIX + size, 18064 - size), std::vector<u8>(18064 - size, 0x5A));
    // Each output pixel is the average of its block of ImageMagick's decode.
    const std::vector<u8> full = img_fixture_bytes("q90.rgb");
    const u32 d = r.divisor ? r.divisor : 1;
    const u32 bw = d > 100 ? 100 : d, bh = d > 60 ? 60 : d;
    std::vector<u8> want(size);
    for (u32 y = 0; y < r.h; y++)
      for (u32 x = 0; x < r.w; x++)
        for (u32 c = 0; c < 3; c++) {
          u32 sum = 0;
          for (u32 by = 0; by < bh; by++)
            for (u32 bx = 0; bx < bw; bx++) sum += full[((y * bh + by) * 100 + x * bw + bx) * 3 + c];
          want[(y * r.w + x) * 3 + c] = static_cast<u8>((sum + bw * bh / 2) / (bw * bh));
        }
    EXPECT_LE(img_max_diff(img_guest_bytes(IMG_PIX, size), want), k_tolerance);
  }
}

// A GIF whose screen and image are 16 pixels wide and 0 high: stb reads and "decodes"
// it, and any library takes it, since stb detects formats itself.
std::vector<u8> zero_height_gif() {
  return {'G', 'I', 'F', '8', '9', 'a', 16, 0, 0, 0, 0x80, 0, 0,  // screen 16x0, 2-colour table
          0, 0, 0, 255, 255, 255,                                  // the colour table
          0x2C, 0, 0, 0, 0, 16, 0, 0, 0, 0,                        // image 16x0 at (0, 0)
          2, 1, 0x2C, 0, 0x3B};                                    // LZW: clear, end; trailer
}

TEST_F(ImgDec, PicturesWithAnEmptySideAreRefused) {
  const std::vector<u8> empty = zero_height_gif();
  for (const dec_lib* lib : {&k_jpg, &k_png}) {
    imgcodec_reset();
    const u32 sub = open_buffer(*lib, empty);
    EXPECT_EQ(call(*lib, "ReadHeader", {0, sub, IMG_HDR}), lib->facility | IMGDEC_HEADER) << lib->name;
  }
  // GIF's own header parse reads the screen words, but nothing is decoded.
  imgcodec_reset();
  u32 sub = open_buffer(k_gif, empty);
  ASSERT_EQ(call(k_gif, "ReadHeader", {0, sub, IMG_HDR}), 0u);
  ASSERT_EQ(set_parameter(k_gif, sub, IMG_CS_RGBA), 0u);
  EXPECT_EQ(decode(k_gif, sub), IMGDEC_FACILITY_GIF | IMGDEC_STREAM);
  EXPECT_EQ(status(k_gif), 1u);
  // Rewritten after ReadHeader: the decode refuses it instead of dividing by its area.
  imgcodec_reset();
  sub = open_buffer(k_jpg, img_fixture_bytes("q90.jpg"));
  ASSERT_EQ(call(k_jpg, "ReadHeader", {0, sub, IMG_HDR}), 0u);
  ASSERT_EQ(set_parameter(k_jpg, sub, IMG_CS_RGB, 2), 0u);
  kit_write_bytes(IMG_BUF, empty.data(), static_cast<u32>(empty.size()));
  EXPECT_EQ(decode(k_jpg, sub), IMGDEC_FACILITY_JPG | IMGDEC_STREAM);
  EXPECT_EQ(status(k_jpg), 1u);
}

TEST_F(ImgDec, FileSourceRangesAndLoadFailures) {
  const std::vector<u8> png = img_fixture_bytes("png24.png");
  std::vector<u8> embedded(100 + png.size() + 50, 0xDD);  // the picture at offset 100 of a larger file
  std::fill(embedded.begin(), embedded.begin() + 100, 0xCC);
  std::copy(png.begin(), png.end(), embedded.begin() + 100);
  put_file("pack.bin", embedded);
  put_file("plain.png", png);
  struct row {
    const char* path;
    u64 offset;
    u32 size;
    u64 result;
    const char* log;  // a line the load prints
  };
  const std::string loaded = "[cellPngDec] Loaded " + std::to_string(png.size()) + " bytes from '/test/plain.png'";
  const row rows[] = {
      {"/test/plain.png", 0, 0, 0, loaded.c_str()},  // size 0: to the end
      {"/test/pack.bin", 100, static_cast<u32>(png.size()), 0, "Loaded"},
      {"/test/pack.bin", 100, 0, 0, "Loaded"},  // to the end: trailing bytes do not hurt the PNG
      {"/test/plain.png", png.size(), 0, 0x80611207, "File is empty or offset past end: /test/plain.png"},
      {"/test/plain.png", 0x100000000ull, 0, 0x80611207, "offset past end"},  // all 64 bits of the offset count
      {"/test/missing.png", 0, 0, 0x80611207, "Cannot open file: /test/missing.png (host: "},
      {"/elsewhere/x.png", 0, 0, 0x80611207, "Cannot translate path: /elsewhere/x.png"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::string(r.path) + " @" + std::to_string(r.offset));
    imgcodec_reset();
    const u32 sub = open_file(k_png, r.path, r.offset, r.size);
    testing::internal::CaptureStdout();
    const u64 got = call(k_png, "ReadHeader", {0, sub, IMG_HDR});
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(got, r.result);
    EXPECT_NE(out.find(r.log), std::string::npos) << out;
    if (r.result == 0) {
      EXPECT_EQ(kit_read32(IMG_HDR), 100u);
    }
  }
  // A failed load leaves the stream open with no data: the next ReadHeader tries again.
  imgcodec_reset();
  const u32 sub = open_file(k_png, "/test/later.png");
  EXPECT_EQ(call(k_png, "ReadHeader", {0, sub, IMG_HDR}), 0x80611207u);
  put_file("later.png", png);
  EXPECT_EQ(call(k_png, "ReadHeader", {0, sub, IMG_HDR}), 0u);
  // Once loaded, the data stays: removing the file changes nothing.
  ASSERT_TRUE(std::remove((g_root + "/later.png").c_str()) == 0);
  EXPECT_EQ(call(k_png, "ReadHeader", {0, sub, IMG_HDR}), 0u);
}

TEST_F(ImgDec, HandlesAndSequence) {
  for (const dec_lib* lib : {&k_png, &k_jpg, &k_gif}) {
    SCOPED_TRACE(lib->name);
    imgcodec_reset();
    const u64 f = lib->facility;
    for (u32 i = 0; i < IMGDEC_MAIN_HANDLES; i++) EXPECT_EQ(create(*lib), i);
    EXPECT_EQ(call(*lib, "Create", {IMG_OUT, 0, 0}), f | IMGDEC_BUSY);
    EXPECT_EQ(call(*lib, "Create", {0, 0, 0}), f | IMGDEC_ARG);
    EXPECT_EQ(call(*lib, "Destroy", {4}), f | IMGDEC_ARG);
    EXPECT_EQ(call(*lib, "Destroy", {3}), 0u);
    EXPECT_EQ(call(*lib, "Destroy", {3}), f | IMGDEC_ARG);  // no longer in use

    write_source(*lib, 1, nullptr, 0, 0, IMG_BUF, 16);
    for (u32 i = 0; i < IMGDEC_STREAMS; i++) EXPECT_EQ(open(*lib, i % 3), i);
    EXPECT_EQ(call(*lib, "Open", {0, IMG_OUT + 4, IMG_SRC, 0}), f | IMGDEC_BUSY);
    EXPECT_EQ(call(*lib, "Open", {3, IMG_OUT + 4, IMG_SRC, 0}), f | IMGDEC_SEQ);  // destroyed main handle
    EXPECT_EQ(call(*lib, "Open", {0, 0, IMG_SRC, 0}), f | IMGDEC_ARG);
    EXPECT_EQ(call(*lib, "Open", {0, IMG_OUT + 4, 0, 0}), f | IMGDEC_ARG);
    EXPECT_EQ(call(*lib, "Close", {0, 8}), f | IMGDEC_SEQ);

    // Before ReadHeader, SetParameter and DecodeData answer the sequence error.
    EXPECT_EQ(set_parameter(*lib, 1, IMG_CS_RGBA), f | IMGDEC_SEQ);
    EXPECT_EQ(decode(*lib, 1), f | IMGDEC_SEQ);
    EXPECT_EQ(call(*lib, "ReadHeader", {0, 1, 0}), f | IMGDEC_ARG);
    EXPECT_EQ(call(*lib, "ReadHeader", {0, 9, IMG_HDR}), f | IMGDEC_SEQ);

    // Destroy closes every stream of its main handle (0, 3 and 6 were opened on 0).
    EXPECT_EQ(call(*lib, "Destroy", {0}), 0u);
    for (u32 sub : {0u, 3u, 6u}) EXPECT_EQ(call(*lib, "Close", {0, sub}), f | IMGDEC_SEQ) << sub;
    EXPECT_EQ(call(*lib, "Close", {0, 1}), 0u);
    EXPECT_EQ(call(*lib, "Close", {0, 1}), f | IMGDEC_SEQ);
  }
  // The Part's own example: Close after Destroy answers 0x80611204 on PNG.
  imgcodec_reset();
  const u32 sub = open_buffer(k_png, img_fixture_bytes("png24.png"));
  EXPECT_EQ(call(k_png, "Destroy", {0}), 0u);
  EXPECT_EQ(call(k_png, "Close", {0, sub}), 0x80611204u);
}

TEST_F(ImgDec, DestinationsAndBuffersPastTheTopOfGuestMemoryAreRefused) {
  // PNG: the game's u64 pitch would put later rows past 4 GiB (or wrap).
  for (u64 pitch : {0x10000000ull, 0x8000000000000000ull, ~0ull}) {
    SCOPED_TRACE(pitch);
    imgcodec_reset();
    const u32 sub = open_buffer(k_png, img_fixture_bytes("png24.png"));
    ASSERT_EQ(call(k_png, "ReadHeader", {0, sub, IMG_HDR}), 0u);
    ASSERT_EQ(set_parameter(k_png, sub, IMG_CS_RGBA), 0u);
    kit_write64(IMG_DCTRL, pitch);
    kit_write32(IMG_PIX, 0x5A5A5A5A);
    EXPECT_EQ(decode(k_png, sub, IMG_PIX, IMG_DCTRL), 0x80611203u);
    EXPECT_EQ(status(k_png), 1u);
    EXPECT_EQ(kit_read32(IMG_PIX), 0x5A5A5A5Au);  // nothing written
  }
  // JPEG and GIF: packed pixels that would run past the top.
  struct row {
    const dec_lib* lib;
    const char* file;
  };
  for (const row& r : {row{&k_jpg, "q90.jpg"}, row{&k_gif, "gif.gif"}, row{&k_png, "png24.png"}}) {
    SCOPED_TRACE(r.lib->name);
    imgcodec_reset();
    const u32 sub = open_buffer(*r.lib, img_fixture_bytes(r.file));
    ASSERT_EQ(call(*r.lib, "ReadHeader", {0, sub, IMG_HDR}), 0u);
    ASSERT_EQ(set_parameter(*r.lib, sub, IMG_CS_RGBA), 0u);
    const u32 near_top = 0xFFFFFFFFu - 1000;
    kit_write32(near_top, 0x5A5A5A5A);
    EXPECT_EQ(decode(*r.lib, sub, near_top), r.lib->facility | IMGDEC_ARG);
    EXPECT_EQ(status(*r.lib), 1u);
    EXPECT_EQ(kit_read32(near_top), 0x5A5A5A5Au);
  }
  // A buffer source whose range passes 2^32, or is empty.
  for (const dec_lib* lib : {&k_png, &k_jpg, &k_gif}) {
    for (u32 size : {0x2000u, 0u}) {
      imgcodec_reset();
      write_source(*lib, 1, nullptr, 0, 0, 0xFFFFF000u, size);
      const u32 sub = open(*lib, create(*lib));
      EXPECT_EQ(call(*lib, "ReadHeader", {0, sub, IMG_HDR}), lib->facility | IMGDEC_LOAD) << lib->name << size;
    }
    // Any source select but 0 and 1 cannot be loaded.
    imgcodec_reset();
    write_source(*lib, 2, nullptr, 0, 0, IMG_BUF, 16);
    EXPECT_EQ(call(*lib, "ReadHeader", {0, open(*lib, create(*lib)), IMG_HDR}), lib->facility | IMGDEC_LOAD);
  }
}

TEST_F(ImgDec, FileNamesAreReadWithinTheirBounds) {
  // A PNG name of 2000 characters with no NUL in reach is cut to 1023.
  const std::string name = "/test/" + std::string(1994, 'n');
  kit_write_string(IMG_NAME, name.c_str());
  write_source(k_png, 0, nullptr, 0, 0, 0, 0);
  kit_write32(IMG_SRC + 4, IMG_NAME);
  const u32 sub = open(k_png, create(k_png));
  testing::internal::CaptureStdout();
  EXPECT_EQ(call(k_png, "ReadHeader", {0, sub, IMG_HDR}), 0x80611207u);
  const std::string out = testing::internal::GetCapturedStdout();
  // The host path would not fit either, so the translation fails.
  EXPECT_NE(out.find("Cannot translate path: " + name.substr(0, 1023) + "\n"), std::string::npos) << out.substr(0, 300);
  // A name that runs into the top of the guest space ends there.
  kit_write_bytes(0xFFFFFFF0u, "/test/abcdefghij", 16);
  kit_write32(IMG_SRC + 4, 0xFFFFFFF0u);
  const u32 sub2 = open(k_png, 0);
  testing::internal::CaptureStdout();
  EXPECT_EQ(call(k_png, "ReadHeader", {0, sub2, IMG_HDR}), 0x80611207u);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("Cannot open file: /test/abcdefghij (host"), std::string::npos);
  // JPEG's inline name: the 1024th byte is taken as the NUL.
  imgcodec_reset();
  write_source(k_jpg, 0, nullptr, 0, 0, 0, 0);
  for (u32 i = 0; i < 1024; i++) kit_write8(IMG_SRC + 4 + i, 'j');
  const u32 sub3 = open(k_jpg, create(k_jpg));
  testing::internal::CaptureStdout();
  EXPECT_EQ(call(k_jpg, "ReadHeader", {0, sub3, IMG_HDR}), 0x80611307u);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("Cannot translate path: " + std::string(1023, 'j') + "\n"),
            std::string::npos);
}

TEST_F(ImgDec, JpegWithAnOverfullHuffmanTableIsRefusedBeforeStb) {
  // The fixture's first table counts 1600 codes; stb_image 2.27 would write past its tables.
  const std::vector<u8> bad = img_fixture_bytes("bad_dht.jpg");
  ASSERT_FALSE(imgdec_jpeg_tables_ok(bad.data(), bad.size()));
  const std::vector<u8> good = img_fixture_bytes("q90.jpg");
  ASSERT_TRUE(imgdec_jpeg_tables_ok(good.data(), good.size()));
  // Through every library: stb detects formats itself, so a JPEG can come to any.
  struct row {
    const dec_lib* lib;
    u64 result;
  };
  for (const row& r : {row{&k_jpg, 0x80611301}, row{&k_png, 0x80611201}, row{&k_gif, 0x80611402}}) {
    imgcodec_reset();
    const u32 sub = open_buffer(*r.lib, bad);
    EXPECT_EQ(call(*r.lib, "ReadHeader", {0, sub, IMG_HDR}), r.result) << r.lib->name;
  }
  // A buffer the game rewrites after ReadHeader is checked again before decoding.
  imgcodec_reset();
  const u32 sub = open_buffer(k_jpg, good);
  ASSERT_EQ(call(k_jpg, "ReadHeader", {0, sub, IMG_HDR}), 0u);
  ASSERT_EQ(set_parameter(k_jpg, sub, IMG_CS_RGB), 0u);
  kit_write_bytes(IMG_BUF, bad.data(), static_cast<u32>(bad.size()));
  EXPECT_EQ(decode(k_jpg, sub), 0x80611302u);
  EXPECT_EQ(status(k_jpg), 1u);
}

TEST_F(ImgDec, NoCallReachesTheTransitionalHandler) {
  testing::internal::CaptureStderr();
  for (const dec_lib* lib : {&k_png, &k_jpg, &k_gif}) {
    const char* file = lib == &k_png ? "png24.png" : lib == &k_jpg ? "q90.jpg" : "gif.gif";
    const u32 sub = open_buffer(*lib, img_fixture_bytes(file));
    call(*lib, "ReadHeader", {0, sub, IMG_HDR});
    set_parameter(*lib, sub, IMG_CS_RGBA);
    decode(*lib, sub);
    call(*lib, "Close", {0, sub});
    call(*lib, "Destroy", {0});
  }
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.find("transitional handler"), std::string::npos) << err;
}

TEST_F(ImgDec, TwoThreadsOnOneLibraryKeepItsTablesWhole) {
  // Each thread decodes the same picture on handles of its own, over and over; the
  // library's lock keeps the handle and stream tables from being taken twice.
  const std::vector<u8> png = img_fixture_bytes("png24.png");
  kit_write_bytes(IMG_BUF, png.data(), static_cast<u32>(png.size()));
  write_source(k_png, 1, nullptr, 0, 0, IMG_BUF, static_cast<u32>(png.size()));
  for (u32 i = 0; i < 28; i += 4) kit_write32(IMG_PIN + i, 0);
  kit_write32(IMG_PIN + 8, IMG_CS_RGBA);
  std::atomic<int> failures{0};
  auto worker = [&](u32 t) {
    const u32 words = IMG_OUT + 0x100 * (t + 1), rec = IMG_HDR + 0x1000 * (t + 1), pix = IMG_PIX + 0x100000 * t;
    for (int round = 0; round < 40; round++) {
      bool ok = cellPngDecCreate(words, 0, 0, 0, 0, 0, 0, 0) == 0;
      const u32 main = kit_read32(words);
      ok = ok && cellPngDecOpen(main, words + 4, IMG_SRC, 0, 0, 0, 0, 0) == 0;
      const u32 sub = kit_read32(words + 4);
      ok = ok && cellPngDecReadHeader(0, sub, rec, 0, 0, 0, 0, 0) == 0;
      ok = ok && cellPngDecSetParameter(0, sub, IMG_PIN, rec + 0x100, 0, 0, 0, 0) == 0;
      ok = ok && cellPngDecDecodeData(0, sub, pix, 0, rec + 0x200, 0, 0, 0) == 0;
      ok = ok && cellPngDecClose(0, sub, 0, 0, 0, 0, 0, 0) == 0;
      ok = ok && cellPngDecDestroy(main, 0, 0, 0, 0, 0, 0, 0) == 0;
      if (!ok) failures++;
    }
  };
  testing::internal::CaptureStdout();
  std::thread a(worker, 0), b(worker, 1);
  a.join();
  b.join();
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(failures.load(), 0);
  const std::vector<u8> want = img_fixture_bytes("png24.rgba");
  EXPECT_EQ(img_guest_bytes(IMG_PIX, 24000), want);
  EXPECT_EQ(img_guest_bytes(IMG_PIX + 0x100000, 24000), want);
  // Every handle was given back.
  for (u32 i = 0; i < IMGDEC_MAIN_HANDLES; i++) EXPECT_EQ(create(k_png), i);
}

}  // namespace
