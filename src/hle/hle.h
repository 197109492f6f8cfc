// The firmware (HLE) registries and the dispatcher of firmware calls by NID: the main
// registry of handlers that take r3..r10, the override table of handlers that take the
// caller's context, the pre-hook table, the start-up registrations and the shared stub
// handlers. The tables are filled during start-up, before the guest runs, and only
// read afterwards; the dispatcher takes no lock on them.
#pragma once
#include "guest_program.h"

// ---- Limits -------------------------------------------------------------------------
inline constexpr u32 HLE_MAIN_ROWS = 4096;         // main-registry rows; further registrations are dropped silently
inline constexpr u32 HLE_OVERRIDE_ROWS = 256;      // override rows; further registrations are dropped silently
inline constexpr u32 HLE_PREHOOK_SLOTS = 64;       // pre-hook slots (open addressing); a hook finding none free is dropped
inline constexpr u32 HLE_UNRESOLVED_NIDS = 512;    // distinct unresolved NIDs counted and reported; later ones are silent
inline constexpr u32 HLE_TOP_ROWS = 256;           // distinct NIDs PS3_HLE_TOP counts; later ones are not counted
inline constexpr u32 HLE_TOP_REPORT_ROWS = 10;     // rows of one PS3_HLE_TOP report
inline constexpr u32 HLE_ARGS_REPORTS = 6;         // "[hle-args]" lines for the PS3_HLE_ARGS NID
inline constexpr u32 HLE_PTRLEAK_REPORTS = 40;     // "[PTRLEAK]" lines
inline constexpr u32 HLE_TUNERFIX_REPORTS = 3;     // "[TUNERFIX]" lines
inline constexpr u32 HLE_GCM_TRACE_REPORTS = 8;    // "[hle-trace]" lines of cellGcmSetTile and cellGcmSetFlip together
inline constexpr u32 HLE_SAVEDATA_REPORTS = 3;     // "[SAVEDATA]" reports of the unresolved save-data NID
inline constexpr u32 HLE_EXIT_CHAIN_WORDS = 60;    // guest stack words the exit chain lists
inline constexpr u32 HLE_EXIT_CHAIN_REACH = 0x3000;// bytes of guest stack the exit chain scans above r1
inline constexpr int HLE_EXIT_CHAIN_FRAMES = 40;   // host return addresses the exit chain lists
inline constexpr u32 HLE_TOC_SLOT = 40;            // offset of the TOC save slot in the caller's frame
inline constexpr u32 HLE_HASH = 0x9E3779B1u;       // multiplier of the cache and pre-hook hashes

// Results of the unresolved policy and of the shared stubs.
inline constexpr u32 HLE_CELL_ERROR = 0x8001003F;          // unresolved NID in fail mode
inline constexpr u32 HLE_NOT_SUPPORTED = 0x80010003;       // hle_stub_not_supported
inline constexpr u32 HLE_GEM_NOT_INITIALIZED = 0x80121802; // libgem_stub
inline constexpr u32 HLE_MIC_NOT_INIT = 0x80140105;        // cellMic_stub
inline constexpr u32 HLE_CAMERA_NOT_OPEN = 0x80140805;     // cellCameraGetBufferInfoEx
inline constexpr u32 HLE_OVERRIDE_NID_AUTOLOAD = 0x21425307; // cellSaveDataListAutoLoad, the start-up override row

// ---- Handler forms --------------------------------------------------------------------
// Main registry: r3..r10 in, the value for r3 (all 64 bits) out. Floating-point
// arguments come from f1 onward of the calling thread's context (hle_args.h).
using hle_fn = u64 (*)(u64, u64, u64, u64, u64, u64, u64, u64);
// Override: takes the caller's context and writes r3 (and anything else) itself.
using hle_ctx_fn = void (*)(ppu_context*);
// Pre-hook: non-zero means the call is complete; 0 lets it continue to the lookup.
using hle_prehook_fn = i32 (*)(ppu_context*);

struct hle_main_row {
  u32 nid;
  const char* name;
  hle_fn handler;
};
struct hle_override_row {
  u32 nid;
  hle_ctx_fn handler;
  const char* name;  // "?" when registered without one
};
struct hle_prehook_slot {
  u32 nid;
  hle_prehook_fn hook;  // null: empty slot
};

// ---- Registration (start-up, single-threaded) -----------------------------------------
void ppu_hle_register(u32 nid, const char* name, hle_fn handler);
void ppu_hle_register_ctx(u32 nid, const char* name, hle_ctx_fn handler);
void ppu_hle_register_prehook(u32 nid, hle_prehook_fn hook);
// Rows in the main registry (0 before the first registration).
u32 ppu_hle_count();
u32 ppu_hle_override_count();
// Row i of a table (i below its count), for diagnostics and tests.
const hle_main_row& ppu_hle_main_row(u32 i);
const hle_override_row& ppu_hle_override_row(u32 i);
// The handler of the first main row with nid, null when none.
hle_fn ppu_hle_main_handler(u32 nid);

// Start-up: ppu_hle_init registers every firmware function the system serves through
// the main registry and the one start-up override row; ppu_hle_register_stubs adds
// the fixed-answer rows after the core and file-call overrides.
void ppu_hle_init();
void ppu_hle_register_all();
void ppu_hle_register_stubs();

// ---- Dispatch -----------------------------------------------------------------------
// ppu_hle_call (guest_program.h) is the dispatcher; this is its policy for a NID that no
// table holds: r3 = 0 (or 0x8001003F with PS3_HLE_UNRESOLVED=f...), reported once.
void ppu_hle_unresolved(u32 nid, ppu_context* ctx);

// ---- NIDs ---------------------------------------------------------------------------
// SHA-1 of the name and the fixed suffix; the first four digest bytes, little-endian.
u32 ppu_hle_nid_from_name(const char* name);

// ---- Shared handlers -------------------------------------------------------------------
u64 hle_stub_ok(u64, u64, u64, u64, u64, u64, u64, u64);             // 0
u64 hle_nop(u64, u64, u64, u64, u64, u64, u64, u64);                 // 0
u64 hle_stub_not_supported(u64, u64, u64, u64, u64, u64, u64, u64);  // 0x80010003
u64 libgem_stub(u64, u64, u64, u64, u64, u64, u64, u64);             // 0x80121802
u64 cellMic_stub(u64, u64, u64, u64, u64, u64, u64, u64);            // 0x80140105
u64 cellCameraGetBufferInfoEx(u64, u64, u64, u64, u64, u64, u64, u64);  // 0x80140805
// What the registered cellKbGetData answers for the same arguments.
u64 cellKbRead(u64 r3, u64 r4, u64 r5, u64 r6, u64 r7, u64 r8, u64 r9, u64 r10);
void hle_return_zero(ppu_context* ctx);  // override form: r3 = 0

// Rows whose firmware function belongs to a subsystem not built yet point here. It
// answers CELL_OK; the dispatcher reports each such row's name once.
u64 hle_transitional(u64, u64, u64, u64, u64, u64, u64, u64);
void hle_transitional_ctx(ppu_context* ctx);  // override form: r3 = 0
// Rows of the main registry and the override table that still point at them.
u32 ppu_hle_transitional_rows();

// ---- Tests ----------------------------------------------------------------------------
// Empties the three tables, the unresolved and top-call records, the calling thread's
// cache and the report budgets, and re-reads the dispatcher's switches. For tests only:
// no other thread may be calling firmware functions.
void ppu_hle_reset();
