// The demo title's own helpers and its steps. The demo is a small program in the form
// of translated code: it reaches the system only through guest memory, system calls
// (lv2_syscall) and firmware calls by NID (ppu_hle_call), as a game does.
#pragma once
#include <initializer_list>
#include <string>
#include <vector>

#include "guest_program.h"

// ---- Limits -------------------------------------------------------------------------

inline constexpr u32 DEMO_LINE_MAX = 1024;       // longest console line; longer ones are cut
inline constexpr u32 DEMO_ARG_MAX = 1024;        // longest argument read from argv
inline constexpr u32 DEMO_ARGS_MAX = 64;         // arguments read; the rest are ignored
inline constexpr u32 DEMO_SYSCALL_TTY_WRITE = 403;    // console write
inline constexpr u32 DEMO_SYSCALL_PROCESS_EXIT = 22;  // process exit
inline constexpr u32 DEMO_NID_SYSMODULE_LOAD = 0x32267A31;      // cellSysmoduleLoadModule
inline constexpr u32 DEMO_NID_SYSMODULE_IS_LOADED = 0x5A59E258; // cellSysmoduleIsLoaded
inline constexpr u32 DEMO_ANSWER = 42;           // what the computed-call target answers
inline constexpr u32 DEMO_SYSCALL_USLEEP = 141;       // timer sleep in microseconds
inline constexpr u32 DEMO_NID_MSGDIALOG_OPEN2 = 0x7603D3DB;   // cellMsgDialogOpen2
inline constexpr u32 DEMO_NID_SYSUTIL_CHECK = 0x189A74DA;     // cellSysutilCheckCallback
inline constexpr u32 DEMO_NID_SYSUTIL_REGISTER = 0x9D98AFA0;  // cellSysutilRegisterCallback
inline constexpr u32 DEMO_NID_SYSUTIL_UNREGISTER = 0x02FF3C1B;// cellSysutilUnregisterCallback
inline constexpr u32 DEMO_DIALOG_WAIT_PUMPS = 5000;   // step dialog pumps this often, 1 ms apart (5 s), for its callback
inline constexpr u32 DEMO_FRAME_US = 16667;           // one frame at 60 Hz
inline constexpr u32 DEMO_STATUS_EXITGAME = 0x101;    // the system asks the game to exit

// The demo's arguments: name=value settings and guest paths (argv[1..]).
struct demo_args {
  std::vector<std::string> only;  // only=a,b: run just these steps (empty: every step)
  std::vector<std::pair<std::string, std::string>> settings;
  std::vector<std::string> paths;
  // The value of a setting, or `fallback` when it was not given.
  std::string get(const char* name, const char* fallback) const;
};
demo_args demo_read_args(u32 argc, u32 argv);

// Writes "[demo] <step>: <text>\n" (or the text alone for a null step) through the
// console system call.
void demo_print(ppu_context* ctx, const char* step, const char* fmt, ...);

// The demo's state words in its scratch memory, written by its callbacks.
inline constexpr u32 DEMO_STATE = 0x8000;  // offset in the scratch segment
inline constexpr u32 DEMO_DIALOG_DONE = DEMO_STATE + 0x00;      // 1 once the dialog callback ran
inline constexpr u32 DEMO_DIALOG_RESULT = DEMO_STATE + 0x04;    // its button result
inline constexpr u32 DEMO_DIALOG_USERDATA = DEMO_STATE + 0x08;  // the userdata it got
inline constexpr u32 DEMO_FRAMES_EXIT = DEMO_STATE + 0x10;      // 1 once the exit request came
inline constexpr u32 DEMO_FRAMES_VBLANKS = DEMO_STATE + 0x14;   // calls of the GCM vblank handler
inline constexpr u32 DEMO_FRAMES_FLIPS = DEMO_STATE + 0x18;     // calls of the GCM flip handler
inline constexpr u32 DEMO_GCM_PUT = DEMO_STATE + 0x1C;          // put of the command writers (AddressToOffset)
inline constexpr u32 DEMO_GCM_CONTEXT_VAR = DEMO_STATE + 0x40;  // the demo's gCellGcmCurrentContext
inline constexpr u32 DEMO_GCM_CONFIG = DEMO_STATE + 0x48;       // cellGcmGetConfiguration's six words
inline constexpr u32 DEMO_GCM_OFFSET = DEMO_STATE + 0x60;       // cellGcmAddressToOffset's answer
inline constexpr u32 DEMO_DIALOG_TEXT = DEMO_STATE + 0x100;     // the dialog's message
inline constexpr u32 DEMO_FRAMES_PAD = DEMO_STATE + 0x600;      // step frames' pad record (132 bytes)
inline constexpr u32 DEMO_MEDIA_BLOCK = DEMO_STATE + 0x700;     // step media's memory block address

// One step of the demo: true when everything it checked held.
using demo_step_fn = bool (*)(ppu_context* ctx, const demo_args& args);
struct demo_step {
  const char* name;
  demo_step_fn run;
};
bool demo_hello(ppu_context* ctx, const demo_args& args);
bool demo_png(ppu_context* ctx, const demo_args& args);
// Reads the argument paths through the file calls, lists dir=<path>, writes and reads back.
bool demo_files(ppu_context* ctx, const demo_args& args);
bool demo_threads(ppu_context* ctx, const demo_args& args);
bool demo_timer(ppu_context* ctx, const demo_args& args);
// Prints the current time as RFC 3339 text at zone 0.
bool demo_rtc(ppu_context* ctx, const demo_args& args);
// Renders 'A' from the disc's font and prints the transfer size and covered bytes.
bool demo_font(ppu_context* ctx, const demo_args& args);
// With osk=ask, asks for a name through the keyboard dialog; otherwise says it skipped.
bool demo_osk(ppu_context* ctx, const demo_args& args);

// A system call as translated code makes it: r3.. = args, number in r11; returns r3.
u64 demo_syscall(ppu_context* ctx, u32 number, std::initializer_list<u64> args);
// A firmware call by NID with r3.. = args; returns r3.
u64 demo_firmware(ppu_context* ctx, u32 nid, std::initializer_list<u64> args);
// A 64 KiB block of user memory for a step's records; addr_word, a word of the scratch
// area, receives its address. 0 when there is no memory.
u32 demo_block_alloc(ppu_context* ctx, u32 addr_word);
void demo_block_free(ppu_context* ctx, u32 block);
// Reads the disc file `path` into guest memory at dest, at most room bytes, through cellFs
// (open, reads until the end, close). scratch: 144 bytes of guest memory for the path and
// the calls' out words. 0 or the first error; *size gets the bytes read.
u32 demo_read_file(ppu_context* ctx, const char* path, u32 scratch, u32 dest, u32 room, u32* size);
bool demo_pad(ppu_context* ctx, const demo_args& args);
bool demo_dialog(ppu_context* ctx, const demo_args& args);
bool demo_frames(ppu_context* ctx, const demo_args& args);
bool demo_blit(ppu_context* ctx, const demo_args& args);
// Sets GCM up once (_cellGcmInitBody with a 64 KiB command buffer and a 1 MiB IO area
// the runtime allocates); later calls answer the first one's result. Every step that
// needs GCM calls it, so each also runs alone.
u32 demo_gcm_setup(ppu_context* ctx);
// Writes count command words at the current context's current and moves current past
// them; when they and room_after more bytes would pass its end, the context's ring-full
// callback takes the ring back to its start first. Returns the context.
u32 demo_gcm_write(ppu_context* ctx, const u32* words, u32 count, u32 room_after);
// Stores put (the IO offset of current) through the 32-bit store path: 0, or the
// conversion's error.
u32 demo_gcm_kick(ppu_context* ctx);
bool demo_gcm(ppu_context* ctx, const demo_args& args);
bool demo_videoout(ppu_context* ctx, const demo_args& args);
// Prints the title id, title and game type from the boot check and the title parameter.
bool demo_game(ppu_context* ctx, const demo_args& args);
// Loads the counter of save DEMO00001 (or save=<name>), prints it, stores it plus one.
bool demo_save(ppu_context* ctx, const demo_args& args);
// Plays 2.000 s of a 1 kHz sine at amplitude 0.5 through one stereo audio port.
bool demo_tone(ppu_context* ctx, const demo_args& args);
// Counters under three kinds of lock, a token ring through two condition variables,
// and the first-come order of three threads queued on a lightweight mutex.
bool demo_locks(ppu_context* ctx, const demo_args& args);
// Three fibers on one scheduler: the order they ran in and F1's exit status.
bool demo_fibers(ppu_context* ctx, const demo_args& args);
// One block from each allocator: user memory, the mapper, virtual memory, the heap.
bool demo_memory(ppu_context* ctx, const demo_args& args);
// _sys_printf of every printf=<format> setting with fixed argument slots, and its result.
bool demo_printf(ppu_context* ctx, const demo_args& args);
// calls=N system and firmware calls and sleeps=K timer sleeps from two call sites, for the recorders.
bool demo_trace(ppu_context* ctx, const demo_args& args);
// An SPU program from the disc moves 16 KiB by DMA, adding 1 to every byte; its sum.
bool demo_spu(ppu_context* ctx, const demo_args& args);
// An SPU program without a translation, run only under RD_SPU_INTERP: its mailbox word
// reaches an event queue ("word 0x%08X"), else "not interpreted"; interp=1 requires it.
bool demo_interp(ppu_context* ctx, const demo_args& args);
// 16 mailbox words to an SPU thread, each answered by a user event on SPU port 1, and
// the group exit with status 16.
bool demo_mailbox(ppu_context* ctx, const demo_args& args);
// Raw SPU 0 through its problem-state registers: a proxy-loaded program, a mailbox word
// in and that word + 1 out.
bool demo_rawspu(ppu_context* ctx, const demo_args& args);
// Sockets, the NP id, network control, the network terms and SSL random bytes, offline by default.
bool demo_net(ppu_context* ctx, const demo_args& args);
// Guest loads and stores for the memory diagnostics, in the order of its settings.
bool demo_memdiag(ppu_context* ctx, const demo_args& args);
// A SPURS instance through an attribute (spus=, default 2), read back, one workload added
// and removed, then finalised.
bool demo_spurs(ppu_context* ctx, const demo_args& args);
bool demo_spurs_pm(ppu_context* ctx, const demo_args& args);
bool demo_jobchain(ppu_context* ctx, const demo_args& args);
// Step "spurs_task": a SPURS task read from the disc waits for its signal, DMAs 3 x arg=
// (default 7) to a result and sets a SPURS event flag bit the PPU waits on.
bool demo_spurs_task(ppu_context* ctx, const demo_args& args);
// With echo=A.B.C.D:P: datagrams, a stream, a refused connect and a lookup against that peer.
bool demo_echo(ppu_context* ctx, const demo_args& args);
// With http=URL, one GET through the HTTP client: status, lengths and the body's FNV-1a; otherwise it skips.
bool demo_http(ppu_context* ctx, const demo_args& args);
// A trophy context for trophy=ID (default "DEMO00001_00"), registered, trophy 7 unlocked, the progress read.
bool demo_trophy(ppu_context* ctx, const demo_args& args);
// A score recorded on board 1 and the first ten ranks read back ("record", "ranking" and
// one line per rank); the results are printed, not judged (offline: 0x8002A1A1).
bool demo_score(ppu_context* ctx, const demo_args& args);
// With room=create or room=join, a matching room over the relay: created for 4 or the first
// not-full one joined, its events and messages printed, a hello to every member once one
// connects, left after 15 s (with p2p=1, after the members' datagrams and stream, in
// demo_p2p.cpp); otherwise it skips.
bool demo_room(ppu_context* ctx, const demo_args& args);
// Decodes the disc's ATRAC3plus track into /dev_hdd0/demo/TRACK.PCM and passes its
// AC-3 frame through the audio decoder library.
bool demo_media(ppu_context* ctx, const demo_args& args);
// Step media's helpers over its memory block at `base`: the guest path text of a host
// text, and the whole file at `path` read into `to` (at most `max` bytes; 0 and *size,
// or the error); then the PAMF reader, voice, media player, demultiplexer and video
// decoder part of the step (demo_media_libs.cpp).
u32 demo_media_path(u32 base, const char* path);
u32 demo_media_read(ppu_context* ctx, u32 base, const char* path, u32 to, u32 max, u32* size);
bool demo_media_libs(ppu_context* ctx, u32 base);
