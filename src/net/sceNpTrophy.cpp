// The trophy library's handlers: contexts for checked communication ids, handles,
// registration with its two status callbacks, unlocks with their banner, and the
// fixed game and trophy details (there is no trophy set file: every set has 128 slots).
#include "net/sceNpTrophy.h"

#include <cstdio>
#include <cstring>

#include "fs/fs.h"
#include "net/net_internal.h"
#include "ppu/guest_call.h"
#include "ppu/store_protocol.h"
#include "sysutil/cellSysutil.h"

namespace {

constexpr i32 TROPHY_NOT_INITIALIZED = static_cast<i32>(0x80551601);
constexpr i32 TROPHY_ALREADY_INITIALIZED = static_cast<i32>(0x80551602);
constexpr i32 TROPHY_INVALID_ARGUMENT = static_cast<i32>(0x80551603);
constexpr i32 TROPHY_OUT_OF_SLOTS = static_cast<i32>(0x80551604);
constexpr i32 TROPHY_INVALID_CONTEXT = static_cast<i32>(0x80551605);
constexpr i32 TROPHY_INVALID_HANDLE = static_cast<i32>(0x80551606);
constexpr i32 TROPHY_NOT_REGISTERED = static_cast<i32>(0x80551607);
constexpr i32 TROPHY_ALREADY_UNLOCKED = static_cast<i32>(0x8055160A);
constexpr i32 TROPHY_ALREADY_REGISTERED = static_cast<i32>(0x8055160C);
constexpr i32 TROPHY_NO_CALLER = static_cast<i32>(0x805516FF);

constexpr u32 STATUS_INSTALLED = 3, STATUS_PROCESSING_COMPLETE = 8;
constexpr u64 REQUIRED_SPACE = 1048576;
// Byte offsets in the guest's game details: five count words fill 0-19, the title area runs from
// 20 to 143, and the description text starts at 148.
constexpr u32 GAME_DETAILS_TITLE_AT = 20, GAME_DETAILS_DESC_AT = 148, GAME_DETAILS_CLEAR_AT = 144;
constexpr u32 GAME_DETAILS_END = 1172, GAME_DATA_BYTES = 20;
// The trophy id and grade words fill bytes 0-7, the name starts at 8, where the clearing also
// starts, and the description runs from 136 up to 396.
constexpr u32 TROPHY_DETAILS_CLEAR_AT = 8, TROPHY_DETAILS_END = 396, TROPHY_DESC_AT = 136, TROPHY_DATA_BYTES = 16;
// One bit per trophy: 4 words of 32 bits hold the 128 slots.
constexpr u32 FLAG_WORDS = 4;
constexpr u32 NO_PLATINUM = 0xFFFFFFFF;
// The fixed game information (the set's real counts are not known without its file).
constexpr u32 GAME_TROPHIES = 32, GAME_PLATINUM = 1, GAME_GOLD = 2, GAME_SILVER = 8, GAME_BRONZE = 21;
constexpr u32 TROPHY_GRADE = 4;

u8 g_initialised = 0;
// A context id is the table index plus 1, so 0 is never valid; handles are numbered the same way.
sceNpTrophy_context g_contexts[TROPHY_CONTEXTS];
u32 g_handles[TROPHY_HANDLES];

bool out_ok(u32 ea, u64 size) { return ea != 0 && net_guest_range_ok(ea, size); }

// The range is tested before the table is read, because handle 0 would otherwise index below the
// first entry.
bool handle_valid(u32 h) { return h >= 1 && h <= TROPHY_HANDLES && g_handles[h - 1]; }

// The checks of every handler that takes a context, in order: initialised, the
// context, and (for the handlers that read trophy state) its registration.
i32 context_of(u32 id, bool registered, sceNpTrophy_context** out) {
  if (!g_initialised) return TROPHY_NOT_INITIALIZED;
  // The order matters: the id must be known to lie in the table before in_use is read from it.
  if (id < 1 || id > TROPHY_CONTEXTS || !g_contexts[id - 1].in_use) return TROPHY_INVALID_CONTEXT;
  if (registered && !g_contexts[id - 1].registered) return TROPHY_NOT_REGISTERED;
  *out = &g_contexts[id - 1];
  return 0;
}

u32 unlocked_count(const sceNpTrophy_context& c) {
  u32 n = 0;
  // Bounded by both the context's count and the array size, so a larger trophy_count could not
  // read past the flags.
  for (u32 i = 0; i < c.trophy_count && i < TROPHY_SLOTS; i++) n += c.unlocked[i] ? 1 : 0;
  return n;
}

// A communication id names the trophy file: 1-14 characters of [A-Za-z0-9_-] only, so
// it cannot climb out of the trophy folder or name another one.
bool comm_id_ok(const char* id) {
  const std::size_t n = std::strlen(id);
  if (n < 1 || n > TROPHY_COMM_ID_MAX) return false;
  for (std::size_t i = 0; i < n; i++) {
    const char ch = id[i];
    if (!((ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '_' || ch == '-'))
      return false;
  }
  return true;
}

// The length includes the terminator, so the guest gets a complete C string.
void put_text(u32 ea, const char* text) { vm_store_range(ea, text, static_cast<u32>(std::strlen(text) + 1)); }

// Unregistered contexts are skipped: they have not read their file yet, and writing their empty
// flags would replace the unlocks stored in it.
void save_registered() {
  for (const sceNpTrophy_context& c : g_contexts)
    if (c.in_use && c.registered) sceNpTrophy_save(c);
}

}  // namespace

// The storage path is a guest path: it is translated through the mount table, so the
// folder lies under a mount root; a text that does not translate is ignored.
i32 sceNpTrophySetStoragePath(u32 path) {
  if (path == 0) return 0;
  char guest[TROPHY_DIR_MAX + 1];
  net_read_text(path, guest, sizeof guest);
  char host[TROPHY_PATH_MAX + 1];
  if (cellfs_translate_path(guest, host, sizeof host) != 0) {
    std::printf("[sceNpTrophy] SetStoragePath: '%s' is not a guest path under a mount root; ignored\n", guest);
    return 0;
  }
  sceNpTrophy_set_directory(host);
  return 0;
}

i32 sceNpTrophyInit(u32 /*unused*/) {
  std::printf("[sceNpTrophy] Init()\n");
  if (g_initialised) return TROPHY_ALREADY_INITIALIZED;
  std::memset(g_contexts, 0, sizeof g_contexts);
  std::memset(g_handles, 0, sizeof g_handles);
  g_initialised = 1;
  return 0;
}

i32 sceNpTrophyTerm() {
  std::printf("[sceNpTrophy] Term()\n");
  if (!g_initialised) return TROPHY_NOT_INITIALIZED;
  // Must run before the tables are cleared, since the communication ids and unlocks to write live
  // in them.
  save_registered();
  std::memset(g_contexts, 0, sizeof g_contexts);
  std::memset(g_handles, 0, sizeof g_handles);
  g_initialised = 0;
  return 0;
}

i32 sceNpTrophyCreateContext(u32 ctx_out, u32 comm_id, u32 /*signature*/, u32 /*options*/) {
  if (!g_initialised) return TROPHY_NOT_INITIALIZED;
  // The id is taken as a fixed field of 14 bytes, so all 14 must be readable even when the text is
  // shorter.
  if (!out_ok(ctx_out, 4) || !out_ok(comm_id, TROPHY_COMM_ID_MAX)) return TROPHY_INVALID_ARGUMENT;
  // The extra zeroed byte terminates an id that fills all 14 characters, which comm_id_ok needs
  // for its strlen.
  char id[TROPHY_COMM_ID_MAX + 1] = {};
  std::memcpy(id, vm_ptr(comm_id), TROPHY_COMM_ID_MAX);
  if (!comm_id_ok(id)) {
    std::printf("[sceNpTrophy] CreateContext: communication id refused (only 1-14 of A-Z a-z 0-9 _ -)\n");
    return TROPHY_INVALID_ARGUMENT;
  }
  for (u32 i = 0; i < TROPHY_CONTEXTS; i++) {
    sceNpTrophy_context& c = g_contexts[i];
    if (c.in_use) continue;
    // DestroyContext only drops in_use, so a reused slot still holds the former set's unlocks and
    // registration until this clears them.
    std::memset(&c, 0, sizeof c);
    c.in_use = 1;
    std::memcpy(c.comm_id, id, sizeof c.comm_id);
    c.trophy_count = TROPHY_SLOTS;
    vm_store32_hle(ctx_out, i + 1);
    std::printf("[sceNpTrophy] CreateContext(commId=\"%s\") -> ctx=%d\n", c.comm_id, static_cast<int>(i + 1));
    return 0;
  }
  return TROPHY_OUT_OF_SLOTS;
}

i32 sceNpTrophyDestroyContext(u32 ctx) {
  sceNpTrophy_context* c = nullptr;
  if (const i32 e = context_of(ctx, false, &c); e != 0) return e;
  // Saved only if registered, for the same reason as in save_registered: otherwise the flags never
  // took in the file.
  if (c->registered) sceNpTrophy_save(*c);
  c->in_use = 0;
  std::printf("[sceNpTrophy] DestroyContext(ctx=%d)\n", static_cast<int>(ctx));
  return 0;
}

i32 sceNpTrophyCreateHandle(u32 handle_out) {
  if (!g_initialised) return TROPHY_NOT_INITIALIZED;
  if (!out_ok(handle_out, 4)) return TROPHY_INVALID_ARGUMENT;
  for (u32 i = 0; i < TROPHY_HANDLES; i++) {
    if (g_handles[i]) continue;
    g_handles[i] = 1;
    vm_store32_hle(handle_out, i + 1);
    std::printf("[sceNpTrophy] CreateHandle() -> handle=%d\n", static_cast<int>(i + 1));
    return 0;
  }
  return TROPHY_OUT_OF_SLOTS;
}

i32 sceNpTrophyDestroyHandle(u32 handle) {
  if (!g_initialised) return TROPHY_NOT_INITIALIZED;
  if (!handle_valid(handle)) return TROPHY_INVALID_HANDLE;
  g_handles[handle - 1] = 0;
  std::printf("[sceNpTrophy] DestroyHandle(handle=%d)\n", static_cast<int>(handle));
  return 0;
}

i32 sceNpTrophyRegisterContext(u32 ctx, u32 handle, u32 status_cb, u32 arg, u32 /*options*/) {
  sceNpTrophy_context* c = nullptr;
  if (const i32 e = context_of(ctx, false, &c); e != 0) return e;
  if (!handle_valid(handle)) return TROPHY_INVALID_HANDLE;
  if (c->registered) return TROPHY_ALREADY_REGISTERED;
  if (status_cb == 0) return TROPHY_INVALID_ARGUMENT;
  // Checked before anything changes, so a refusal leaves the context unregistered and the disk
  // untouched.
  if (g_guest_caller == nullptr) return TROPHY_NO_CALLER;
  // Asked before the save below, which would create the file and make the answer true.
  const bool had_file = sceNpTrophy_has_saved(*c);
  sceNpTrophy_load(*c);
  // Set before the callback runs, so trophy handlers called from inside it already pass the
  // registration check.
  c->registered = 1;
  // A first registration writes a file with no unlocks, after which GetRequiredDiskSpace answers 0
  // for this id.
  if (!had_file) sceNpTrophy_save(*c);
  std::printf("[sceNpTrophy] RegisterContext(ctx=%d, handle=%d, statusCb=0x%08X, arg=0x%08X) -> loaded saved data\n",
              static_cast<int>(ctx), static_cast<int>(handle), status_cb, arg);
  // The first status is delivered by a direct call, so its effects have to be checked below; the
  // second is queued through the system utility.
  g_guest_caller(status_cb, ctx, STATUS_INSTALLED, 0, 0, arg, 0, 0, 0);
  // The callback may have ended the library or freed the context or handle.
  if (!g_initialised) return TROPHY_NOT_INITIALIZED;
  if (!c->in_use) return TROPHY_INVALID_CONTEXT;
  if (!handle_valid(handle)) return TROPHY_INVALID_HANDLE;
  // Same argument order as the direct call: context, status, two zeros, then the game's argument.
  const u64 args[8] = {ctx, STATUS_PROCESSING_COMPLETE, 0, 0, arg, 0, 0, 0};
  if (cellSysutilQueueGuestCallbackArgs(status_cb, args) != 0) {
    // With the second status not queued, registration is undone so that the game can call again
    // instead of getting the already-registered code.
    c->registered = 0;
    return TROPHY_OUT_OF_SLOTS;
  }
  return 0;
}

i32 sceNpTrophyGetRequiredDiskSpace(u32 ctx, u32 /*handle*/, u32 space_out, u32 /*options*/) {
  sceNpTrophy_context* c = nullptr;
  if (const i32 e = context_of(ctx, false, &c); e != 0) return e;
  if (!out_ok(space_out, 8)) return TROPHY_INVALID_ARGUMENT;
  // Space is asked for only while the set has no file yet.
  const u64 space = sceNpTrophy_has_saved(*c) ? 0 : REQUIRED_SPACE;
  vm_store64_hle(space_out, space);
  std::printf("[sceNpTrophy] GetRequiredDiskSpace(ctx=%d) -> %llu bytes\n", static_cast<int>(ctx),
              static_cast<unsigned long long>(space));
  return 0;
}

i32 sceNpTrophyGetGameInfo(u32 ctx, u32 /*handle*/, u32 details_out, u32 data_out) {
  sceNpTrophy_context* c = nullptr;
  if (const i32 e = context_of(ctx, true, &c); e != 0) return e;
  // Both outputs are optional: a null or out-of-range address is skipped and the call still
  // answers 0.
  if (details_out != 0 && out_ok(details_out, GAME_DETAILS_END)) {
    const u32 counts[5] = {GAME_TROPHIES, GAME_PLATINUM, GAME_GOLD, GAME_SILVER, GAME_BRONZE};
    for (u32 i = 0; i < 5; i++) vm_store32_hle(details_out + 4 * i, counts[i]);
    // Blanked before the text goes in, because put_text writes only the text and its terminator
    // and would leave old guest bytes after it.
    vm_store_range(details_out + GAME_DETAILS_TITLE_AT, nullptr, GAME_DETAILS_CLEAR_AT - GAME_DETAILS_TITLE_AT);
    put_text(details_out + GAME_DETAILS_TITLE_AT, "PS3 Game");
    vm_store_range(details_out + GAME_DETAILS_CLEAR_AT, nullptr, GAME_DETAILS_END - GAME_DETAILS_CLEAR_AT);
    put_text(details_out + GAME_DETAILS_DESC_AT, "Trophy set");
  }
  if (data_out != 0 && out_ok(data_out, GAME_DATA_BYTES)) {
    const u32 n = unlocked_count(*c);
    // Same order as the counts above: the total, then platinum, gold, silver and bronze. Every
    // unlocked trophy is counted in the last word.
    const u32 words[5] = {n, 0, 0, 0, n};
    for (u32 i = 0; i < 5; i++) vm_store32_hle(data_out + 4 * i, words[i]);
  }
  std::printf("[sceNpTrophy] GetGameInfo(ctx=%d)\n", static_cast<int>(ctx));
  return 0;
}

i32 sceNpTrophyGetTrophyInfo(u32 ctx, u32 /*handle*/, i32 trophy, u32 details_out, u32 data_out) {
  sceNpTrophy_context* c = nullptr;
  if (const i32 e = context_of(ctx, true, &c); e != 0) return e;
  // Ids run from 0 to trophy_count - 1, so 127 is the last one accepted; the negative test comes
  // before the cast to unsigned.
  if (trophy < 0 || static_cast<u32>(trophy) >= c->trophy_count) return TROPHY_INVALID_ARGUMENT;
  if (details_out != 0 && out_ok(details_out, TROPHY_DETAILS_END)) {
    vm_store32_hle(details_out, static_cast<u32>(trophy));
    vm_store32_hle(details_out + 4, TROPHY_GRADE);
    vm_store_range(details_out + TROPHY_DETAILS_CLEAR_AT, nullptr, TROPHY_DETAILS_END - TROPHY_DETAILS_CLEAR_AT);
    char text[128];
    std::snprintf(text, sizeof text, "Trophy %d", trophy);
    put_text(details_out + TROPHY_DETAILS_CLEAR_AT, text);
    std::snprintf(text, sizeof text, "Trophy #%d description", trophy);
    put_text(details_out + TROPHY_DESC_AT, text);
  }
  if (data_out != 0 && out_ok(data_out, TROPHY_DATA_BYTES)) {
    // A locked trophy reports time 0.
    vm_store64_hle(data_out, c->unlocked[trophy] ? c->unlock_time[trophy] : 0);
    vm_store32_hle(data_out + 8, static_cast<u32>(trophy));
    vm_store32_hle(data_out + 12, c->unlocked[trophy] ? 0x01000000u : 0);
  }
  return 0;
}

i32 sceNpTrophyUnlockTrophy(u32 ctx, u32 /*handle*/, i32 trophy, u32 platinum_out) {
  sceNpTrophy_context* c = nullptr;
  if (const i32 e = context_of(ctx, true, &c); e != 0) return e;
  if (trophy < 0 || static_cast<u32>(trophy) >= c->trophy_count) return TROPHY_INVALID_ARGUMENT;
  // Refusing a repeat keeps the time of the first unlock.
  if (c->unlocked[trophy]) return TROPHY_ALREADY_UNLOCKED;
  c->unlocked[trophy] = 1;
  c->unlock_time[trophy] = net_unix_seconds();
  const char stars[] = "************************************************************";
  std::printf("%s\n", stars);
  std::printf("*  TROPHY UNLOCKED!  Trophy #%d                            \n", trophy);
  std::printf("*  Context: %d  CommId: %s                                 \n", static_cast<int>(ctx), c->comm_id);
  std::printf("%s\n", stars);
  // The file is rewritten whole on each unlock. A failed write only prints a warning; the unlock
  // stays in memory, and the next save includes it.
  sceNpTrophy_save(*c);
  if (platinum_out != 0 && out_ok(platinum_out, 4)) vm_store32_hle(platinum_out, NO_PLATINUM);
  return 0;
}

i32 sceNpTrophyGetTrophyUnlockState(u32 ctx, u32 /*handle*/, u32 flags_out, u32 count_out) {
  sceNpTrophy_context* c = nullptr;
  if (const i32 e = context_of(ctx, true, &c); e != 0) return e;
  if (!out_ok(flags_out, 4 * FLAG_WORDS) || !out_ok(count_out, 4)) return TROPHY_INVALID_ARGUMENT;
  // All four words are zeroed first because the loop below ORs bits into what is already there.
  for (u32 w = 0; w < FLAG_WORDS; w++) vm_store32_hle(flags_out + 4 * w, 0);
  for (u32 id = 0; id < c->trophy_count && id < TROPHY_SLOTS; id++) {
    if (!c->unlocked[id]) continue;
    // The word is id / 32 and the bit id % 32: trophy 37 goes to the word at offset 4 as bit 5,
    // 0x20.
    const u32 word = flags_out + 4 * (id >> 5);
    vm_store32_hle(word, vm_read32(word) | 1u << (id & 31));
  }
  // This is the number of trophies in the set, 128, not the number unlocked.
  vm_store32_hle(count_out, c->trophy_count);
  return 0;
}

i32 sceNpTrophyGetGameProgress(u32 ctx, u32 /*handle*/, u32 percent_out) {
  sceNpTrophy_context* c = nullptr;
  if (const i32 e = context_of(ctx, true, &c); e != 0) return e;
  if (!out_ok(percent_out, 4)) return TROPHY_INVALID_ARGUMENT;
  // Integer division rounds down: 1 of 128 gives 0, 5 give 500 / 128 = 3, and 100 appears only
  // when all are unlocked. The zero test avoids a division by zero.
  const u32 percent = c->trophy_count == 0 ? 0 : unlocked_count(*c) * 100 / c->trophy_count;
  vm_store32_hle(percent_out, percent);
  std::printf("[sceNpTrophy] GetGameProgress(ctx=%d) -> %d%%\n", static_cast<int>(ctx), static_cast<int>(percent));
  return 0;
}

// Unlike Term, this drops registered contexts without saving them and also forgets the trophy
// folder.
void sceNpTrophy_reset() {
  g_initialised = 0;
  std::memset(g_contexts, 0, sizeof g_contexts);
  std::memset(g_handles, 0, sizeof g_handles);
  sceNpTrophy_directory_reset();
}
