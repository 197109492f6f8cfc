// The function registry: registration order decides, image-0 wildcards, the full
// registry's one FATAL line, regions and signatures, and the cross-image report.
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "spu_test_fns.h"

namespace {

using SpuRegistry = SpuRegistryFixture;

// A reference copy of one registration. The tests compare the real registry with a plain list of
// these, kept in the order the registrations were made.
struct model_entry {
  u32 a;
  i32 image;
  int fn;
};

// Scans from the oldest entry, so the first match wins even when a later one names the exact
// image. Image 0 matches on either side. With {0x100, 5, 0} then {0x100, 0, 1}, image 7 gets 1,
// while images 5 and 0 get 0. Without a match the result is -1, since 0 is a valid function index.
int model_lookup(const std::vector<model_entry>& m, u32 a, i32 image) {
  for (const model_entry& e : m)
    if (e.a == a && (image == 0 || e.image == 0 || e.image == image)) return e.fn;
  return -1;
}

TEST_F(SpuRegistry, FirstInRegistrationOrderWins) {
  // The fixed seed gives the same sequence on every run, so a mismatch can be reproduced.
  std::mt19937 rng(38);
  const u32 addrs[] = {0x100, 0x200, 0x15000};
  const i32 images[] = {0, 5, 7, 0x10000123};
  std::vector<model_entry> model;
  // Lookups served by a wildcard write reports to stderr; they are captured here and thrown away.
  testing::internal::CaptureStderr();
  // 40 registrations fall on only 12 address and image pairs, so many are duplicates. The final
  // count of 40 shows that duplicates are kept, not merged.
  for (int i = 0; i < 40; ++i) {
    u32 a = addrs[rng() % 3];
    i32 image = images[rng() % 4];
    spu_registry_set_image(image);
    spu_register_function(a, spu_test_fn_at(i));
    model.push_back({a, image, i & 15});
  }
  // Image 9 is never registered, so only image-0 entries can serve it.
  for (u32 a : addrs)
    for (i32 q : {0, 5, 7, 9, 0x10000123}) {
      int want = model_lookup(model, a, q);
      spu_fn got = spu_lookup_function(a, q);
      if (want < 0) EXPECT_EQ(got, nullptr);
      else EXPECT_EQ(got, spu_test_fn_at(want)) << std::hex << a << " image " << q;
    }
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(spu_lookup_function(0x300, 5), nullptr);
  EXPECT_EQ(spu_registry_count(), 40u);
}

TEST_F(SpuRegistry, WildcardServesAnotherImageAndIsReportedOnce) {
  spu_registry_set_image(0);
  spu_register_function(0x800, spu_test_fn_at(1));
  spu_registry_set_image(5);
  spu_register_function(0x800, spu_test_fn_at(2));
  spu_register_function(0x900, spu_test_fn_at(3));
  // Reverse order for 0x900: image 5 is registered before the wildcard, so its own entry serves
  // it.
  spu_registry_set_image(0);
  spu_register_function(0x900, spu_test_fn_at(4));
  testing::internal::CaptureStderr();
  EXPECT_EQ(spu_lookup_function(0x800, 5), spu_test_fn_at(1));  // image 0 came first
  EXPECT_EQ(spu_lookup_function(0x800, 5), spu_test_fn_at(1));
  EXPECT_EQ(spu_lookup_function(0x900, 5), spu_test_fn_at(3));
  EXPECT_EQ(spu_lookup_function(0x900, 0), spu_test_fn_at(3));  // image 0: the first entry
  std::string err = testing::internal::GetCapturedStderr();
  const std::string line =
      "[spu] CROSS-IMAGE dispatch: LS 0x00800 requested by image 5, served by image 0's function (id-0 wildcard).";
  EXPECT_NE(err.find(line), std::string::npos) << err;
  // First and last positions agree only if the line occurs once, although 0x800 was looked up
  // twice. The check before it rules out both being npos.
  EXPECT_EQ(err.find(line), err.rfind(line));
  // The owner is the image of the first entry at the address. Unregistered gives -1, because 0 is
  // itself an image.
  EXPECT_EQ(spu_image_of_address(0x800), 0);
  EXPECT_EQ(spu_image_of_address(0x900), 5);
  EXPECT_EQ(spu_image_of_address(0xA00), -1);
  EXPECT_EQ(spu_is_lifted_address(0x900), 1);
  EXPECT_EQ(spu_is_lifted_address(0xA00), 0);
}

TEST_F(SpuRegistry, FullRegistryLogsOneFatalLine) {
  spu_registry_set_image(3);
  // The addresses wrap around the local store many times before the table is full, so repeated
  // addresses use up entries too.
  for (u32 i = 0; i < SPU_FN_REGISTRY_MAX; ++i) spu_register_function((i * 4) & SPU_LS_MASK, spu_test_fn_at(0));
  // Capture starts after the fill, and the whole text is compared below, so a second line for
  // 0xAC0 would fail the test.
  testing::internal::CaptureStderr();
  spu_register_function(0xABC, spu_test_fn_at(1));
  spu_register_function(0xAC0, spu_test_fn_at(2));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err,
            "[spu] FATAL: SPU function registry full at 262144 entries (SPU_FN_REGISTRY_MAX=262144) -- image 3 "
            "function 0x00ABC and all later registrations DROPPED. Raise SPU_FN_REGISTRY_MAX.\n");
  EXPECT_EQ(spu_registry_count(), SPU_FN_REGISTRY_MAX);
}

TEST_F(SpuRegistry, RegionRefusals) {
  static const u8 bytes[16] = {1, 2, 3};
  const spu_region_piece good{0x2000, 16, bytes};
  struct row {
    const char* why;
    u32 base, size;
    i32 image;
    spu_region_piece piece;
    u32 count;
    bool pieces;
  };
  // Each row spoils one argument of an otherwise acceptable call. For the last one, 0x20F8 + 16 =
  // 0x2108 lies past the region's end at 0x2100.
  const row rows[] = {
      {"base at the LS end", 0x40000, 0x100, 200, good, 1, true},
      {"size 0", 0x2000, 0, 200, good, 1, true},
      {"size past the LS", 0x3FF00, 0x200, 200, {0x3FF00, 16, bytes}, 1, true},
      {"image 0", 0x2000, 0x100, 0, good, 1, true},
      {"no pieces", 0x2000, 0x100, 200, good, 1, false},
      {"piece count 0", 0x2000, 0x100, 200, good, 0, true},
      {"piece count 9", 0x2000, 0x100, 200, good, 9, true},
      {"piece without bytes", 0x2000, 0x100, 200, {0x2000, 16, nullptr}, 1, true},
      {"piece length 0", 0x2000, 0x100, 200, {0x2000, 0, bytes}, 1, true},
      {"piece below the base", 0x2000, 0x100, 200, {0x1FF0, 16, bytes}, 1, true},
      {"piece longer than the region", 0x2000, 0x10, 200, {0x2000, 0x20, bytes}, 1, true},
      {"piece past the region's end", 0x2000, 0x100, 200, {0x20F8, 16, bytes}, 1, true},
  };
  for (const row& r : rows) {
    // Nine real elements, so even the row with count 9 describes memory that exists.
    spu_region_piece pieces[9] = {r.piece, r.piece, r.piece, r.piece, r.piece, r.piece, r.piece, r.piece, r.piece};
    EXPECT_FALSE(spu_register_verified_region(0x500000, r.base, r.size, r.image, r.pieces ? pieces : nullptr, r.count))
        << r.why;
  }
  EXPECT_EQ(spu_region_count(), 0u);
  EXPECT_FALSE(spu_region_ea_present(0x500000));
  // The same address is accepted now, so the refusals above came from the arguments and left
  // nothing behind.
  EXPECT_TRUE(spu_register_verified_region(0x500000, 0x2000, 0x100, 200, &good, 1));
  EXPECT_TRUE(spu_region_ea_present(0x500000));
  EXPECT_EQ(spu_region_count(), 1u);
  // The pieces are copied: the caller's bytes may go away.
  EXPECT_NE(spu_region_at(0)->pieces[0].bytes, bytes);
  EXPECT_EQ(spu_region_at(0)->pieces[0].bytes[1], 2);
  // Starts at 1 because one region is already registered. Only the main-memory address changes;
  // sharing a local-store range and image is allowed.
  for (u32 i = 1; i < SPU_REGION_MAX; ++i) EXPECT_TRUE(spu_register_verified_region(0x600000 + i * 0x1000, 0x2000, 0x100, 200, &good, 1));
  EXPECT_FALSE(spu_register_verified_region(0x700000, 0x2000, 0x100, 200, &good, 1)) << "table full";
}

TEST_F(SpuRegistry, OverlaySignatures) {
  u8 ls[16] = {0xAA, 0xBB};
  // 0 means no signature matched.
  EXPECT_EQ(spurs_overlay_signature_find(ls), 0);
  EXPECT_FALSE(spu_signatures_present());
  u8 other[16] = {0x11};
  spu_register_overlay_signature(other, 201);
  spu_register_overlay_signature(ls, 202);
  // The same bytes under a second image: the earlier registration, 202, must still be found.
  spu_register_overlay_signature(ls, 203);
  EXPECT_TRUE(spu_signatures_present());
  EXPECT_EQ(spurs_overlay_signature_find(ls), 202);
  EXPECT_EQ(spurs_overlay_signature_find(other), 201);
}

// Cross-image reports from several SPU threads at once keep the table within its
// bound (the run under tsan shows the table's guard).
TEST_F(SpuRegistry, CrossImageReportsFromSeveralThreads) {
  // Everything is registered under image 0, so requests from images 10 and 11 are all cross-image.
  spu_registry_set_image(0);
  for (u32 i = 0; i < 40; ++i) spu_register_function(0x1000 + 4 * i, spu_test_fn_at(i));
  testing::internal::CaptureStderr();
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t)
    threads.emplace_back([t] {
      // Even threads ask as image 10 and odd ones as 11, three threads each, and each thread asks
      // once per address.
      for (u32 i = 0; i < 40; ++i) EXPECT_EQ(spu_lookup_function(0x1000 + 4 * i, 10 + (t & 1)), spu_test_fn_at(i));
    });
  // All threads must finish before the capture ends, or their last lines would be missed.
  for (std::thread& t : threads) t.join();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(spu_cross_image_count(), SPU_CROSS_IMAGE_MAX);
  // 80 distinct triples, each asked by three threads: the 64 in the table are logged
  // once each, the 16 beyond it every time they come.
  size_t lines = 0;
  for (size_t p = err.find("CROSS-IMAGE"); p != std::string::npos; p = err.find("CROSS-IMAGE", p + 1)) ++lines;
  // Which triples get a table slot depends on thread timing, but the total does not: 64 + 48 =
  // 112.
  EXPECT_EQ(lines, 64u + 16u * 3u);
}

}  // namespace
