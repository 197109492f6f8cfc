// The executable loader, driven as start-up drives it: sound executables made by the
// cross tools (loader_basic), and malformed or hostile ones written by
// tools/fixtures/bad_elf.py. Each bad file is refused or its bad part skipped with
// its message, and nothing lands outside the ranges it may write.
#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "guest_kit.h"
#include "ppu_entry_scratch.h"
#include "ppu/loader.h"

// The layout of the loader_basic fixture, written at build time by tests/ppu/fixtures.cmake.
#if __has_include("loader_basic_layout.h")
#include "loader_basic_layout.h"

// Comparison and printing of the loaded ranges (found by argument lookup).
static bool operator==(const ppu_segment_range& a, const ppu_segment_range& b) {
  return a.start == b.start && a.end == b.end;
}
static void PrintTo(const ppu_segment_range& r, std::ostream* os) { *os << std::hex << "[0x" << r.start << ", 0x" << r.end << ")"; }

namespace {

// Messages must contain `text` (standard error, captured).
#define EXPECT_HAS(messages, text) EXPECT_NE((messages).find(text), std::string::npos) << (messages)

std::string bad_elf(const char* name) { return kit_fixture_path((std::string("bad_elf/") + name).c_str()); }

// Loads `path` with standard error captured.
u32 load_capturing(const std::string& path, std::string* messages) {
  kit_guest_space();
  testing::internal::CaptureStderr();
  const u32 entry = ppu_load_elf(path.c_str());
  *messages = testing::internal::GetCapturedStderr();
  return entry;
}

void fill(u32 ea, u32 size, u8 value) {
  std::vector<u8> bytes(size, value);
  kit_write_bytes(ea, bytes.data(), size);
}

bool all_equal(u32 ea, u32 size, u8 value) {
  std::vector<u8> bytes(size);
  kit_read_bytes(ea, bytes.data(), size);
  for (u8 b : bytes) {
    if (b != value) return false;
  }
  return true;
}

std::vector<ppu_segment_range> segments() { return ppu_loaded_segments; }

TEST(LoaderRefusal, FilesThatAreNotLoadableExecutablesAnswerZeroWithTheirMessage) {
  const ppu_entry_scratch scratch;
  struct row {
    const char* file;
    const char* message;
  } rows[] = {
      {"wrong_class.elf", "[ppu] not a 64-bit big-endian ELF\n"},
      {"little_endian.elf", "[ppu] not a 64-bit big-endian ELF\n"},
      {"short.elf", "[ppu] not a 64-bit big-endian ELF\n"},
      {"phentsize_zero.elf", "[ppu] program header size 0 is below 56, "},
      {"phentsize_short.elf", "[ppu] program header size 32 is below 56, "},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.file);
    std::string messages;
    EXPECT_EQ(load_capturing(bad_elf(r.file), &messages), 0u);
    EXPECT_HAS(messages, (r.message));
    EXPECT_EQ(ppu_primary_priority, PPU_PRIORITY_DEFAULT);
  }
  const std::string missing = kit_test_dir() + "/no_such.elf";
  std::string messages;
  EXPECT_EQ(load_capturing(missing, &messages), 0u);
  EXPECT_HAS(messages, ("[ppu] cannot open " + missing + "\n"));
}

TEST(LoaderRefusal, AFileOfTwoGigabytesOrMoreIsRefusedBeforeItIsRead) {
  const ppu_entry_scratch scratch;
  // A sparse file: its size is 2 GiB, its blocks are few.
  const std::string path = kit_test_dir() + "/huge.elf";
  std::vector<u8> head = kit_file_bytes(kit_fixture_path("loader_basic.elf"));
  ASSERT_TRUE(kit_write_file(path, head));
  std::error_code ec;
  std::filesystem::resize_file(path, 0x80000000ull, ec);
  ASSERT_FALSE(ec) << ec.message();
  std::string messages;
  EXPECT_EQ(load_capturing(path, &messages), 0u);
  EXPECT_HAS(messages, ("is 2 GiB or larger (0x80000000 bytes), not loaded"));
  std::filesystem::remove(path, ec);
}

TEST(LoaderSound, CopiesSegmentsAndRecordsTlsPriorityAndRanges) {
  const ppu_entry_scratch scratch;
  kit_guest_space();  // fresh zero memory, as start-up gives the loader (the scratch clears it)
  std::string messages;
  ASSERT_EQ(load_capturing(kit_fixture_path("loader_basic.elf"), &messages), loader_basic_entry);

  // The layout the cross tools were told to produce is the oracle.
  std::vector<ppu_segment_range> expected;
  for (const elfgen_phdr_row& p : loader_basic_phdrs) {
    if (p.type == PPU_PT_LOAD) expected.push_back({p.vaddr, p.vaddr + (p.filesz > p.memsz ? p.filesz : p.memsz)});
    if (p.type == PPU_PT_TLS) {
      EXPECT_EQ(ppu_tls_template.addr, p.vaddr);
      EXPECT_EQ(ppu_tls_template.filesz, p.filesz);
      EXPECT_EQ(ppu_tls_template.memsz, p.memsz);
    }
  }
  EXPECT_EQ(segments(), expected);
  EXPECT_EQ(ppu_primary_priority, loader_basic_process_param.primary_priority);

  EXPECT_EQ(kit_read32(0x10000), 0x60000000u);
  EXPECT_EQ(kit_read32(0x10010), 0x4E800020u);
  EXPECT_TRUE(all_equal(0x10014, 0x2000 - 0x14, 0));
  EXPECT_EQ(kit_read32(loader_basic_entry), loader_basic_code);
  EXPECT_EQ(kit_read32(loader_basic_entry + 4), loader_basic_toc);
  EXPECT_EQ(kit_read_string(loader_basic_greeting), "velmora");
  EXPECT_EQ(kit_read64(0x20040), 0x1122334455667788ull);

  EXPECT_HAS(messages, ("[ppu] PT_TLS template vaddr=0x00020040 filesz=0x10 memsz=0x1800\n"));
  EXPECT_HAS(messages, ("[ppu] primary thread priority 1500\n"));
  EXPECT_HAS(messages, ("[ppu] loaded 2 PT_LOAD segments, entry OPD 0x00020000\n"));
}

TEST(LoaderSound, HooksSeeTheQueryAtTheStartAndTheDiagnosticsAfterTheLoad) {
  const ppu_entry_scratch scratch;
  static u64 (*seen_query)(u64, u64);
  static size_t segments_at_hook;
  static int diagnostics_started;
  seen_query = nullptr;
  segments_at_hook = 99;
  diagnostics_started = 0;
  g_ppu_loader_hooks.set_layout_hook = [](u64 (*q)(u64, u64)) {
    seen_query = q;
    segments_at_hook = ppu_loaded_segments.size();
  };
  g_ppu_loader_hooks.start_image_diagnostics = [] { diagnostics_started = static_cast<int>(ppu_loaded_segments.size()); };
  std::string messages;
  EXPECT_EQ(load_capturing(kit_fixture_path("loader_basic.elf"), &messages), loader_basic_entry);
  g_ppu_loader_hooks = {};
  EXPECT_EQ(seen_query, &ppu_segment_query);
  EXPECT_EQ(segments_at_hook, 0u);  // cleared before any segment is copied
  EXPECT_EQ(diagnostics_started, 2);
}

TEST(LoaderParameters, OnlySoundParametersBelow3072SetThePriority) {
  const ppu_entry_scratch scratch;
  struct row {
    const char* file;
    u32 priority;
    const char* message;
  } rows[] = {
      {"param_priority_3071.elf", 3071, "[ppu] primary thread priority 3071\n"},
      {"param_bad_magic.elf", 1001, "process parameters ignored: magic 0x13BCC5F7"},
      {"param_priority_3072.elf", 1001, "process parameters ignored: priority 3072"},
      {"param_size_too_big.elf", 1001, "process parameters ignored: size 0x40"},
      {"param_short.elf", 1001, "process parameters ignored: record"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.file);
    std::string messages;
    EXPECT_EQ(load_capturing(bad_elf(r.file), &messages), 0x20000u);
    EXPECT_EQ(ppu_primary_priority, r.priority);  // each load starts again from 1001
    EXPECT_HAS(messages, (r.message));
  }
}

TEST(LoaderBounds, HostileRangesAreSkippedAndNothingIsWrittenOutsideGuestSpace) {
  const ppu_entry_scratch scratch;
  kit_guest_space();
  // Where a truncated address or a wrapped copy would land.
  fill(0x300000, 0x100, 0x11);
  fill(0xFFFFF000, 0x1000, 0x22);
  fill(0x400000, 0x200, 0x33);
  fill(0x500000, 0x100, 0x44);
  std::string messages;
  EXPECT_EQ(load_capturing(bad_elf("hostile_ranges.elf"), &messages), 0x20000u);
  EXPECT_EQ(segments(), (std::vector<ppu_segment_range>{{0x20000, 0x20100}}));
  EXPECT_TRUE(all_equal(0x300000, 0x100, 0x11));
  EXPECT_TRUE(all_equal(0xFFFFF000, 0x1000, 0x22));
  EXPECT_TRUE(all_equal(0x400000, 0x200, 0x33));
  EXPECT_TRUE(all_equal(0x500000, 0x100, 0x44));
  EXPECT_HAS(messages, ("[ppu] segment 0 guest range 0x100300000+0x100 leaves the guest space, skipped\n"));
  EXPECT_HAS(messages, ("[ppu] segment 1 guest range 0xFFFFF000+0x2000 leaves the guest space, skipped\n"));
  EXPECT_HAS(messages, ("[ppu] segment 2 file range 0xFFFFFFFFFFFFFF00+0x200 exceeds ELF (0x110C), skipped\n"));
  EXPECT_HAS(messages, ("[ppu] segment 3 file range 0x1000+0x100000 exceeds ELF (0x110C), skipped\n"));
  EXPECT_HAS(messages, ("[ppu] loaded 1 PT_LOAD segments, entry OPD 0x00020000\n"));
}

TEST(LoaderBounds, TheHeaderScanStopsAtTheLastHeaderInsideTheFile) {
  const ppu_entry_scratch scratch;
  struct row {
    const char* file;
    std::vector<ppu_segment_range> loaded;
  } rows[] = {
      {"phdr_past_end.elf", {{0x10000, 0x11000}, {0x20000, 0x20100}}},
      {"phoff_wraps.elf", {}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.file);
    std::string messages;
    EXPECT_EQ(load_capturing(bad_elf(r.file), &messages), 0x20000u);
    EXPECT_EQ(segments(), r.loaded);
  }
}

TEST(LoaderBounds, ZeroSizedSegments) {
  const ppu_entry_scratch scratch;
  kit_guest_space();
  // The space a load finds is fresh zero memory (the scratch clears it), so the
  // zero-filled part is left as it is.
  fill(0x700000, 0x10, 0x55);
  std::string messages;
  EXPECT_EQ(load_capturing(bad_elf("zero_sizes.elf"), &messages), 0x20000u);
  // filesz 0, memsz 0x1000: zero and counted; memsz 0: neither copied nor counted.
  EXPECT_EQ(segments(), (std::vector<ppu_segment_range>{{0x600000, 0x601000}, {0x20000, 0x20100}}));
  EXPECT_TRUE(all_equal(0x600000, 0x1000, 0));
  EXPECT_TRUE(all_equal(0x700000, 0x10, 0x55));
  EXPECT_HAS(messages, ("[ppu] loaded 2 PT_LOAD segments"));
}

// A zero-filled part clears what an earlier segment of the same load wrote there, and
// only that: the rest of the space is already zero, so a memory size up to the top of
// the space costs nothing (neither zeroed nor committed).
TEST(LoaderBounds, ZeroFilledPartsClearOnlyWhatTheLoadWrote) {
  const ppu_entry_scratch scratch;
  std::string messages;
  EXPECT_EQ(load_capturing(bad_elf("bss_over_earlier.elf"), &messages), 0x20000u);
  EXPECT_TRUE(all_equal(0x600000, 0x80, 0xAB));
  EXPECT_TRUE(all_equal(0x600080, 0x100, 0));
  EXPECT_EQ(segments(), (std::vector<ppu_segment_range>{{0x600000, 0x600100}, {0x600080, 0x600180}, {0x20000, 0x20100}}));

  struct row {
    const char* file;
    u32 entry;
    std::vector<ppu_segment_range> loaded;
    const char* message;
  } rows[] = {
      {"huge_memsz.elf", 0x10000, {{0x10000, 0x100000000}}, "[ppu] loaded 1 PT_LOAD segments"},
      {"memsz_whole_space.elf", 0x10000, {}, "[ppu] segment 0 guest range 0x0+0x100000000 leaves the guest space"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.file);
    EXPECT_EQ(load_capturing(bad_elf(r.file), &messages), r.entry);
    EXPECT_EQ(segments(), r.loaded);
    EXPECT_HAS(messages, (r.message));
  }
  u8 head[4];
  kit_read_bytes(0x10000, head, 4);  // huge_memsz's file bytes: the ELF header itself
  EXPECT_EQ(head[0], 0x7F);
  EXPECT_EQ(head[1], 'E');
}

TEST(LoaderTls, TemplatesAreClampedToTheirMemorySizeAndKeptInsideGuestSpace) {
  const ppu_entry_scratch scratch;
  struct row {
    const char* file;
    ppu_tls_template_info tls;
    const char* message;
  } rows[] = {
      {"tls_filesz_over_memsz.elf", {0x20040, 0x80, 0x80}, "[ppu] PT_TLS filesz=0x100 exceeds memsz=0x80, clamped\n"},
      {"tls_outside.elf", {0, 0, 0}, "[ppu] PT_TLS template vaddr=0xFFFFFF00 memsz=0x200 leaves the guest space, ignored\n"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.file);
    std::string messages;
    EXPECT_EQ(load_capturing(bad_elf(r.file), &messages), 0x20000u);
    EXPECT_EQ(ppu_tls_template.addr, r.tls.addr);
    EXPECT_EQ(ppu_tls_template.filesz, r.tls.filesz);
    EXPECT_EQ(ppu_tls_template.memsz, r.tls.memsz);
    EXPECT_HAS(messages, (r.message));
  }
}

TEST(LoaderSegmentQuery, AnswersTheGreatestEndOfTheOverlappingSegments) {
  const ppu_entry_scratch scratch;
  ppu_loaded_segments = {{0x10000, 0x8A0000}, {0x900000, 0x910000}, {0x905000, 0x920000}};
  struct row {
    u64 start, end, answer;
  } rows[] = {
      {0x10000, 0x20000, 0x8A0000},   // inside the first segment
      {0x8A0000, 0x8B0000, 0x8A0000}, // touching its end only: no overlap
      {0x8F0000, 0x901000, 0x910000},
      {0x908000, 0x909000, 0x920000}, // two overlap: the greater end
      {0x930000, 0x940000, 0x930000}, // none
  };
  for (const row& r : rows) {
    EXPECT_EQ(ppu_segment_query(r.start, r.end), r.answer) << std::hex << r.start << "-" << r.end;
  }
  ppu_loaded_segments.clear();
  EXPECT_EQ(ppu_segment_query(0x10000, 0x20000), 0x10000u);
}

}  // namespace

#else
TEST(LoaderFixtures, FixturesAreBuilt) {
  FAIL() << "loader_basic_layout.h is missing: tests/ppu/CMakeLists.txt must include fixtures.cmake";
}
#endif
