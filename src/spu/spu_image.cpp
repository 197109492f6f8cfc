// SPU images (see spu_image.h): the segment table from an ELF's program headers, the
// three importers, the pending raw-SPU image and the image switches.
#include "spu/spu_image.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fs/fs.h"
#include "guest_endian.h"
#include "host/host.h"
#include "lv2/lv2.h"
#include "ppu/env_switch.h"
#include "ppu/ftab.h"
#include "ppu/store_protocol.h"
#include "ppu/vm.h"
#include "spu/spu_limits.h"
#include "spu/spu_workload.h"

spu_last_import_info spu_last_import;
raw_spu_pending raw_spu_pending_image;

namespace {

// First address past the 32-bit guest space. It is 64 bits wide so that an end address can be
// computed and compared without wrapping.
constexpr u64 k_guest_top = 0x100000000ull;

struct image_switches {
  bool image_diag;          // SPU_IMAGE_DIAG
  std::string dump_import;  // SPU_DUMP_IMPORT folder ("" off)
  std::string raw_dump;     // SPU_RAW_DUMP file ("" off)
};
env_switch_table<image_switches> g_switches;
const image_switches& switches() {
  return g_switches.get([] {
    image_switches s;
    s.image_diag = env_present("SPU_IMAGE_DIAG");
    if (const char* v = env_text("SPU_DUMP_IMPORT")) s.dump_import = v;
    if (const char* v = env_text("SPU_RAW_DUMP")) s.raw_dump = v;
    return s;
  });
}

// Both positions move forward and wrap to their base. Tables and staged files are not freed, so
// after a wrap new ones overwrite the oldest.
u32 g_table_next = SPU_SEGMENT_AREA_BASE;
u32 g_staging_next = SPU_STAGING_BASE;
struct import_pair {
  u32 image;
  u32 elf;
};
import_pair g_lookup[SPU_IMPORT_LOOKUP_MAX];
u32 g_dumped[SPU_IMPORT_DUMPS_MAX];
u32 g_dump_count = 0;
u32 g_backtraces = 0;

// Guest words of one importer: the slow paths (_sys_spu_image_import, so the store
// protocol's watchers and the raw SPU windows see them) or plain big-endian access.
struct word_io {
  u32 (*read32)(u32 ea);
  void (*write32)(u32 ea, u32 value);
};
u32 plain_read32(u32 ea) { return be_load32(vm_ptr(ea)); }
const word_io k_slow_io = {vm_read32, vm_write32};
const word_io k_plain_io = {plain_read32, vm_store32_hle};

u16 read16(u32 ea) { return be_load16(vm_ptr(ea)); }
// The range test keeps all four bytes inside guest memory before they are read. The literal is
// split because E is a hex digit and would otherwise join the \x7F escape.
bool has_magic(u32 elf) { return elf <= k_guest_top - 4 && std::memcmp(vm_ptr(elf), "\x7F" "ELF", 4) == 0; }

struct segment {
  u32 type, ls, size, source;
};

struct table_result {
  u32 entry;
  u32 table;  // 0 when no entry was made
  u32 count;
  segment first, last;
};

// Carves the table at the current position (wrapping to the base first when n entries
// would pass the end of the area) and advances the position past it.
u32 carve_table(u32 n) {
  // The sum is 64-bit so it cannot wrap. With room for 5 entries left, a table of 6 starts at the
  // base; the second test catches a position set too low through spu_segment_table_next_set.
  if (static_cast<u64>(g_table_next) + static_cast<u64>(SPU_SEGMENT_SIZE) * n > SPU_SEGMENT_AREA_END ||
      g_table_next < SPU_SEGMENT_AREA_BASE)
    g_table_next = SPU_SEGMENT_AREA_BASE;
  const u32 start = g_table_next;
  g_table_next = start + SPU_SEGMENT_SIZE * n;
  if (g_table_next >= SPU_SEGMENT_AREA_END) g_table_next = SPU_SEGMENT_AREA_BASE;
  return start;
}

// The segment table from the program headers: a copy entry per loadable header, and a
// fill entry for its zero tail while fewer than 31 entries preceded the copy; at most 32.
// Headers (and segment bytes) that would reach past the 4 GiB space make nothing.
table_result build_table(u32 elf, const word_io& io) {
  table_result r{};
  // Offsets are those of the 32-bit ELF header: entry at 24, program header offset at 28, entry
  // size at 42, count at 44.
  r.entry = io.read32(elf + 24);
  const u64 phoff = io.read32(elf + 28);
  u64 phentsize = read16(elf + 42);
  // A zero entry size would make each step read the same header, so the standard 32 bytes stand
  // in.
  if (phentsize == 0) phentsize = 32;
  const u32 phnum = read16(elf + 44);
  segment made[SPU_IMAGE_SEGMENTS_MAX];
  u32 n = 0;
  for (u32 i = 0; i < phnum && n < SPU_IMAGE_SEGMENTS_MAX; i++) {
    const u64 h64 = elf + phoff + phentsize * i;
    // Ends the walk, since later headers lie higher still; a segment whose bytes do not fit is
    // merely skipped, further down.
    if (h64 + 32 > k_guest_top) break;
    const u32 h = static_cast<u32>(h64);
    if (io.read32(h) != 1) continue;
    const u32 offset = io.read32(h + 4), vaddr = io.read32(h + 8);
    const u32 filesz = io.read32(h + 16), memsz = io.read32(h + 20);
    const u64 source = static_cast<u64>(elf) + offset;
    if (source + filesz > k_guest_top) continue;
    // A header with vaddr 0x3000, filesz 0x200 and memsz 0x500 makes a copy of 0x200 bytes to
    // 0x3000 and then a fill of 0x300 bytes at 0x3200.
    made[n++] = {SPU_SEGMENT_COPY, vaddr, filesz, static_cast<u32>(source)};
    if (filesz < memsz && n < SPU_IMAGE_SEGMENTS_MAX)
      made[n++] = {SPU_SEGMENT_FILL, vaddr + filesz, memsz - filesz, 0};
  }
  r.count = n;
  if (n == 0) {
    carve_table(0);  // only the wrap test
    return r;
  }
  r.table = carve_table(n);
  for (u32 i = 0; i < n; i++) {
    const u32 e = r.table + SPU_SEGMENT_SIZE * i;
    io.write32(e, made[i].type);
    io.write32(e + 4, made[i].ls);
    io.write32(e + 8, made[i].size);
    io.write32(e + 16, made[i].source);
    io.write32(e + 20, made[i].source);
  }
  r.first = made[0];
  r.last = made[n - 1];
  return r;
}

// Word 0 becomes 0, in place of the 1 that sys_spu_image_open puts there before an import, and
// thread initialise later takes the entry from +4.
void write_record(u32 image, const table_result& t, const word_io& io) {
  io.write32(image, 0);
  io.write32(image + 4, t.entry);
  io.write32(image + 8, t.table);
  io.write32(image + 12, t.count);
}

void zero_record(u32 image) {
  for (u32 i = 0; i < SPU_IMAGE_RECORD_SIZE; i += 4) vm_store32_hle(image + i, 0);
}

// image must not be 0, since that marks a free pair. The first pass updates a known image in place
// so it never gets two pairs; when no pair is free the new one is not kept.
void record_lookup(u32 image, u32 elf) {
  for (import_pair& p : g_lookup)
    if (p.image == image) {
      p.elf = elf;
      return;
    }
  for (import_pair& p : g_lookup)
    if (p.image == 0) {
      p = {image, elf};
      return;
    }
}

// SPU_IMAGE_DIAG: the entries, then the scan of 2 KiB around r6 for two known markers.
void image_diag(const table_result& t, u32 r6) {
  for (u32 i = 0; i < t.count; i++) {
    const u32 e = t.table + SPU_SEGMENT_SIZE * i;
    std::printf("        seg[%d] type=%u ls=0x%05X size=%u src=0x%08X%08X\n", static_cast<int>(i), vm_read32(e),
                vm_read32(e + 4), vm_read32(e + 8), vm_read32(e + 16), vm_read32(e + 20));
  }
  const u32 lo = r6 >= 1024 ? r6 - 1024 : 0;
  // The counter is 64-bit so the loop can end at the top of guest memory, and a + 8 leaves room
  // for the second word of the pair.
  for (u64 a = lo; a + 8 <= static_cast<u64>(lo) + 2048 && a + 8 <= k_guest_top; a += 4) {
    const u32 w = vm_read32(static_cast<u32>(a));
    if (w == 0x0052E1E8) std::printf("[HLE]   r6 scan: 0x0052E1E8 at 0x%08X\n", static_cast<u32>(a));
    if (w == 0x248 && vm_read32(static_cast<u32>(a + 4)) == 0x2CB0)
      std::printf("[HLE]   r6 scan: {0x248, 0x2CB0} at 0x%08X\n", static_cast<u32>(a));
  }
}

// SPU_DUMP_IMPORT: the ELF's bytes (loadable ends, or the section-header end when larger
// and below 4 MiB) once per ELF address.
void dump_import(u32 elf, const std::string& folder) {
  for (u32 i = 0; i < g_dump_count; i++)
    if (g_dumped[i] == elf) return;
  if (g_dump_count >= SPU_IMPORT_DUMPS_MAX) return;
  // Noted before the file is opened, so a failed open is not tried again for this address.
  g_dumped[g_dump_count++] = elf;
  const u64 phoff = be_load32(vm_ptr(elf + 28));
  const u64 phentsize = read16(elf + 42) ? read16(elf + 42) : 32;
  u64 size = 64;
  for (u32 i = 0, n = read16(elf + 44); i < n; i++) {
    const u64 h = elf + phoff + phentsize * i;
    if (h + 32 > k_guest_top) break;
    if (be_load32(vm_ptr(static_cast<u32>(h))) != 1) continue;
    const u64 end = static_cast<u64>(be_load32(vm_ptr(static_cast<u32>(h + 4)))) + be_load32(vm_ptr(static_cast<u32>(h + 16)));
    if (end > size) size = end;
  }
  // End of the section header table: offset at 32 plus entry size at 46 times count at 48. An
  // offset of 0x5000 with 20 entries of 40 bytes gives 0x5320.
  const u64 sh_end = static_cast<u64>(be_load32(vm_ptr(elf + 32))) + static_cast<u64>(read16(elf + 46)) * read16(elf + 48);
  if (sh_end > size && sh_end < 0x400000) size = sh_end;
  if (elf + size > k_guest_top) size = k_guest_top - elf;
  char path[1100];
  std::snprintf(path, sizeof path, "%s/import_%08X.elf", folder.c_str(), elf);
  std::FILE* f = host_fopen(path, "wb");
  if (!f) return;
  std::fwrite(vm_ptr(elf), 1, size, f);
  std::fclose(f);
  std::printf("[SPU] import dumped: %s (%u bytes)\n", path, static_cast<u32>(size));
}

// The first three imports of the process: the translated guest functions among the
// calling thread's 24 innermost host return addresses.
void import_backtrace() {
  if (g_backtraces >= 3) return;
  g_backtraces++;
  void* frames[24];
  const int n = host_backtrace(frames, 24, 0);
  std::string line = "[SPU]   import bt:";
  for (int i = 0; i < n; i++) {
    u32 guest = 0;
    u64 distance = 0;
    // A frame 80 KiB or more from the nearest translated function is left out, as too far away to
    // belong to it.
    if (!ppu_ftab_nearest(reinterpret_cast<u64>(frames[i]), &guest, &distance) || distance >= 81920) continue;
    char word[16];
    std::snprintf(word, sizeof word, " %08X", guest);
    line += word;
  }
  std::printf("%s\n", line.c_str());
}

}  // namespace

// Fingerprints the ELF, looks for a translated program under that value and leaves the outcome in
// raw_spu_pending_image. An early return leaves the earlier pending image as it was.
void raw_spu_image_import(u32 elf, u32 entry) {
  // 52 bytes is the size of a 32-bit ELF header, which the reads below need in full.
  if (vm_base == nullptr || elf > k_guest_top - 52) return;
  // The file length is taken as the end of the section header table, so the fingerprint covers
  // everything up to there.
  const u64 size = static_cast<u64>(be_load32(vm_ptr(elf + 32))) + static_cast<u64>(read16(elf + 46)) * read16(elf + 48);
  if (size == 0 || size > SPU_IMAGE_FILE_MAX || elf + size > k_guest_top) return;
  const u8* bytes = vm_ptr(elf);
  const image_switches& s = switches();
  if (!s.raw_dump.empty()) {
    if (std::FILE* f = host_fopen(s.raw_dump.c_str(), "wb")) {
      std::fwrite(bytes, 1, size, f);
      std::fclose(f);
      std::printf("[spu-raw] dumped %u bytes to %s%c", static_cast<u32>(size), s.raw_dump.c_str(), '\n');
    }
  }
  const u64 fp = spu_image_fingerprint(bytes, size);
  i32 image_id = 0;
  spu_fn fn = spu_workload_lookup(fp, &image_id);
  // Stored also when fn is null, so an earlier import's program is not left pending for this ELF.
  raw_spu_pending_image = {fn, image_id, entry};
  std::printf("[spu-raw] image_import src=0x%08X len=%u entry=0x%05X fp=0x%016llX -> %s\n", elf, static_cast<u32>(size),
              entry, static_cast<unsigned long long>(fp),
              fn ? "lifted entry registered" : "NO LIFTED IMAGE (SPU will not run)");
}

void _sys_spu_image_import(ppu_context* ctx) {
  const u32 image = static_cast<u32>(ctx->gpr[3]), elf = static_cast<u32>(ctx->gpr[4]);
  const u32 r5 = static_cast<u32>(ctx->gpr[5]), r6 = static_cast<u32>(ctx->gpr[6]);
  std::printf("[HLE] _sys_spu_image_import(img=0x%08X src=0x%08X r5=0x%08X r6=0x%08X)\n", image, elf, r5, r6);
  // Set once the arguments are read, as r3 is also the first argument; every return below leaves 0
  // in it.
  ctx->gpr[3] = 0;
  if (image == 0 || elf == 0 || vm_base == nullptr) return;
  if (!has_magic(elf) || elf > k_guest_top - 52) {
    std::printf("[HLE] _sys_spu_image_import: src not an ELF -> no-op\n");
    return;
  }
  const table_result t = build_table(elf, k_slow_io);
  // The third value is the distance between the LS starts of the first and last entries: 0x80 and
  // 0x4000 give 0x3F80.
  if (t.count > 0) spu_last_import = {t.first.source, t.first.ls, t.last.ls - t.first.ls};
  record_lookup(image, elf);
  raw_spu_image_import(elf, t.entry);
  write_record(image, t, k_slow_io);
  std::printf("[HLE] _sys_spu_image_import -> entry=0x%05X nsegs=%d machine=%u (SPU=23)\n", t.entry,
              static_cast<int>(t.count), static_cast<u32>(read16(elf + 18)));
  if (switches().image_diag) image_diag(t, r6);
}

i64 sys_spu_image_import(ppu_context* ctx) {
  const u32 image = static_cast<u32>(ctx->gpr[3]), elf = static_cast<u32>(ctx->gpr[4]);
  if (image == 0 || elf == 0 || vm_base == nullptr) {
    if (image != 0 && vm_base != nullptr) zero_record(image);
    return lv2_code(CELL_EFAULT);
  }
  if (!has_magic(elf) || elf > k_guest_top - 52) {
    zero_record(image);
    std::printf("[SPU] image_import img=0x%08X src=0x%08X -- not an ELF\n", image, elf);
    return lv2_code(0x80010007);
  }
  const std::string& dump = switches().dump_import;
  if (!dump.empty()) dump_import(elf, dump);
  // Read straight from the header, because the raw import runs before build_table returns its own
  // copy.
  const u32 entry = plain_read32(elf + 24);
  raw_spu_image_import(elf, entry);
  const table_result t = build_table(elf, k_plain_io);
  write_record(image, t, k_plain_io);
  std::printf("[SPU] image_import img=0x%08X src=0x%08X -> entry=0x%05X nsegs=%d\n", image, elf, t.entry,
              static_cast<int>(t.count));
  import_backtrace();
  return 0;
}

i64 sys_spu_image_open(ppu_context* ctx) {
  const u32 image = static_cast<u32>(ctx->gpr[3]), path_ea = static_cast<u32>(ctx->gpr[4]);
  if (image != 0 && vm_base != nullptr) {
    zero_record(image);
    // The open failures below return 0 and leave the record like this, a 1 followed by zeros; a
    // successful import overwrites its first four words.
    vm_store32_hle(image, 1);
  }
  if (path_ea == 0 || vm_base == nullptr) {
    std::printf("[SPU] image_open img=0x%08X path=NULL \u2014 empty image\n", image);
    return 0;
  }
  char guest[1024];
  vm_read_cstring(path_ea, guest, sizeof guest);
  char host[1024] = "";
  std::int64_t size = -1;
  if (sys_fs_host_path(guest, host, sizeof host)) size = host_file_size(host);
  if (size < 0) {
    std::printf("[SPU] image_open img=0x%08X path='%s' (host: %s) \u2014 open failed\n", image, guest, host);
    return 0;
  }
  if (size < 1 || size > SPU_IMAGE_FILE_MAX) {
    std::printf("[SPU] image_open img=0x%08X path='%s' \u2014 implausible size %ld\n", image, guest, static_cast<long>(size));
    return 0;
  }
  std::vector<u8> bytes(static_cast<size_t>(size));
  const std::int64_t got = host_file_read_at(host, 0, bytes.data(), bytes.size());
  if (got != size) {
    std::printf("[SPU] image_open img=0x%08X path='%s' \u2014 short read (%zu of %ld)\n", image, guest,
                static_cast<size_t>(got < 0 ? 0 : got), static_cast<long>(size));
    return 0;
  }
  const u32 s = static_cast<u32>(size);
  if (static_cast<u64>(g_staging_next) + s > SPU_STAGING_END || g_staging_next < SPU_STAGING_BASE)
    g_staging_next = SPU_STAGING_BASE;
  const u32 staged = g_staging_next;
  // The file has to live in guest memory, since the segment entries made by the import point at
  // its bytes.
  std::memcpy(vm_ptr(staged), bytes.data(), s);
  // Rounds the step up to a multiple of 128: a file of 1000 bytes moves the position by 1024.
  g_staging_next = staged + (((s + 127) & ~127u) & 0x3FFF80u);
  std::printf("[SPU] image_open img=0x%08X path='%s' staged %ld bytes at 0x%08X\n", image, guest, static_cast<long>(size),
              staged);
  // The import takes its ELF address from r4, so the staged address is put there for the call and
  // the caller's value is put back after it. r3 still holds the image.
  const u64 saved_r4 = ctx->gpr[4];
  ctx->gpr[4] = staged;
  const i64 result = sys_spu_image_import(ctx);
  ctx->gpr[4] = saved_r4;
  return result;
}

i64 sys_spu_initialize(ppu_context* ctx) {
  std::printf("[SPU] initialize(nspu=%u, nrawspu=%u)\n", static_cast<u32>(ctx->gpr[3]), static_cast<u32>(ctx->gpr[4]));
  return 0;
}

// Answers only for images that came through _sys_spu_image_import, the one importer that records
// pairs; 0 otherwise.
u32 spu_image_import_lookup(u32 image) {
  if (image == 0) return 0;
  for (const import_pair& p : g_lookup)
    if (p.image == image) return p.elf;
  return 0;
}

u32 spu_segment_table_next() { return g_table_next; }
void spu_segment_table_next_set(u32 ea) { g_table_next = ea; }
u32 spu_image_staging_next() { return g_staging_next; }

void spu_image_reset_for_tests() {
  g_table_next = SPU_SEGMENT_AREA_BASE;
  g_staging_next = SPU_STAGING_BASE;
  std::memset(g_lookup, 0, sizeof g_lookup);
  spu_last_import = {};
  raw_spu_pending_image = {};
  // g_dumped needs no clearing, as only its first g_dump_count entries are read.
  g_dump_count = 0;
  g_backtraces = 0;
  g_switches.reset();
}
