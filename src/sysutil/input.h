// The keyboard, key-to-character, mouse, microphone, camera and motion-controller
// libraries (the pads are in pad.h). The keyboard and mouse keep per-port state that
// their hooks update and the game reads; no host input source calls the hooks, so the
// keyboard is present on port 0 and never reports a key, and the mouse never connects.
// The microphone has no device; the camera is a virtual one whose synthetic image is
// regenerated on every frame read; the motion controller never connects.
#pragma once
#include "guest_types.h"
#include "sysutil/sysutil_limits.h"

// ---- Results ------------------------------------------------------------------------
inline constexpr u32 KB_ERROR_INVALID_PARAMETER = 0x80121202;
inline constexpr u32 KB_ERROR_ALREADY_INITIALIZED = 0x80121203;
inline constexpr u32 KB_ERROR_UNINITIALIZED = 0x80121204;
inline constexpr u32 KB_ERROR_NO_DEVICE = 0x80121205;
inline constexpr u32 MOUSE_ERROR_INVALID_PARAMETER = 0x80121302;
inline constexpr u32 MOUSE_ERROR_ALREADY_INITIALIZED = 0x80121303;
inline constexpr u32 MOUSE_ERROR_UNINITIALIZED = 0x80121304;
inline constexpr u32 MOUSE_ERROR_NO_DEVICE = 0x80121305;
inline constexpr u32 KEY2CHAR_ERROR_NO_HANDLE = 0x80121601;
inline constexpr u32 KEY2CHAR_ERROR_BAD_HANDLE = 0x80121602;
inline constexpr u32 KEY2CHAR_ERROR_BAD_ADDRESS = 0x80121603;
inline constexpr u32 MIC_ERROR_NOT_INIT = 0x80140101;
inline constexpr u32 MIC_ERROR_ALREADY_INIT = 0x80140102;
inline constexpr u32 MIC_ERROR_NO_ADDRESS = 0x80140103;
inline constexpr u32 MIC_ERROR_NO_DEVICE = 0x80140104;
inline constexpr u32 CAMERA_ERROR_NOT_INIT = 0x80140801;
inline constexpr u32 CAMERA_ERROR_NO_ADDRESS = 0x80140803;
inline constexpr u32 CAMERA_ERROR_NO_CAMERA = 0x80140805;
inline constexpr u32 CAMERA_ERROR_NOT_STARTED = 0x80140807;
inline constexpr u32 GEM_ERROR_NOT_INITIALIZED = 0x80121801;
inline constexpr u32 GEM_ERROR_ALREADY_INITIALIZED = 0x80121802;
inline constexpr u32 GEM_ERROR_INVALID_PARAMETER = 0x80121803;
inline constexpr u32 GEM_ERROR_UNSUPPORTED = 0x80121804;

// ---- Keyboard -------------------------------------------------------------------------

struct kb_port {
  u32 connected;
  u32 read_mode;  // 0 character mode (keys held now), 1 packet mode (queued presses)
  u32 code_type;  // 0 raw USB key codes, 1 ASCII
  u32 mkey;       // modifier bits: codes 0xE0..0xE7 set 0x01..0x80 (0x02 and 0x20 are the shifts)
  u32 led;        // LED bits (never set by the system)
  u8 key_down[KB_KEY_CODES];
  u16 queue[KB_QUEUE];
  u32 queue_len;
};
extern kb_port g_kb_ports[KB_PORTS];
extern u32 kb_initialised;
extern u32 kb_max_connect;

u32 cellKbInit(u32 max_connect);
u32 cellKbEnd();
u32 cellKbGetData(u32 port, u32 data);
u32 cellKbGetInfo(u32 info);
u32 cellKbSetReadMode(u32 port, u32 mode);
u32 cellKbSetCodeType(u32 port, u32 type);
u32 cellKbClearBuf(u32 port);
u32 cellKb_keyEvent(u32 port, u32 code, u32 down);

// ---- US layout (kb_layout.cpp) --------------------------------------------------------------

// What the US layout makes of USB key codes 4..56 (keyboard page 0x07).
struct kb_key_chars {
  u8 code;
  char plain;
  char shifted;
};
inline constexpr u32 KB_LAYOUT_FIRST = 4;
inline constexpr u32 KB_LAYOUT_LAST = 56;
extern const kb_key_chars k_kb_us_layout[KB_LAYOUT_LAST - KB_LAYOUT_FIRST + 1];
// The keyboard library's ASCII conversion: codes 4..44, shift only; others unchanged.
u16 kb_code_to_ascii(u16 code, u32 mkey);
// The key-to-character library's conversion: codes 4..56, with caps lock on the letters.
// False when the code has no character.
bool key2char_convert(u32 code, u32 mkey, u32 led, u16* out);

// ---- Key to character -----------------------------------------------------------------------

struct key2char_handle {
  u32 used;
  u32 arrangement;
  u32 mode;
};
extern key2char_handle g_key2char_handles[KEY2CHAR_HANDLES];

u32 cellKey2CharOpen(u32 arrangement, u32 handle_addr);
u32 cellKey2CharClose(u32 handle);
u32 cellKey2CharKeyCodeToChar(u32 handle, u32 mkey, u32 led, u32 code, u32 character, u32 processed);
u32 cellKey2CharSetMode(u32 handle, u32 mode);
u32 cellKey2CharGetMode(u32 handle, u32 addr);

// ---- Mouse ------------------------------------------------------------------------------------

struct mouse_port {
  u32 connected;
  u32 tablet_mode;
  u32 buttons;
  i32 dx, dy, wheel;  // accumulated since the last read
  u32 changed;
  u8 history[MOUSE_HISTORY][6];  // {update, buttons, x, y, wheel, 0}
  u32 hist_write;  // next slot (counts up, used modulo MOUSE_HISTORY)
  u32 hist_count;  // valid entries, at most MOUSE_HISTORY
};
extern mouse_port g_mouse_ports[MOUSE_PORTS];
extern u32 mouse_initialised;
extern u32 mouse_max_connect;

u32 cellMouseInit(u32 max_connect);
u32 cellMouseEnd();
u32 cellMouseGetData(u32 port, u32 data);
u32 cellMouseGetDataList(u32 port, u32 list);
u32 cellMouseGetInfo(u32 info);
u32 cellMouseSetTabletMode(u32 port, u32 mode);
u32 cellMouseClearBuf(u32 port);
u32 cellMouse_moveEvent(u32 port, u32 dx, u32 dy);
u32 cellMouse_buttonEvent(u32 port, u32 mask, u32 down);
u32 cellMouse_wheelEvent(u32 port, u32 delta);

// ---- Microphone (no device) -------------------------------------------------------------------

u32 cellMicInit();
u32 cellMicEnd();
u32 cellMicOpen(i32 device);
u32 cellMicStart();
u32 cellMicRead(u32, u32, u32, u32 out);
u32 cellMicGetDeviceAttr(u32, u32 out);
u32 cellMicGetType(u32, u32 out);
u32 cellMicGetSignalState(u32, u32 out);
u32 cellMicSetNotifyCallback();
u32 cellMicGetDeviceGUID(u32, u32 out);

// ---- Camera (virtual) --------------------------------------------------------------------------

extern u32 camera_initialised, camera_opened, camera_started;
extern u32 camera_frame;  // advanced by every frame read; never reset
extern u32 camera_reads;  // cellCameraRead calls
// PS3_CAMERA, read once: 0 when its first character is '0', else 1 (also when unset).
i32 camera_enabled();
// Writes frame n of the synthetic RAW8 image (width x height, pitch = width) into dst.
void camera_make_frame(u8* dst, u32 n);

u32 cellCameraInit();
u32 cellCameraEnd();
u32 cellCameraOpenEx(u32 device, u32 info);
u32 cellCameraGetBufferSize();
u32 cellCameraClose();
u32 cellCameraStart();
u32 cellCameraStop();
u32 cellCameraRead(u32 device, u32 frame_addr, u32 bytes_addr);
u32 cellCameraReadEx(u32 device, u32 read_addr);
u32 cellCameraIsAvailable(u32 device);
u32 cellCameraIsOpen(u32 device);
u32 cellCameraIsStarted(u32 device);
u32 cellCameraGetType(u32 device, u32 type_addr);
u32 cellCameraGetAttribute(u32 device, u32 attribute, u32 first, u32 second);
u32 camera_ok_when_initialised();  // SetNotifyEventQueue2, RemoveNotifyEventQueue2

// ---- Motion controller --------------------------------------------------------------------------

extern u32 gem_initialised;
extern u32 gem_max_connect;

u32 cellGemInit(u32 attribute);
u32 cellGemEnd();
u32 cellGemGetInfo(u32 info);
u32 cellGemGetState(u32 controller, u32 flag, u64 time, u32 state);
u32 cellGemIsTrackableHue(u32 hue);
u32 cellGemGetHue(u32 controller, u32 hue_addr);
u32 cellGemCalibrate(u32 controller);
u32 cellGemGetStatusFlags(u32 controller, u32 flags_addr);
u32 cellGemGetMemorySize(u32 max_connect);
u32 gem_ok_when_initialised();  // TrackHues, UpdateStart, UpdateFinish, Reset, EnableMagnetometer, EnableCameraPitchAngleCorrection

// ---- Tests -------------------------------------------------------------------------------------
// Each library back to a fresh process (the camera's PS3_CAMERA is read again).
void input_test_reset();
