// Limits of the system-utility and input libraries: each names what it counts and what
// a full table answers.
#pragma once
#include "guest_types.h"

// ---- Pads ---------------------------------------------------------------------------
inline constexpr u32 PAD_HOST_PORTS = 4;        // XInput users 0..3 become pad ports 0..3; higher ports never connect
inline constexpr u32 PAD_PORTS = 7;             // port settings the firmware keeps; max_connect is clamped to this
inline constexpr u32 PAD_MAX_CONNECT_ARG = 127; // largest max_connect cellPadInit accepts
inline constexpr u32 PAD_PORT_ARG_MAX = 126;    // largest port GetData and ClearBuf accept before "no such port"
inline constexpr u32 PAD_POLL_MS = 4;           // a poll runs at most this often: XInput on an absent user is slow
inline constexpr u32 PAD_RETRY_MS = 1000;       // a failed user is asked again after this ...
inline constexpr u32 PAD_RETRY_STEP_MS = 250;   // ... plus this per user number, so retries do not bunch up
inline constexpr u32 PAD_DATA_WORDS = 64;       // u16 words of the GetData record after its length
inline constexpr u32 PAD_PRESS_COUNT = 10;      // pressure bytes a port record keeps
inline constexpr u32 PAD_SCRIPT_EVENTS = 256;   // PAD_SCRIPT entries kept; the rest are ignored (reported)
inline constexpr u32 PAD_SCRIPT_PRESS_CALLS = 40;  // GetData calls a scripted or file press lasts
inline constexpr u32 PAD_FILE_PATH_MAX = 511;   // longest PAD_FILE path; a longer one is ignored
inline constexpr u32 PAD_PERIPH_REPORTS = 2;    // "[cellPad] PeriphGetInfo" lines

// ---- Keyboard, key to character, mouse ------------------------------------------------
inline constexpr u32 KB_PORTS = 2;              // keyboard ports; max_connect is 1 or 2
inline constexpr u32 KB_QUEUE = 62;             // key codes one GetData reports; further packet-mode presses are dropped
inline constexpr u32 KB_KEY_CODES = 256;        // key codes tracked as held
inline constexpr u32 KEY2CHAR_HANDLES = 4;      // key-to-character handles; a fifth Open answers "no free handle"
inline constexpr u32 MOUSE_PORTS = 2;           // mouse ports; max_connect is 1 or 2
inline constexpr u32 MOUSE_HISTORY = 8;         // reports the mouse history ring keeps; older ones are overwritten

// ---- Camera and motion controller ----------------------------------------------------------
inline constexpr u32 CAMERA_WIDTH = 640;        // the virtual camera's RAW8 image
inline constexpr u32 CAMERA_HEIGHT = 480;
inline constexpr u32 CAMERA_BUFFER = 0x03200000;  // guest address of the image (pitch = width)
inline constexpr u32 CAMERA_BUFFER_SIZE = CAMERA_WIDTH * CAMERA_HEIGHT;
inline constexpr u32 CAMERA_SQUARE = 96;        // side of the moving square
inline constexpr u32 GEM_MAX_CONNECT = 4;       // motion controllers; a larger max_connect is clamped

// ---- Images (decoders and encoders) ----------------------------------------------------
inline constexpr u32 IMGDEC_MAIN_HANDLES = 4;     // decoder main handles per library; a fifth Create answers ...05
inline constexpr u32 IMGDEC_STREAMS = 8;          // open streams per decoder library; a ninth Open answers ...05
inline constexpr u32 IMGDEC_NAME_MAX = 1024;      // a stream's file name with its NUL; longer guest names are cut
inline constexpr u32 IMGDEC_HOST_PATH_MAX = 1024; // the translated host path with its NUL
inline constexpr u64 IMGDEC_DATA_MAX = 0x7FFFFFFF;// image bytes one stream holds: stb takes an int length
inline constexpr u32 IMGDEC_VERSION = 0x00010000; // library version written by Create
inline constexpr u32 IMGENC_INSTANCES = 4;        // encoders per library; a fifth Create answers ...03
inline constexpr u32 IMGENC_ATTR_WORDS = 8;       // attribute words an encoder copies at creation
inline constexpr u32 IMGENC_MEMORY_SIZE = 0x00100000;  // the memory size QueryAttr reports
inline constexpr u32 IMGENC_PNG_SLACK = 4096;     // PNG working buffer room beyond the raw picture
inline constexpr u32 IMGENC_JPEG_SLACK = 4096;    // JPEG buffer room beyond a piece that does not fit twice over
inline constexpr u32 IMGENC_JPEG_QUALITY = 85;    // JPEG quality when the attribute says 0
inline constexpr u32 IMGENC_JPEG_SIDE_MAX = 65535;// a JPEG frame header holds 16-bit sides
inline constexpr u64 IMGENC_STB_BYTES_MAX = 1ull << 30;  // raw picture bytes stb_image_write's int sizes hold safely

// ---- Fonts ------------------------------------------------------------------------------
inline constexpr u32 FONT_SLOTS = 8;              // cellFont fonts open at once; a ninth open answers ...05
inline constexpr u32 FONT_RENDERERS = 4;          // cellFont renderers; a fifth CreateRenderer answers ...05
inline constexpr u32 FONT_PATH_MAX = 1024;        // a font file's guest path with its NUL; longer paths are cut
inline constexpr u64 FONT_FILE_MAX = 256ull << 20;// font file bytes read; a bigger file answers ...05 (stb's offsets are int)
inline constexpr u32 FONT_DATA_PAD = 1u << 20;    // zero bytes after a file font: the most one glyph outline or cmap
                                                  // lookup reads past its own start (under 600 KiB) stays inside
inline constexpr u32 FONT_BITMAP_SIDE_MAX = 4096; // glyph bitmap side in pixels; a larger glyph is not rendered
inline constexpr u32 FONT_COMPOSITE_DEPTH = 8;    // nesting of composite glyphs; deeper (or cyclic) ones are not rendered
inline constexpr u32 FONT_COMPOSITE_PARTS = 4096; // components one glyph may reach in all; more are not rendered
inline constexpr u32 FONTFT_FACES = 16;           // cellFontFT faces; a seventeenth open answers ...06
inline constexpr u32 FONTFT_PATH_MAX = 255;       // characters of a face's path kept (then a terminator)

// ---- On-screen keyboard and input method ----------------------------------------------------
inline constexpr u32 OSK_TEXT_UNITS = 512;        // UTF-16 units of a message or text copied; longer ones are cut
inline constexpr u32 OSK_LIMIT_MAX = 511;         // characters a dialog keeps: a limit of 512 becomes this
inline constexpr u32 OSK_WIDTH = 640;             // the size GetSize reports
inline constexpr u32 OSK_HEIGHT = 240;
inline constexpr u32 OSK_ENV_TEXT_MAX = 4096;     // bytes of HALYARD_OSK_INITIAL_TEXT read; a longer value is ignored
inline constexpr u32 IMEJP_HANDLES = 4;           // input-method handles; a fifth Open answers ...04
inline constexpr u32 IMEJP_TEXT_MAX = 255;        // characters one handle holds; the 256th AddChar answers ...04

// ---- Callbacks, events and the guest-callback FIFO ------------------------------------
inline constexpr u32 SYSUTIL_CALLBACK_SLOTS = 4;      // slots 0..3 the game registers; a higher slot is refused
inline constexpr u32 SYSUTIL_EVENT_RING_ROWS = 32;    // ring rows; one stays free, so 31 events wait and the 32nd is dropped
inline constexpr u32 SYSUTIL_FIFO_ARGS = 8;           // r3..r10 of a queued guest callback
inline constexpr u32 SYSUTIL_RING_FULL_REPORTS = 16;  // "event queue full" lines; later drops are counted silently
inline constexpr u32 SYSUTIL_STATUS_EXITGAME = 0x101; // the exit-game request delivered to every registered slot

// ---- System parameters ---------------------------------------------------------------
inline constexpr i32 SYSUTIL_LANG_ENGLISH = 1;        // the language id when nothing else decides
inline constexpr i32 SYSUTIL_LANG_MAX = 19;           // PS3_LANG as a number must lie in 0..19
inline constexpr u32 SYSUTIL_BGM_STATUS_BYTES = 40;   // the BGM playback status record

// ---- System cache and disc boot ---------------------------------------------------------
inline constexpr u32 SYSCACHE_ID_BYTES = 32;          // the cache id at the start of the mount record
inline constexpr u32 SYSCACHE_PATH_MAX = 1055;        // syscache_path buffer: 1054 characters and a terminator
inline constexpr u32 SYSCACHE_RECORD_PATH_MAX = 135;  // characters copied into the record's path field (then a terminator)
inline constexpr u32 SYSCACHE_HOST_PATH_MAX = 511;    // host cache folder paths; a longer one is not created
inline constexpr u32 DISCGAME_TITLE_ID_MAX = 9;       // title-id characters written into the boot record (then a terminator)

// ---- Message dialog -------------------------------------------------------------------
inline constexpr u32 MSGDIALOG_TEXT_MAX = 4095;       // dialog text characters read from the guest; the rest is not shown
inline constexpr u32 MSGDIALOG_BARS = 2;              // progress bars 0 and 1; a higher index is refused
inline constexpr u32 MSGDIALOG_BAR_MSG_MAX = 255;     // characters of a bar's message (then a terminator)
inline constexpr u32 MSGDIALOG_AUTODISMISS_DEFAULT_MS = 2000;  // waiting no-button dialogs dismiss after this long

// ---- Quit sequence ------------------------------------------------------------------------
inline constexpr int QUIT_GRACE_DEFAULT_MS = 3000;    // the game's time to exit on its own
inline constexpr int QUIT_STEP_MS = 50;               // the grace and the save waits sleep this long at a time
inline constexpr int QUIT_SAVE_WAIT_MAX_MS = 10000;   // a save still in flight after this long is given up on

// ---- Video out, user info and the state-only libraries -------------------------------------
inline constexpr u32 SYSUTIL_VPOST_HANDLES = 4;        // post-processing handles; a fifth Init answers "no free handle"
inline constexpr u32 SYSUTIL_VPOST_CONFIG_WORDS = 8;   // configuration words a handle keeps
inline constexpr u32 SYSUTIL_VPOST_MEMORY_SIZE = 0x00100000;  // the memory size Query reports
inline constexpr u32 SCREENSHOT_OVERLAYS = 4;          // overlay slots; a fifth image overwrites slot 0
inline constexpr u32 SCREENSHOT_TEXT_MAX = 1023;       // characters of an overlay's folder or file name kept
inline constexpr u32 USBD_DRIVERS = 8;                 // registered drivers; a ninth answers "missing argument"
inline constexpr u32 USBD_NAME_MAX = 255;              // characters of a driver's name that its log line shows
inline constexpr u32 USERINFO_NAME_BYTES = 64;         // the user name field of the stat record, zero-padded
inline constexpr u32 USERINFO_LIST_BYTES = 64;         // the user list record

// ---- Results ----------------------------------------------------------------------------
inline constexpr u32 CELL_SYSUTIL_ERROR_VALUE = 0x8002B002;       // a null output address or size
inline constexpr u32 CELL_SYSUTIL_ERROR_STATUS = 0x8002B004;      // a callback slot above 3
inline constexpr u32 CELL_MSGDIALOG_ERROR_PARAM = 0x8002B001;     // a progress-bar index above 1
inline constexpr u32 CELL_MSGDIALOG_ERROR_NOT_OPEN = 0x8002B010;  // Close or a bar call with no dialog open
inline constexpr u32 CELL_DISCGAME_ERROR_NOT_DISCBOOT = 0x8002BD02;  // PS3_DISCGAME_BOOT=0
inline constexpr u32 CELL_SYSUTIL_EINVAL = 0x80010002;            // a bad argument (null record, refused cache id)
inline constexpr u32 CELL_SYSUTIL_ENOMEM = 0x80010004;            // no FIFO node could be allocated
