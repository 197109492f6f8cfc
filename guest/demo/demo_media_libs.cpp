// Step "media", second part: the disc's movie header MOVIE.PAM through the PAMF reader
// (streams, their information, entry points); a voice port and its absent microphone;
// a media player's Boot and Start events as the callback at 0x11A00 collects them; four
// stream buffers through the demultiplexer, the last after a discontinuity; and one AU
// through the video decoder, whose black picture of format 3 is hashed (FNV-1a 32).
#include <cstdio>

#include "demo.h"
#include "demo_functions.h"
#include "demo_layout.h"
#include "guest_endian.h"

namespace {

constexpr u32 NID_PAMF_INIT = 0xB8436EE5, NID_PAMF_STREAMS = 0x37F723F7, NID_PAMF_SET_INDEX = 0x461534B4;
constexpr u32 NID_PAMF_INFO = 0x67FD273B, NID_PAMF_EPS = 0xD9EA3457, NID_PAMF_EP = 0xD9CDB145;
constexpr u32 NID_VOICE_INIT = 0xC7CF1182, NID_VOICE_END = 0xE0E1AE12, NID_VOICE_CREATE = 0x2DE54871;
constexpr u32 NID_VOICE_SIGNAL = 0xD6811AA7;
constexpr u32 NID_SAIL_INIT = 0x1E9201CD, NID_SAIL_TERM = 0xF220E64F, NID_SAIL_INIT2 = 0x23654375;
constexpr u32 NID_SAIL_DESTROY = 0x24F4E900, NID_SAIL_BOOT = 0xBDF21B0F, NID_SAIL_START = 0xE535B0D3;
constexpr u32 NID_DMUX_OPEN = 0x68492DE9, NID_DMUX_CLOSE = 0x8C692521, NID_DMUX_ENABLE = 0x7B56DC3F;
constexpr u32 NID_DMUX_SET = 0x04E7499F, NID_DMUX_GET_AU = 0x42C716B5;
constexpr u32 NID_VDEC_OPEN = 0xB6BBCD5D, NID_VDEC_CLOSE = 0x16698E83, NID_VDEC_DECODE = 0x2BF4DDD2;
constexpr u32 NID_VDEC_PICTURE = 0x807C861A;

// Offsets in the step's block. The movie and later the picture use its start, which the
// ATRAC part is done with.
constexpr u32 AT_MOVIE = 0x0, MOVIE_MAX = 0x10000;
constexpr u32 AT_PICTURE = 0x0, PICTURE_BYTES = 1280 * 720 * 3 / 2;
constexpr u32 AT_READER = 0x1F8000;   // the PAMF reader object
constexpr u32 AT_INFO = 0x1F8100;     // GetStreamInfo's 32-byte buffer
constexpr u32 AT_VARS = 0x1F8200;     // outputs of the calls, 8 bytes apart
constexpr u32 AT_PLAYER = 0x1F9000;   // the media player object (512 bytes)
constexpr u32 AT_SAIL_OPD = 0x1F9400;
constexpr u32 AT_SAIL_LOG = 0x1F9500; // u32 length, then the collected text
constexpr u32 SAIL_LOG_MAX = 0x200;
constexpr u32 AT_VOICE = 0x1F9800;    // the voice port's 36-byte parameter block
constexpr u32 AT_DMUX = 0x1F9900;     // stream type, then the ES filter id at +0x10
constexpr u32 AT_VDEC = 0x1F9A00;     // codec type, AU information at +0x10, format at +0x40
constexpr u32 VOICE_PORT_TYPE = 1;
constexpr u32 DMUX_DISCONTINUITY = 1;

u32 call(ppu_context* ctx, u32 nid, std::initializer_list<u64> args) {
  return static_cast<u32>(demo_firmware(ctx, nid, args));
}
u32 load32(u32 ea) { return be_load32(vm_base + ea); }

bool pamf(ppu_context* ctx, u32 base) {
  const u32 reader = base + AT_READER, vars = base + AT_VARS, movie = base + AT_MOVIE;
  u32 size = 0;
  u32 r = demo_media_read(ctx, base, "/dev_bdvd/PS3_GAME/USRDIR/MEDIA/MOVIE.PAM", movie, MOVIE_MAX, &size);
  if (r == 0) r = call(ctx, NID_PAMF_INIT, {reader, movie, size, 0});
  const u32 streams = r == 0 ? call(ctx, NID_PAMF_STREAMS, {reader}) : 0;
  demo_print(ctx, "pamf", "init 0x%08X streams %d", r, static_cast<int>(streams));
  if (r != 0) return false;
  for (u32 i = 0; i < streams; ++i) {
    u32 info = call(ctx, NID_PAMF_SET_INDEX, {reader, i});
    if (info == 0) info = call(ctx, NID_PAMF_INFO, {reader, base + AT_INFO, 32});
    demo_print(ctx, nullptr, "[demo] pamf stream %u info 0x%08X", i, info);
  }
  r = call(ctx, NID_PAMF_EPS, {reader, vars});
  const u32 eps = r == 0 ? load32(vars) : 0;
  for (u32 i = 0; i < eps; ++i) {
    demo_print(ctx, nullptr, "[demo] pamf ep %u 0x%08X", i, call(ctx, NID_PAMF_EP, {reader, i, vars + 8}));
  }
  return r == 0;
}

bool voice(ppu_context* ctx, u32 base) {
  const u32 params = base + AT_VOICE, vars = base + AT_VARS;
  for (u32 i = 0; i < 36; i += 4) be_store32(vm_base + params + i, 0);
  be_store32(vm_base + params, VOICE_PORT_TYPE);
  u32 r = call(ctx, NID_VOICE_INIT, {0});
  if (r == 0) r = call(ctx, NID_VOICE_CREATE, {vars, params});
  if (r == 0) r = call(ctx, NID_VOICE_SIGNAL, {load32(vars), 0});
  call(ctx, NID_VOICE_END, {});
  demo_print(ctx, "voice", "0x%08X", r);
  return true;
}

// Runs one player command with an empty log and prints what the callback collected.
u32 sail_command(ppu_context* ctx, u32 base, const char* name, u32 nid, std::initializer_list<u64> args) {
  be_store32(vm_base + base + AT_SAIL_LOG, 0);
  const u32 r = call(ctx, nid, args);
  const u32 length = load32(base + AT_SAIL_LOG);
  char text[SAIL_LOG_MAX + 1];
  for (u32 i = 0; i < length; ++i) text[i] = static_cast<char>(vm_base[base + AT_SAIL_LOG + 4 + i]);
  text[length > 0 ? length - 1 : 0] = '\0';  // without the last separator
  demo_print(ctx, nullptr, "[demo] sail %s: %s", name, text);
  return r;
}

bool sail(ppu_context* ctx, u32 base) {
  const u32 player = base + AT_PLAYER, opd = base + AT_SAIL_OPD;
  be_store32(vm_base + opd, demo_fn_media_sail);
  be_store32(vm_base + opd + 4, demo_toc);
  u32 r = call(ctx, NID_SAIL_INIT, {});
  if (r == 0) r = call(ctx, NID_SAIL_INIT2, {player, 0, opd, base + AT_SAIL_LOG});
  if (r == 0) r = sail_command(ctx, base, "boot", NID_SAIL_BOOT, {player, 0});
  if (r == 0) r = sail_command(ctx, base, "start", NID_SAIL_START, {player, 0, 0});
  call(ctx, NID_SAIL_DESTROY, {player});
  call(ctx, NID_SAIL_TERM, {});
  if (r != 0) demo_print(ctx, "sail", "error 0x%08X", r);
  return r == 0;
}

bool dmux(ppu_context* ctx, u32 base) {
  const u32 type = base + AT_DMUX, filter = type + 0x10, vars = base + AT_VARS;
  be_store32(vm_base + type, 0);
  be_store32(vm_base + filter, 0xE0);
  be_store32(vm_base + filter + 4, 0);
  u32 r = call(ctx, NID_DMUX_OPEN, {type, 0, 0, 0, vars});
  const u32 handle = load32(vars);
  if (r == 0) r = call(ctx, NID_DMUX_ENABLE, {handle, filter, 0, 0, 0, vars + 8});
  const u32 es = load32(vars + 8);
  for (u32 i = 0; r == 0 && i < 4; ++i) {
    r = call(ctx, NID_DMUX_SET, {handle, base + i * 0x800, 0x800, i == 3 ? DMUX_DISCONTINUITY : 0, i});
    if (r == 0) r = call(ctx, NID_DMUX_GET_AU, {es, vars + 16, 0});
    if (r != 0) break;
    const u32 record = load32(vars + 16);
    demo_print(ctx, nullptr, "[demo] dmux: pts %llu ra %u", static_cast<unsigned long long>(be_load64(vm_base + record + 8)),
               load32(record + 0x20));
  }
  call(ctx, NID_DMUX_CLOSE, {handle});
  if (r != 0) demo_print(ctx, "dmux", "error 0x%08X", r);
  return r == 0;
}

bool vdec(ppu_context* ctx, u32 base) {
  const u32 type = base + AT_VDEC, au = type + 0x10, format = type + 0x40, vars = base + AT_VARS;
  be_store32(vm_base + type, 0);
  for (u32 i = 0; i < 0x20; i += 4) be_store32(vm_base + au + i, 0);
  be_store32(vm_base + au, base);
  be_store32(vm_base + au + 4, 0x800);
  be_store32(vm_base + format, 3);
  be_store32(vm_base + format + 8, 0xFF000000);
  u32 r = call(ctx, NID_VDEC_OPEN, {type, 0, 0, vars});
  const u32 handle = load32(vars);
  if (r == 0) r = call(ctx, NID_VDEC_DECODE, {handle, 0, au});
  if (r == 0) r = call(ctx, NID_VDEC_PICTURE, {handle, format, base + AT_PICTURE});
  call(ctx, NID_VDEC_CLOSE, {handle});
  if (r != 0) {
    demo_print(ctx, "vdec", "error 0x%08X", r);
    return false;
  }
  u32 hash = 0x811C9DC5;
  for (u32 i = 0; i < PICTURE_BYTES; ++i) hash = (hash ^ vm_base[base + AT_PICTURE + i]) * 0x01000193;
  demo_print(ctx, "vdec", "fnv 0x%08X", hash);
  return true;
}

}  // namespace

// The media player's callback (log address, event, x, y): appends "major/minor:x " to
// the log, as long as it has room.
void func_00011A00(ppu_context* ctx) {
  const u32 log = static_cast<u32>(ctx->gpr[3]);
  const u64 event = ctx->gpr[4];
  char item[48];
  const int n = std::snprintf(item, sizeof item, "%u/%u:%llu ", static_cast<u32>(event >> 32), static_cast<u32>(event),
                              static_cast<unsigned long long>(ctx->gpr[5]));
  const u32 length = be_load32(vm_base + log);
  if (n > 0 && length + static_cast<u32>(n) <= SAIL_LOG_MAX) {
    for (int i = 0; i < n; ++i) vm_base[log + 4 + length + i] = static_cast<u8>(item[i]);
    be_store32(vm_base + log, length + static_cast<u32>(n));
  }
  ctx->gpr[3] = 0;
}

bool demo_media_libs(ppu_context* ctx, u32 base) {
  const bool read = pamf(ctx, base);
  const bool talked = voice(ctx, base);
  const bool played = sail(ctx, base);
  const bool split = dmux(ctx, base);
  return vdec(ctx, base) && read && talked && played && split;
}
