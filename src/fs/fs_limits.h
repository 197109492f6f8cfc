// Limits of the file systems: each fixed table and buffer of the folder, what it
// counts, and what happens at the bound.
#pragma once
#include <cstddef>

#include "guest_types.h"

// ---- Paths ----------------------------------------------------------------------------
inline constexpr std::size_t FS_GUEST_PATH_MAX = 1024;     // guest path intake: 1023 characters, the rest is cut
inline constexpr std::size_t FS_HOST_PATH_MAX = 1100;      // fs_host_path's buffer; longer results are cut
inline constexpr std::size_t FS_SYS_PATH_MAX = 1024;       // the buffer every caller of sys_fs_host_path passes
inline constexpr std::size_t FS_FIX_PATH_MAX = 1024;       // a fix-up candidate; longer candidates are not tried
inline constexpr std::size_t FS_SYS_ROOT_MAX = 512;        // sys_fs_root (511 characters kept)
inline constexpr std::size_t FS_CELLFS_ROOT_MAX = 1024;    // cellfs_root (1023 characters kept)
inline constexpr u32 FS_MOUNT_ROWS = 16;                   // mount-table rows; a 17th prefix is ignored
inline constexpr std::size_t FS_MOUNT_PREFIX_MAX = 128;    // a mount row's guest prefix (127 kept)
inline constexpr std::size_t FS_MOUNT_FOLDER_MAX = 1024;   // a mount row's host folder (1023 kept)
inline constexpr u32 FS_ENV_SLOTS = 64;                    // environment cache slots; further names read afresh
inline constexpr std::size_t FS_ENV_NAME_MAX = 48;         // names of 48+ characters are never cached
inline constexpr std::size_t FS_TITLE_PATTERN_MAX = 48;    // "/game/<title>/" of the fix-up's first rule

// ---- ISO reader -------------------------------------------------------------------------
inline constexpr u32 ISO_SECTOR = 2048;                    // bytes per sector
inline constexpr u32 ISO_DESC_FIRST = 16;                  // volume descriptors are read from sector 16 ...
inline constexpr u32 ISO_DESC_LAST = 31;                   // ... to 31; the scan stops there
inline constexpr u32 ISO_ENTRIES = 2048;                   // entry table rows; further files are dropped (logged once)
inline constexpr u32 ISO_EXTENTS = 16;                     // extents of one file; further same-name records dropped
inline constexpr u32 ISO_CACHE_SLOTS = 1024;               // sector cache slots (2 MiB), direct-mapped
inline constexpr u32 ISO_FILE_HANDLES = 128;               // file handles 1..127; the 128th open is refused
inline constexpr u32 ISO_DIR_HANDLES = 64;                 // directory handles 1..63; the 64th is refused
inline constexpr u32 ISO_DIR_EXTENT_MAX = 0x400000;        // a directory extent above 4 MiB is skipped
inline constexpr u32 ISO_DEPTH_MAX = 64;                   // directory levels parsed; deeper ones are skipped
inline constexpr std::size_t ISO_PATH_MAX = 260;           // an entry's full path (259 kept)
inline constexpr std::size_t ISO_NAME_MAX = 128;           // an entry's name (127 kept)
inline constexpr std::size_t ISO_LOOKUP_MAX = 300;         // a normalised lookup path (299 kept)

// ---- File calls ------------------------------------------------------------------------
inline constexpr u32 FS_FD_ROWS = 256;                     // descriptors 0-255; 0-2 never given out
inline constexpr u32 FS_FD_FIRST = 3;                      // lowest descriptor handed out
inline constexpr u32 FS_FD_STATS = 64;                     // descriptors with read counters (the read log)
inline constexpr std::size_t FS_FD_GUEST_PATH_MAX = 192;   // a row's guest path (191 kept)
inline constexpr std::size_t FS_DIR_NAME_MAX = 260;        // a host directory entry's name (259 kept)
inline constexpr u32 FS_READ_LOG_FIRST = 50;               // read log lines at the start of the process
inline constexpr u32 FS_DIAG_READS = 20;                   // PS3_FSLOG read detail lines
inline constexpr u32 FS_DIAG_FSTATS = 12;                  // PS3_FSLOG fstat detail lines
inline constexpr u32 FS_SDATA_BYFD_REPORTS = 4;            // cellFsSdataOpenByFd lines
inline constexpr u32 FS_TOC_READ_MIN = 50000;              // PS3_FSLOG_TOC: reads of this size and more
inline constexpr u32 FS_TOC_SCAN = 512;                    //   guest stack bytes scanned for return addresses
inline constexpr u32 FS_CFGBT_WRITE_MAX = 256;             // PS3_FSLOG_BT: writes up to this size are scanned
inline constexpr u32 FS_CFGBT_FRAMES = 4;                  //   guest frames of a "[cfgbt]" line
inline constexpr u32 FS_DEFAULT_BLOCK = 4096;              // block size when PS3_FS_BLOCK_SIZE is unset or 0
inline constexpr u32 FS_FREE_BLOCK = 4096;                 // cellFsGetFreeSize: block size ...
inline constexpr u64 FS_FREE_BLOCKS = 0x800000;            // ... and block count (32 GiB free)
inline constexpr u32 FS_STAT_RECORD = 52;                  // fs_stat_record bytes
inline constexpr u32 FS_DIRENT_RECORD = 258;               // fs_dirent_record bytes
inline constexpr u32 FS_DIR_ENTRY_RECORD = 312;            // fs_dir_entry_record bytes
inline constexpr u32 FS_DIRENT_NAME_MAX = 255;             // a dirent name's bytes (one length byte)
inline constexpr u32 FS_AIO_RECORD = 40;                   // fs_aio_record bytes

// ---- File-system system calls ---------------------------------------------------------------
inline constexpr u32 SYS_FS_FILE_ROWS = 256;               // descriptors 3-258; a 257th open answers EMFILE
inline constexpr u32 SYS_FS_DIR_ROWS = 64;                 // directory descriptors 1-64; a 65th opendir answers EMFILE
inline constexpr std::size_t SYS_FS_ROW_PATH_MAX = 512;    // a row's path (511 kept)
inline constexpr u32 SYS_FS_OPEN_RETRIES = 3000;           // 1 ms apart: a busy file is waited on about 3 s
inline constexpr u32 SYS_FS_STAT_RECORD = 52;              // the status record of 808 and 809
inline constexpr u32 SYS_FS_DIRENT_COUNT = 258;            // the count 806 reports per entry
inline constexpr std::size_t SYS_FS_TITLEFIX_MAX = 1003;   // FLOW_TITLEFIX: longer host paths are left alone

// ---- Game-data staging and save data -------------------------------------------------------
inline constexpr u32 GAME_STAGE_PIECE = 0x100000;          // one staged file's copy buffer (1 MiB); larger files take several pieces
