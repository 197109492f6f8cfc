// Save data: the firmware's save-data library run on host folders, one per save under
// save_root, each with a PARAM.SFO and a text PARAM.PFD listing its secure files. The
// game's callbacks choose the save and move its files one callback at a time; their
// records are laid out in a guest scratch region. Every file is written to a temporary
// file first and moved over the old one only when complete, so a failed write never
// loses what the player had.
#pragma once
#include <string>
#include <vector>

#include "guest_program.h"

// The default guest scratch region of the callback records, and its smallest size.
inline constexpr u32 SAVE_SCRATCH_BASE = 0x024E0000;
inline constexpr u32 SAVE_SCRATCH_SIZE = 0x20000;

// Result codes of the library.
inline constexpr u32 SAVEDATA_ERROR_CBRESULT = 0x8002B401;  // a callback reported an error
inline constexpr u32 SAVEDATA_ERROR_ACCESS = 0x8002B402;    // a save file cannot be opened, read, written or closed
inline constexpr u32 SAVEDATA_ERROR_INTERNAL = 0x8002B403;  // fixed protocol: no guest caller or no room
inline constexpr u32 SAVEDATA_ERROR_PARAM = 0x8002B404;     // a missing or malformed argument
inline constexpr u32 SAVEDATA_ERROR_NODATA = 0x8002B40B;    // no such save

// The save's system parameters, as the guest's 1,552-byte record holds them.
struct save_sys_param {
  std::string title;       // at most 127 characters
  std::string subtitle;    // at most 127
  std::string detail;      // at most 1023
  u32 attribute = 0;
  std::string list_param;  // at most 7
};

// ---- PARAM.SFO and PARAM.PFD of a save folder --------------------------------------------
// Writes the save's 2,736-byte PARAM.SFO into `folder` (the folder's last component is
// SAVEDATA_DIRECTORY), replacing an earlier one only once the new one is complete.
bool savedata_psf_write(const std::string& folder, const save_sys_param& p);
// The same file as bytes (what savedata_psf_write writes).
std::vector<u8> savedata_psf_bytes(const std::string& dir_name, const save_sys_param& p);
// Reads at most 8192 bytes of the folder's PARAM.SFO (the PARAM.SFO form or the
// "KEY=value" text form); a missing or unreadable file leaves every field empty.
save_sys_param savedata_psf_read(const std::string& folder);
// The same over bytes already read.
save_sys_param savedata_psf_parse(const u8* data, std::size_t size);
// PARAM.PFD: whether a line equals name; appending it once.
bool savedata_pfd_has(const std::string& folder, const char* name);
bool savedata_pfd_add(const std::string& folder, const char* name);

// ---- Settings and state --------------------------------------------------------------------
// The host folder of every save (settled on first use from PS3_GAMEDATA_ROOT).
const std::string& save_root();
// Non-zero while a save or load is in progress (the quit sequence waits on it).
i32 savedata_busy();
// Replaces the scratch region: 0, or 0x8002B404 unless the base is non-zero and a
// multiple of 16, the size at least 0x20000, and base + size below 4 GiB.
u32 cellSaveData_set_scratch_region(u32 base, u32 size);
// Enters the four context handlers of the user calls in the override table (row 5 of
// the core overrides).
void cellSaveData_register_ctx_handlers();
// Back to the defaults: save_root and the stack-argument offset read again, the
// default scratch region. Tests only.
void savedata_reset();

// ---- Firmware handlers (main registry; arguments in the firmware function's order) ---------
u32 cellSaveDataListSave2(u32 version, u32 set_list, u32 set_buf, u32 func_list, u32 func_stat, u32 func_file,
                          u32 container, u32 userdata);
u32 cellSaveDataListLoad2(u32 version, u32 set_list, u32 set_buf, u32 func_list, u32 func_stat, u32 func_file,
                          u32 container, u32 userdata);
u32 cellSaveDataListSave(u32 version, u32 set_list, u32 set_buf, u32 func_list, u32 func_stat, u32 func_file);
u32 cellSaveDataListLoad(u32 version, u32 set_list, u32 set_buf, u32 func_list, u32 func_stat, u32 func_file);
u32 cellSaveDataFixedSave2(u32 version, u32 set_list, u32 set_buf, u32 func_fixed, u32 func_stat, u32 func_file,
                           u32 container, u32 userdata);
u32 cellSaveDataFixedLoad2(u32 version, u32 set_list, u32 set_buf, u32 func_fixed, u32 func_stat, u32 func_file,
                           u32 container, u32 userdata);
u32 cellSaveDataFixedSave(u32 version, u32 set_list, u32 set_buf, u32 func_fixed, u32 func_stat, u32 func_file);
u32 cellSaveDataFixedLoad(u32 version, u32 set_list, u32 set_buf, u32 func_fixed, u32 func_stat, u32 func_file);
u32 cellSaveDataAutoSave2(u32 version, u32 dir_name, u32 err_dialog, u32 set_buf, u32 func_stat, u32 func_file,
                          u32 container, u32 userdata);
u32 cellSaveDataAutoSave(u32 version, u32 dir_name, u32 err_dialog, u32 set_buf, u32 func_stat, u32 func_file,
                         u32 container, u32 userdata);
u32 cellSaveDataAutoLoad2(u32 version, u32 dir_name, u32 err_dialog, u32 set_buf, u32 func_stat, u32 func_file,
                          u32 container, u32 userdata);
u32 cellSaveDataAutoLoad(u32 version, u32 dir_name, u32 err_dialog, u32 set_buf, u32 func_stat, u32 func_file,
                         u32 container, u32 userdata);
u32 cellSaveDataDelete2(u32 container);
u32 cellSaveDataDelete(u32 dir_name, u32 container);

// Override handlers: the caller's context (the last argument on the guest stack); each
// writes r3.
void cellSaveDataListAutoLoad_ctx(ppu_context* ctx);
void cellSaveDataUserAutoLoad_ctx(ppu_context* ctx);
void cellSaveDataUserAutoSave_ctx(ppu_context* ctx);
void cellSaveDataUserListAutoLoad_ctx(ppu_context* ctx);
void cellSaveDataUserListAutoSave_ctx(ppu_context* ctx);

// Main-registry rows: the pseudo-NID rows, and the main forms the override rows
// shadow (they forward to the context handlers with the calling thread's stack).
u64 cellSaveData_set_scratch_region_row(u64 base, u64 size, u64, u64, u64, u64, u64, u64);
u64 cellSaveData_register_ctx_handlers_row(u64, u64, u64, u64, u64, u64, u64, u64);
u64 cellSaveDataListAutoLoad_main(u64, u64, u64, u64, u64, u64, u64, u64);
u64 cellSaveDataUserAutoSave_main(u64, u64, u64, u64, u64, u64, u64, u64);
u64 cellSaveDataUserAutoLoad_main(u64, u64, u64, u64, u64, u64, u64, u64);
