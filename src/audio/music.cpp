// The music decode, music decode 2 and music export libraries: three initialised flags
// and the codes of a host without a music library.
#include <cstdio>

#include "audio/cellMusic.h"
#include "ppu/guest_call.h"
#include "ppu/store_protocol.h"

namespace {

// Answers the music calls with no music behind them; three flags are the whole state. An Init sets
// its library's flag, Finish, Finalize or End clears it, and the remaining calls test it before
// anything else. The two decode generations share the helpers below, each passing a decode_lib row
// with its flag, log tag and codes, so a change to a helper alters both. Once initialised, status
// and progress queries succeed with 0, while calls that would need music answer an error.
bool g_decode = false, g_decode2 = false, g_export = false;

// The shared shape of both decode generations: their codes differ by 0x10.
struct decode_lib {
  // A pointer, so that the constant rows can still switch their library's flag.
  bool* initialised;
  const char* tag;
  u32 not_init, twice, arg, no_music;
};
const decode_lib k_decode = {&g_decode, "[cellMusicDecode]", CELL_MUSIC_DECODE_ERROR_NOT_INIT,
                             CELL_MUSIC_DECODE_ERROR_INIT_TWICE, CELL_MUSIC_DECODE_ERROR_ARG,
                             CELL_MUSIC_DECODE_ERROR_NO_MUSIC};
const decode_lib k_decode2 = {&g_decode2, "[cellMusicDecode2]", CELL_MUSIC_DECODE2_ERROR_NOT_INIT,
                              CELL_MUSIC_DECODE2_ERROR_INIT_TWICE, CELL_MUSIC_DECODE2_ERROR_ARG,
                              CELL_MUSIC_DECODE2_ERROR_NO_MUSIC};

u32 init(const decode_lib& l) {
  std::printf("%s Init()\n", l.tag);
  // A second Init is refused but leaves the library initialised.
  if (*l.initialised) return l.twice;
  *l.initialised = true;
  return 0;
}
// Succeeds whether or not Init came first. The name is passed in because one generation logs
// Finish and the other Finalize.
u32 finish(const decode_lib& l, const char* name) {
  std::printf("%s %s()\n", l.tag, name);
  *l.initialised = false;
  return 0;
}
// A missing Init takes precedence over the lack of music.
u32 refuse(const decode_lib& l) { return *l.initialised ? l.no_music : l.not_init; }
u32 status(const decode_lib& l, u32 out) {
  if (!*l.initialised) return l.not_init;
  if (out == 0) return l.arg;
  vm_store32_hle(out, 0);
  return 0;
}
u32 read(const decode_lib& l, u32 size_out) {
  if (!*l.initialised) return l.not_init;
  // Unlike status(), a null output is no argument error here: the answer is no_music either way,
  // and only the store is skipped.
  if (size_out == 0) return l.no_music;
  // A game that looks at the size in spite of the error finds 0.
  vm_store32_hle(size_out, 0);
  return l.no_music;
}

}  // namespace

void cellMusic_reset() { g_decode = g_decode2 = g_export = false; }

u32 cellMusicDecodeInit() { return init(k_decode); }
u32 cellMusicDecodeFinish() { return finish(k_decode, "Finish"); }
u32 cellMusicDecodeSetDecodeCommand() { return refuse(k_decode); }
u32 cellMusicDecodeGetSelectionContext() { return refuse(k_decode); }
u32 cellMusicDecodeSetSelectionContext() { return refuse(k_decode); }
u32 cellMusicDecodeGetDecodeStatus(u32 out) { return status(k_decode, out); }
u32 cellMusicDecodeRead(u32, u32 size_out) { return read(k_decode, size_out); }

u32 cellMusicDecode2Init() { return init(k_decode2); }
u32 cellMusicDecode2Finalize() { return finish(k_decode2, "Finalize"); }
u32 cellMusicDecode2SetDecodeCommand() { return refuse(k_decode2); }
u32 cellMusicDecode2GetSelectionContext() { return refuse(k_decode2); }
u32 cellMusicDecode2SetSelectionContext() { return refuse(k_decode2); }
u32 cellMusicDecode2GetDecodeStatus(u32 out) { return status(k_decode2, out); }
u32 cellMusicDecode2Read(u32, u32 size_out) { return read(k_decode2, size_out); }
u32 cellMusicDecode2GetInfo(u32 info) {
  // Only the second generation has this call, so it tests its flag directly rather than through a
  // shared helper.
  if (!g_decode2) return CELL_MUSIC_DECODE2_ERROR_NOT_INIT;
  return info == 0 ? CELL_MUSIC_DECODE2_ERROR_ARG : CELL_MUSIC_DECODE2_ERROR_NO_MUSIC;
}

u32 cellMusicExportInit() {
  std::printf("[cellMusicExport] Init()\n");
  if (g_export) return CELL_MUSIC_EXPORT_ERROR_INIT_TWICE;
  g_export = true;
  return 0;
}

u32 cellMusicExportEnd() {
  std::printf("[cellMusicExport] End()\n");
  g_export = false;
  return 0;
}

u32 cellMusicExportStart(u32, u32 callback, u32 user_data) {
  std::printf("[cellMusicExport] Start() - not supported\n");
  if (!g_export) return CELL_MUSIC_EXPORT_ERROR_NOT_INIT;
  if (callback != 0 && g_guest_caller != nullptr) {
    // The callback gets the result first and the game's user_data second, and it runs before Start
    // returns the same code. Without an Init it is not called.
    g_guest_caller(callback, CELL_MUSIC_EXPORT_ERROR_UNSUPPORTED, user_data, 0, 0, 0, 0, 0, 0);
  }
  return CELL_MUSIC_EXPORT_ERROR_UNSUPPORTED;
}

u32 cellMusicExportGetProgress(u32 out) {
  if (!g_export) return CELL_MUSIC_EXPORT_ERROR_NOT_INIT;
  if (out == 0) return CELL_MUSIC_EXPORT_ERROR_ARG;
  vm_store32_hle(out, 0);
  return 0;
}
