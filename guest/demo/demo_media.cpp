// Step "media": decodes the disc's ATRAC3plus track through the ATRAC library (one
// more pass of its loop when it has one) and writes every decoded byte, in order, to
// /dev_hdd0/demo/TRACK.PCM; then passes the disc's AC-3 frame through the audio
// decoder library, whose messages arrive in the callback at 0x11200; then the other
// media libraries (demo_media_libs.cpp).
#include "demo.h"
#include "demo_functions.h"
#include "demo_layout.h"
#include "guest_endian.h"

namespace {

constexpr u32 NID_FS_OPEN = 0x718BF5F8, NID_FS_CLOSE = 0x2CB51F0D, NID_FS_READ = 0x4D5FF8E2;
constexpr u32 NID_FS_WRITE = 0xECDCF2AB, NID_FS_FSTAT = 0xEF3EFA34, NID_FS_MKDIR = 0xBA901FE6;
constexpr u32 NID_ATRAC_SET_DATA = 0x66AFC68E;     // cellAtracSetDataAndGetMemSize
constexpr u32 NID_ATRAC_CREATE = 0xFA293E88;       // cellAtracCreateDecoder
constexpr u32 NID_ATRAC_DELETE = 0x761CB9BE;       // cellAtracDeleteDecoder
constexpr u32 NID_ATRAC_DECODE = 0x8EB0E65F;       // cellAtracDecode
constexpr u32 NID_ATRAC_CHANNEL = 0x0F9667B6;      // cellAtracGetChannel
constexpr u32 NID_ATRAC_LOOP_INFO = 0xAB6B6DBF;    // cellAtracGetLoopInfo
constexpr u32 NID_ATRAC_SET_LOOP = 0x78BA5C41;     // cellAtracSetLoopNum
constexpr u32 NID_ADEC_OPEN = 0xD00A6988, NID_ADEC_CLOSE = 0x847D2380, NID_ADEC_START = 0x487B613E;
constexpr u32 NID_ADEC_END = 0xE2EA549B, NID_ADEC_DECODE = 0x1529E506, NID_ADEC_GET_PCM = 0x97FF2AF1;
constexpr u32 NID_ADEC_GET_ITEM = 0xBD75F78B;
constexpr u32 SYS_MEMORY_ALLOCATE = 348, SYS_MEMORY_FREE = 349, SYS_MEMORY_PAGE_1M = 0x400;
constexpr u32 O_RDONLY = 0, O_WRONLY = 1, O_CREAT = 0x40, O_TRUNC = 0x200;
// The decode loop in atrac() succeeds only when it ends on this code; a plain 0 there means the
// cap was reached first.
constexpr u32 ATRAC_ALL_DECODED = 0x80610331;
constexpr u32 MAX_DECODES = 10000;
constexpr u32 ADEC_CODEC_AC3 = 2;

// The step's 2 MiB block: the track, one decode's samples, the AC-3 frame, GetPcm's
// output, and the call records.
constexpr u32 BLOCK = 0x200000;
// FILE_MAX reaches exactly to AT_PCM, so a longer track would run into the sample buffer.
constexpr u32 AT_FILE = 0x0, FILE_MAX = 0x100000;
constexpr u32 AT_PCM = 0x100000;     // 2048 samples x 2 channels x 4 bytes
constexpr u32 AT_AU = 0x110000, AU_MAX = 0x10000;
constexpr u32 AT_PCM_OUT = 0x120000; // 64 KiB
// The slots are reused: offset 0 holds a file descriptor in one call and an ADEC handle in
// another, so a result must be loaded before the next call that writes its slot.
constexpr u32 AT_VARS = 0x1F0000;    // outputs of the calls, 8 bytes apart
constexpr u32 AT_HANDLE = 0x1F1000;  // the ATRAC handle object
constexpr u32 AT_PATH = 0x1F2000;
constexpr u32 AT_OPD = 0x1F3000;     // the audio decoder callback's OPD
constexpr u32 AT_ADEC = 0x1F4000;    // type {codec}, callback {OPD, argument}, AU information

u64 call(ppu_context* ctx, u32 nid, std::initializer_list<u64> args) { return demo_firmware(ctx, nid, args); }

}  // namespace

// Copies the path into the block's single path buffer and returns its guest address. The next call
// overwrites it, so the address serves one firmware call. The path and its terminator must fit the
// 0x1000 bytes before AT_OPD.
u32 demo_media_path(u32 base, const char* path) {
  u32 i = 0;
  for (; path[i] != '\0'; ++i) vm_base[base + AT_PATH + i] = static_cast<u8>(path[i]);
  vm_base[base + AT_PATH + i] = 0;
  return base + AT_PATH;
}


// Returns 0 only when the whole file has arrived at guest address `to`. When the open fails, *size
// is left untouched, so callers set it to 0 first.
u32 demo_media_read(ppu_context* ctx, u32 base, const char* path, u32 to, u32 max, u32* size) {
  const u32 vars = base + AT_VARS;
  u32 r = static_cast<u32>(call(ctx, NID_FS_OPEN, {demo_media_path(base, path), O_RDONLY, vars, 0, 0}));
  if (r != 0) return r;
  const u32 fd = be_load32(vm_base + vars);
  r = static_cast<u32>(call(ctx, NID_FS_FSTAT, {fd, vars + 0x100}));
  // The stat record keeps its 64-bit length at offset 36. After a failed fstat the value means
  // nothing, and each use below is guarded by r == 0.
  const u64 length = be_load64(vm_base + vars + 0x100 + 36);
  // Refused before the first read, so nothing past `max` is written.
  if (r == 0 && length > max) r = 0x80010004;
  u64 total = 0;
  // A read may return less than asked: for 5,000 bytes, a first read of 4,096 leaves 904 to
  // request at to + 4096.
  while (r == 0 && total < length) {
    r = static_cast<u32>(call(ctx, NID_FS_READ, {fd, to + total, length - total, vars + 8}));
    const u64 n = be_load64(vm_base + vars + 8);
    if (n == 0) break;
    total += n;
  }
  call(ctx, NID_FS_CLOSE, {fd});
  *size = static_cast<u32>(total);
  // A file that ended early leaves the loop with r still 0, and becomes an error here.
  return r == 0 && total != length ? 0x80010002 : r;
}

namespace {

// Each setup step runs only if the ones before it returned 0, so r keeps the first error.
bool atrac(ppu_context* ctx, u32 base) {
  const u32 vars = base + AT_VARS, handle = base + AT_HANDLE, file = base + AT_FILE;
  u32 size = 0;
  u32 r = demo_media_read(ctx, base, "/dev_bdvd/PS3_GAME/USRDIR/MEDIA/TRACK.AT3", file, FILE_MAX, &size);
  if (r == 0) r = static_cast<u32>(call(ctx, NID_ATRAC_SET_DATA, {handle, file, size, 0, vars}));
  if (r == 0) r = static_cast<u32>(call(ctx, NID_ATRAC_CREATE, {handle}));
  if (r == 0) r = static_cast<u32>(call(ctx, NID_ATRAC_CHANNEL, {handle, vars + 8}));
  if (r == 0) r = static_cast<u32>(call(ctx, NID_ATRAC_LOOP_INFO, {handle, vars + 16, vars + 24}));
  // The loop number is set only for a track whose loop status, the second output, is 1.
  if (r == 0 && be_load32(vm_base + vars + 24) == 1) r = static_cast<u32>(call(ctx, NID_ATRAC_SET_LOOP, {handle, 1}));
  if (r != 0) {
    demo_print(ctx, "atrac", "error 0x%08X", r);
    return false;
  }
  const u32 channels = be_load32(vm_base + vars + 8);

  // The result is ignored because the directory may already exist; if it could not be made, the
  // open below fails.
  call(ctx, NID_FS_MKDIR, {demo_media_path(base, "/dev_hdd0/demo"), 0777});
  r = static_cast<u32>(
      call(ctx, NID_FS_OPEN, {demo_media_path(base, "/dev_hdd0/demo/TRACK.PCM"), O_WRONLY | O_CREAT | O_TRUNC, vars, 0, 0}));
  if (r != 0) {
    demo_print(ctx, "atrac", "TRACK.PCM: error 0x%08X", r);
    // The decoder already exists here, so this early return has to delete it too.
    call(ctx, NID_ATRAC_DELETE, {handle});
    return false;
  }
  const u32 fd = be_load32(vm_base + vars);
  u32 samples = 0, calls = 0;
  for (; calls < MAX_DECODES && r == 0; ++calls) {
    // The end of the track is recognised by the return code alone; the outputs at 40 and 48 are
    // not read.
    r = static_cast<u32>(call(ctx, NID_ATRAC_DECODE, {handle, base + AT_PCM, vars + 32, vars + 40, vars + 48}));
    if (r != 0) break;
    const u32 n = be_load32(vm_base + vars + 32);
    // n counts samples per channel, four bytes each: 2,048 samples in 2 channels make 16,384
    // bytes.
    const u32 bytes = n * channels * 4;
    r = static_cast<u32>(call(ctx, NID_FS_WRITE, {fd, base + AT_PCM, bytes, vars + 56}));
    // A short write counts as an error, since the file must hold every decoded byte.
    if (r == 0 && be_load64(vm_base + vars + 56) != bytes) r = 0x80010002;
    samples += n;
  }
  call(ctx, NID_FS_CLOSE, {fd});
  call(ctx, NID_ATRAC_DELETE, {handle});
  if (r != ATRAC_ALL_DECODED) {
    demo_print(ctx, "atrac", "decode %u: error 0x%08X", calls, r);
    return false;
  }
  demo_print(ctx, "atrac", "%u samples %u channels", samples, channels);
  return true;
}

bool adec(ppu_context* ctx, u32 base) {
  const u32 vars = base + AT_VARS, au = base + AT_AU, type = base + AT_ADEC, cb = type + 8, info = type + 16;
  u32 size = 0;
  u32 r = demo_media_read(ctx, base, "/dev_bdvd/PS3_GAME/USRDIR/MEDIA/FRAME.AC3", au, AU_MAX, &size);
  // The library is given the address of this two-word descriptor, code address then TOC, and not
  // the code address itself.
  be_store32(vm_base + base + AT_OPD, demo_fn_media_adec);
  be_store32(vm_base + base + AT_OPD + 4, demo_toc);
  be_store32(vm_base + type, ADEC_CODEC_AC3);
  be_store32(vm_base + cb, base + AT_OPD);
  be_store32(vm_base + cb + 4, 0);
  // Clears all six words of the AU record; only the address and size are then filled in, so the
  // other four stay zero.
  for (u32 i = 0; i < 24; i += 4) be_store32(vm_base + info + i, 0);
  be_store32(vm_base + info, au);
  be_store32(vm_base + info + 4, size);
  if (r == 0) r = static_cast<u32>(call(ctx, NID_ADEC_OPEN, {type, 0, cb, vars}));
  const u32 h = be_load32(vm_base + vars);
  if (r == 0) r = static_cast<u32>(call(ctx, NID_ADEC_START, {h, 0}));
  if (r == 0) r = static_cast<u32>(call(ctx, NID_ADEC_DECODE, {h, info}));
  // This follows the decode call without waiting for a callback message, so it relies on the PCM
  // item being ready by then.
  if (r == 0) r = static_cast<u32>(call(ctx, NID_ADEC_GET_ITEM, {h, vars + 8}));
  // The slot holds the item's guest address, hence the two loads: the inner one fetches the
  // pointer, the outer one the size at 0x0C.
  if (r == 0) demo_print(ctx, "adec", "pcm %u bytes", be_load32(vm_base + be_load32(vm_base + vars + 8) + 0x0C));
  if (r == 0) r = static_cast<u32>(call(ctx, NID_ADEC_GET_PCM, {h, base + AT_PCM_OUT}));
  if (r == 0) r = static_cast<u32>(call(ctx, NID_ADEC_END, {h}));
  if (r == 0) r = static_cast<u32>(call(ctx, NID_ADEC_CLOSE, {h}));
  if (r != 0) demo_print(ctx, "adec", "error 0x%08X", r);
  return r == 0;
}

}  // namespace

// The audio decoder's callback (handle, message, data, argument).
void func_00011200(ppu_context* ctx) {
  demo_print(ctx, nullptr, "[demo] adec msg %u", static_cast<u32>(ctx->gpr[4]));
  // r3 carries the callback's return value.
  ctx->gpr[3] = 0;
}

bool demo_media(ppu_context* ctx, const demo_args&) {
  const u32 r =
      static_cast<u32>(demo_syscall(ctx, SYS_MEMORY_ALLOCATE, {BLOCK, SYS_MEMORY_PAGE_1M, demo_scratch + DEMO_MEDIA_BLOCK}));
  if (r != 0) {
    demo_print(ctx, "media", "memory: error 0x%08X", r);
    return false;
  }
  const u32 base = be_load32(vm_base + demo_scratch + DEMO_MEDIA_BLOCK);
  // The three parts share the block and run in turn; the first failure skips the rest, and the
  // block is freed either way.
  const bool ok = atrac(ctx, base) && adec(ctx, base) && demo_media_libs(ctx, base);
  demo_syscall(ctx, SYS_MEMORY_FREE, {base});
  return ok;
}
