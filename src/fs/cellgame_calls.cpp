// The firmware's game-data calls (boot and data checks, content permission, the
// check-create calls with their guest callback, parameters, creation), the game-exec
// calls and the game-recording calls, which hold state but record nothing.
#include <algorithm>
#include <cstring>
#include <string>

#include "fs/cellfs_internal.h"
#include "fs/cellgame_internal.h"
#include "fs/fs_internal.h"
#include "host/host.h"
#include "ppu/console.h"
#include "ppu/guest_call.h"
#include "ppu/store_protocol.h"
#include "ppu/vm.h"

namespace {

// Answers the game's questions about its identity, folders and free space from the shared g_title
// record, and creates the folders on the host. BootCheck or DataCheck stores the current folder
// name and whether the content is on disc; ContentPermit and CreateGameData build their paths from
// that, so a check comes first. The check-create calls fill records in guest scratch memory, run
// the guest's callback on them and read its verdict back. The recording calls only move the two
// flags declared here, and recording has meaning only while initialised is set.
struct recording_state {
  bool initialised;
  bool recording;
};
recording_state g_recording;

constexpr u32 REC_NOT_INIT = 0x80610701;
constexpr u32 REC_ALREADY = 0x80610702;
constexpr u32 REC_PARAM = 0x80610703;

// A text copied into guest memory with its zero byte, cut to max characters and to
// the end of the guest space; nothing for address 0.
void put_text(u32 ea, const char* s, std::size_t max) {
  if (ea == 0 || vm_base == nullptr) return;
  const u64 end = fs_guest_end();
  if (ea >= end) return;
  std::size_t n = std::min(std::strlen(s), max);
  // Leaves room for the zero byte: with 10 bytes left and a 20-character text, 9 characters are
  // copied and the zero takes the last byte. The check above guarantees at least one byte, so the
  // subtraction cannot wrap.
  if (n + 1 > end - ea) n = static_cast<std::size_t>(end - ea - 1);
  std::memcpy(vm_ptr(ea), s, n);
  vm_ptr(ea)[n] = 0;
}

// A guest text (at most max characters); "" for address 0.
std::string take_text(u32 ea, std::size_t max) {
  if (ea == 0 || vm_base == nullptr || ea >= fs_guest_end()) return std::string();
  char buf[1024];
  const u64 room = fs_guest_end() - ea + 1;
  // The cap counts the zero byte, so max 255 gives at most 256, and it never exceeds buf.
  const std::size_t cap = std::min<std::size_t>({sizeof buf, max + 1, static_cast<std::size_t>(std::min<u64>(room, sizeof buf))});
  vm_read_cstring(ea, buf, static_cast<u32>(cap));
  return buf;
}

// A game-data folder name the host may create: one component of 1-31 characters,
// neither "." nor "..".
bool usable_dir_name(const std::string& d) {
  if (d.empty() || d.size() > GAME_DIR_NAME_MAX || d == "." || d == "..") return false;
  // The name is appended to host folders, where a separator or a drive colon would lead out of the
  // content root.
  return d.find_first_of("/\\:") == std::string::npos;
}

// Uses title_id, not game_dir, so a folder chosen by DataCheck does not show up here. Off Windows,
// root "/r" and id "ID" give "/r/ID" and "/r/ID/USRDIR". Run it again after the id changes.
void set_content_paths() {
  const char* root = game_content_root();
  // Host separators: "\\" on Windows, "/" elsewhere.
  const char sep = HOST_PATH_SEP;
  fs_fmt(g_title.content_path, sizeof g_title.content_path, "%s%c%s", root, sep, g_title.title_id);
  fs_fmt(g_title.usrdir_path, sizeof g_title.usrdir_path, "%s%c%s%cUSRDIR", root, sep, g_title.title_id, sep);
}

// The caller must rule out address 0: fs_put32 skips only that address itself, so the second and
// third words would still land at 4 and 8.
void put_size_record(u32 ea, u32 free_kb, u32 second) {
  fs_put32(ea + 0, free_kb);
  fs_put32(ea + 4, second);
  fs_put32(ea + 8, 0);
}

// Shared body of the check-create calls; hdd only selects the error code for a negative verdict.
// The scratch area is the same for each call, so the addresses given to the callback hold good
// only until the next one.
u32 game_data_check_common(const char* name, u32 dir_name, u32 func_stat, bool hdd) {
  const std::string dir = take_text(dir_name, 255);
  std::printf("[cellGame] %s(version=%u dir='%s' funcStat=0x%08X)\n", name, 0u, dir.c_str(), func_stat);
  // Without a way to call guest code the callback is skipped and the check counts as passed.
  if (g_guest_caller == nullptr) return 0;
  u8* base = vm_ptr(GAME_SCRATCH_BASE);
  // Clears 0xC40 bytes, so the callback sees nothing left from an earlier call and a callback that
  // stores no result leaves 0, a success. The fields from 0x1300 on lie beyond this and are
  // rewritten each time.
  std::memset(base, 0, GAME_SCRATCH_ZEROED);
  char text[128];
  fs_put32(GAME_SCRATCH_BASE + 0x20, game_free_space_kb());
  fs_put32(GAME_SCRATCH_BASE + 0x24, 0);
  fs_fmt(text, sizeof text, "/dev_hdd0/game/%s", dir.c_str());
  put_text(GAME_SCRATCH_BASE + 0x28, text, 95);
  fs_fmt(text, sizeof text, "/dev_hdd0/game/%s/USRDIR", dir.c_str());
  put_text(GAME_SCRATCH_BASE + 0x447, text, 95);
  put_text(GAME_SCRATCH_BASE + 0x880, g_title.title, 127);
  fs_put32(GAME_SCRATCH_BASE + 0xBBC, 0xFFFFFFFF);
  fs_put32(GAME_SCRATCH_BASE + 0xBC0, 0);
  // Keeps the first 9 characters of the folder name, plus the zero byte.
  put_text(GAME_SCRATCH_BASE + 0x1300, dir.c_str(), 9);
  put_text(GAME_SCRATCH_BASE + 0x130C, g_title.app_ver, 5);
  fs_put32(GAME_SCRATCH_BASE + 0x1318, 0);
  // The callback gets three addresses: the result at the base, the record filled above at 0x20,
  // and an area at 0xC20 that is still all zero.
  g_guest_caller(func_stat, GAME_SCRATCH_BASE, GAME_SCRATCH_BASE + 0x20, GAME_SCRATCH_BASE + 0xC20, 0, 0, 0, 0, 0);
  // Read as signed because only a negative result means failure; 0 and positive values pass.
  const i32 result = static_cast<i32>(fs_load_guest_u32(GAME_SCRATCH_BASE));
  std::printf("[cellGame] %s: funcStat returned result=%d\n", name, result);
  if (result < 0) return hdd ? 0x8002BA01 : CELL_GAME_ERROR_PARAM;
  return 0;
}

// Ids 0 to 21 share the one stored title. The pointer leads into g_title, so a later
// SetParamString changes its text; null marks an unknown id.
const char* param_string(i32 id) {
  if (id >= 0 && id <= 21) return g_title.title;
  switch (id) {
    case 100: return g_title.title_id;
    case 101: return g_title.version;
    case 105: return g_title.system_ver;
    case 106: return g_title.app_ver;
    default: return nullptr;
  }
}

}  // namespace

void cellgame_calls_reset() { g_recording = recording_state{}; }

u32 cellGameBootCheck(u32 type, u32 attributes, u32 size, u32 dir_name) {
  std::printf("[cellGame] BootCheck()\n");
  // Rebuilt at each boot check, so an id set since the last one takes effect.
  set_content_paths();
  fs_put32(type, cellGame_type());
  fs_put32(attributes, 0);
  if (size) put_size_record(size, game_free_space_kb(), 0xFFFFFFFF);
  put_text(dir_name, g_title.title_id, 31);
  // ContentPermit reads this flag: a disc game gets the /dev_bdvd paths, an HDD game the /dev_hdd0
  // ones.
  g_title.disc_content = !g_title.hdd_game;
  fs_fmt(g_title.game_dir, sizeof g_title.game_dir, "%s", g_title.title_id);
  std::printf("[cellGame] BootCheck: type=%u, titleId='%s'\n", cellGame_type(), g_title.title_id);
  return 0;
}

u32 cellGameDataCheck(u32 type, u32 dir_name, u32 size) {
  // Address 0 stands for the game's own title id.
  const std::string dir = dir_name ? take_text(dir_name, 255) : std::string(g_title.title_id);
  std::printf("[cellGame] DataCheck(type=%u, dir='%s')\n", type, dir.c_str());
  // The name later becomes host folders (ContentPermit, CreateGameData): one component.
  if (!usable_dir_name(dir)) return CELL_GAME_ERROR_PARAM;
  g_title.disc_content = type == 1;
  // Stored before the folder is looked up, so after an answer of 2 CreateGameData creates the
  // folder under this name.
  fs_fmt(g_title.game_dir, sizeof g_title.game_dir, "%s", dir.c_str());
  if (size) put_size_record(size, game_free_space_kb(), 0xFFFFFFFF);
  if (type == 1) return 0;
  const std::string host = std::string(game_content_root()) + "/" + dir;
  if (host_is_dir(host.c_str())) return 0;
  // For a folder that does not exist, the second word goes from 0xFFFFFFFF to 0 and the call
  // answers 2.
  if (size) fs_put32(size + 4, 0);
  return 2;
}

u32 cellGameContentPermit(u32 content_path, u32 usrdir_path) {
  std::printf("[cellGame] ContentPermit() -> %s\n", g_title.disc_content ? "/dev_bdvd/PS3_GAME" : "game-data dir");
  char content[128], usrdir[128];
  if (g_title.disc_content) {
    fs_fmt(content, sizeof content, "%s", "/dev_bdvd/PS3_GAME");
    fs_fmt(usrdir, sizeof usrdir, "%s", "/dev_bdvd/PS3_GAME/USRDIR");
  } else {
    // Still empty when no BootCheck has run; otherwise the paths it built are kept.
    if (g_title.content_path[0] == '\0') set_content_paths();
    host_mkdirs(g_title.content_path);
    host_mkdirs(g_title.usrdir_path);
    if (usable_dir_name(g_title.game_dir)) {
      // The folder under the VFS root follows game_dir, while content_path follows title_id; the
      // two names differ once DataCheck has chosen another folder.
      const std::string staged = std::string(fs_vfs_root()) + "/game/" + g_title.game_dir + "/USRDIR";
      host_mkdirs(staged.c_str());
    }
    fs_fmt(content, sizeof content, "/dev_hdd0/game/%s", g_title.game_dir);
    fs_fmt(usrdir, sizeof usrdir, "/dev_hdd0/game/%s/USRDIR", g_title.game_dir);
  }
  put_text(content_path, content, sizeof content - 1);
  put_text(usrdir_path, usrdir, sizeof usrdir - 1);
  return 0;
}

u32 cellGameDataCheckCreate2(u32 version, u32 dir_name, u32, u32 func_stat, u32) {
  if (version != 0 || dir_name == 0 || func_stat == 0) return CELL_GAME_ERROR_PARAM;
  return game_data_check_common("DataCheckCreate2", dir_name, func_stat, false);
}

u32 cellGameDataCheckCreate(u32 version, u32 dir_name, u32 err_dialog, u32 func_stat, u32 container) {
  std::printf("[cellGame] DataCheckCreate -> Create2\n");
  return cellGameDataCheckCreate2(version, dir_name, err_dialog, func_stat, container);
}

// Unlike DataCheckCreate2 this does not test the version, and it has its own parameter error code.
u32 cellHddGameCheck(u32, u32 dir_name, u32, u32 func_stat, u32) {
  if (dir_name == 0 || func_stat == 0) return 0x8002BA04;
  return game_data_check_common("HddGameCheck", dir_name, func_stat, true);
}

// The size record is never written: a call with reserved 0 always ends in 0x8002CB27.
u32 cellGamePatchCheck(u32, u32 reserved) { return reserved != 0 ? CELL_GAME_ERROR_PARAM : 0x8002CB27; }

u32 cellGameGetParamInt(i32 id, u32 value) {
  std::printf("[cellGame] GetParamInt(id=%d)\n", id);
  if (value == 0) return CELL_GAME_ERROR_PARAM;
  if (id < 102 || id > 104) std::printf("[cellGame] WARNING: unknown param int id %d\n", id);
  // Each id, known or not, yields 0; an unknown one only adds the warning.
  fs_put32(value, 0);
  return 0;
}

u32 cellGameGetParamString(i32 id, u32 buf, u32 buf_size) {
  std::printf("[cellGame] GetParamString(id=%d, bufsize=%u)\n", id, buf_size);
  if (buf == 0 || buf_size == 0) return CELL_GAME_ERROR_PARAM;
  const char* s = param_string(id);
  if (s == nullptr) {
    std::printf("[cellGame] WARNING: unknown param string id %d\n", id);
    s = "";
  }
  // buf_size includes the zero byte, so a 16-byte buffer takes 15 characters. An unknown id gives
  // an empty text and still succeeds.
  put_text(buf, s, buf_size - 1);
  return 0;
}

u32 cellGameSetParamString(i32 id, u32 text) {
  if (text == 0) return CELL_GAME_ERROR_PARAM;
  const std::string v = take_text(text, 255);
  // The game's text is passed as an argument, not as the format, so percent signs in it stay plain
  // characters.
  auto keep = [&](char* dst, std::size_t cap) { fs_fmt(dst, cap, "%s", v.c_str()); };
  if (id >= 0 && id <= 21) keep(g_title.title, sizeof g_title.title);
  else if (id == 100) keep(g_title.title_id, sizeof g_title.title_id);
  else if (id == 101) keep(g_title.version, sizeof g_title.version);
  else if (id == 105) keep(g_title.system_ver, sizeof g_title.system_ver);
  else if (id == 106) keep(g_title.app_ver, sizeof g_title.app_ver);
  else {
    std::printf("[cellGame] SetParamString: unknown param id %d (ignored)\n", id);
    return 0;
  }
  std::printf("[cellGame] SetParamString(id=%d) = \"%s\"\n", id, v.c_str());
  return 0;
}

u32 cellGameCreateGameData(u32 init, u32 content_path, u32 usrdir_path) {
  std::printf("[cellGame] CreateGameData()\n");
  // init is only tested for null; the record behind it is not read.
  if (init == 0) return CELL_GAME_ERROR_PARAM;
  const char* root = game_content_root();
  // Falls back to the title id when no check has left a usable folder name.
  const char* dir = usable_dir_name(g_title.game_dir) ? g_title.game_dir : g_title.title_id;
  const std::string host = std::string(root) + "/" + dir;
  host_mkdirs((host + "/USRDIR").c_str());
  char text[128];
  fs_fmt(text, sizeof text, "/dev_hdd0/game/%s", dir);
  put_text(content_path, text, 127);
  fs_fmt(text, sizeof text, "/dev_hdd0/game/%s/USRDIR", dir);
  put_text(usrdir_path, text, 127);
  return 0;
}

// Removes nothing yet answers 0, so a later DataCheck still finds the folder.
u32 cellGameDeleteGameData(u32 dir_name) {
  if (dir_name == 0) return CELL_GAME_ERROR_PARAM;
  std::printf("[cellGame] DeleteGameData(dir='%s')\n", take_text(dir_name, 255).c_str());
  std::printf("[cellGame] WARNING: DeleteGameData not performing recursive delete for safety\n");
  return 0;
}

u32 cellGameGetSizeKB(u32 size) {
  std::printf("[cellGame] GetSizeKB()\n");
  if (size == 0) return CELL_GAME_ERROR_PARAM;
  fs_put32(size, 0);
  return 0;
}

u32 cellGameGetLocalWebContentPath(u32 path) {
  std::printf("[cellGame] GetLocalWebContentPath()\n");
  if (path == 0) return CELL_GAME_ERROR_PARAM;
  char text[160];
  fs_fmt(text, sizeof text, "/dev_hdd0/game/%s/USRDIR/web", g_title.title_id);
  // Only the text is produced; whether the folder exists is not checked.
  put_text(path, text, 127);
  return 0;
}

// Shows no dialog: the request is logged and the game continues at once with 0.
u32 cellGameContentErrorDialog(i32 type, i32 need_kb, u32 dir_name) {
  const char* name = "<unknown type>";
  switch (type) {
    case 0: name = "BROKEN_GAMEDATA"; break;
    case 1: name = "BROKEN_HDDGAME"; break;
    case 2: name = "NOSPACE"; break;
    case 100: name = "BROKEN_EXIT_GAMEDATA"; break;
    case 101: name = "BROKEN_EXIT_HDDGAME"; break;
    case 102: name = "NOSPACE_EXIT"; break;
    default: break;
  }
  std::printf("[cellGame] *** ContentErrorDialog: %s (type=%d) dir='%s' needSizeKB=%d\n", name, type,
              take_text(dir_name, 255).c_str(), need_kb);
  if (type > 99) std::printf("[cellGame] *** this is an EXIT dialog -- the title quits after this\n");
  // Flushed so that the lines are out even if the game ends right after this call.
  std::fflush(stdout);
  return 0;
}

u32 cellGameSetExitParam(u32 record) {
  // The 64-bit sum keeps a record near 2^32 from wrapping round; the whole 52 bytes must fit.
  if (record == 0 || static_cast<u64>(record) + GAME_EXIT_PARAM_SIZE > fs_guest_end()) {
    std::printf("[cellGameExec] SetExitParam(type=%u, titleId=%.16s)\n", 0u, "(null)");
    return 0x80010002;
  }
  // Kept in guest byte order, with the type in the first word and the title id text from byte 4,
  // as ExitToShelf reads it.
  std::memcpy(g_title.exit_param, vm_ptr(record), GAME_EXIT_PARAM_SIZE);
  g_title.exit_param_set = true;
  std::printf("[cellGameExec] SetExitParam(type=%u, titleId=%.16s)\n", fs_load_guest_u32(record),
              reinterpret_cast<const char*>(g_title.exit_param + 4));
  return 0;
}

u32 cellGameGetExitParam(u32 record) {
  std::printf("[cellGameExec] GetExitParam()\n");
  if (record == 0 || static_cast<u64>(record) + GAME_EXIT_PARAM_SIZE > fs_guest_end()) return 0x80010002;
  // Tells a game that nothing was stored, instead of handing it an empty record.
  if (!g_title.exit_param_set) return 0x80010006;
  std::memcpy(vm_ptr(record), g_title.exit_param, GAME_EXIT_PARAM_SIZE);
  return 0;
}

u32 cellGameExitToShelf() {
  std::printf("[cellGameExec] ExitToShelf() -- terminating process\n");
  if (g_title.exit_param_set) {
    const u8* p = g_title.exit_param;
    // Puts the big-endian type together byte by byte: 00 00 00 02 gives 2.
    const u32 type = (static_cast<u32>(p[0]) << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
    std::printf("[cellGameExec]   Next title: %.16s (type=%u)\n", reinterpret_cast<const char*>(p + 4), type);
  }
  // Must not come back, since the function has no value to return after it.
  stdio_exit_process(0);
}

u32 cellGameGetBootGameInfo(u32 type, u32 dir_name, u32 exec_data) {
  std::printf("[cellGameExec] GetBootGameInfo() -> DISC\n");
  fs_put32(type, 1);
  // All 32 bytes are cleared or none, when the field would pass the end of guest space.
  if (dir_name && static_cast<u64>(dir_name) + 32 <= fs_guest_end()) std::memset(vm_ptr(dir_name), 0, 32);
  fs_put32(exec_data, 0);
  return 0;
}

u32 cellGameRecordingInit() {
  std::printf("[cellGameRecording] Init()\n");
  // A second Init is refused until End has cleared the state; End itself is accepted in any state.
  if (g_recording.initialised) return REC_ALREADY;
  g_recording = {true, false};
  return 0;
}
u32 cellGameRecordingEnd() {
  std::printf("[cellGameRecording] End()\n");
  g_recording = {false, false};
  return 0;
}
u32 cellGameRecordingStart() {
  std::printf("[cellGameRecording] Start()\n");
  if (!g_recording.initialised) return REC_NOT_INIT;
  g_recording.recording = true;
  return 0;
}
u32 cellGameRecordingStop() {
  std::printf("[cellGameRecording] Stop()\n");
  if (!g_recording.initialised) return REC_NOT_INIT;
  g_recording.recording = false;
  return 0;
}
// Has the same effect on the flags as Stop, so Resume works after either, and even without an
// earlier Start.
u32 cellGameRecordingPause() {
  if (!g_recording.initialised) return REC_NOT_INIT;
  g_recording.recording = false;
  return 0;
}
u32 cellGameRecordingResume() {
  if (!g_recording.initialised) return REC_NOT_INIT;
  g_recording.recording = true;
  return 0;
}
// The error code is nonzero too, so a caller must compare with 1 to learn that recording is on.
u32 cellGameRecordingIsRecording() { return g_recording.initialised ? g_recording.recording : REC_NOT_INIT; }
u32 cellGameRecordingGetDuration(u32 out) {
  // The state is tested before the address, so a null out before Init gives REC_NOT_INIT, not
  // REC_PARAM.
  if (!g_recording.initialised) return REC_NOT_INIT;
  if (out == 0) return REC_PARAM;
  fs_put32(out, 0);
  return 0;
}
