// The voice chat library: sixteen ports keeping the parameters the game gave them.
// There is no microphone and no audio moves: configuration calls answer, input and
// output report no data, and the microphone is reported absent.
#pragma once
#include "guest_types.h"

// ---- Limits -------------------------------------------------------------------------
inline constexpr u32 VOICE_PORTS = 16;          // port ids 0..15; a seventeenth CreatePort answers ..._NO_PORT
inline constexpr u32 VOICE_PARAM_BYTES = 36;    // bytes of the parameter block each port keeps

// ---- Results ------------------------------------------------------------------------
inline constexpr u32 CELL_VOICE_ERROR_NOT_INIT = 0x80310801;
inline constexpr u32 CELL_VOICE_ERROR_INIT_TWICE = 0x80310802;
inline constexpr u32 CELL_VOICE_ERROR_ARG = 0x80310803;         // null argument; a range outside the guest space
inline constexpr u32 CELL_VOICE_ERROR_BAD_PORT = 0x80310804;    // port management on a bad or free port
inline constexpr u32 CELL_VOICE_ERROR_NO_PORT = 0x80310805;     // no free port; UpdatePort without parameters
inline constexpr u32 CELL_VOICE_ERROR_PORT_STATE = 0x80310807;  // reset, update, signal state on a bad or free port
inline constexpr u32 CELL_VOICE_ERROR_NO_DEVICE = 0x80310812;   // microphone not present

// ---- State ----------------------------------------------------------------------------
struct cellVoice_port {
  u32 in_use;
  u8 params[VOICE_PARAM_BYTES];  // the game's block as given (big-endian); word 0 the port type
};
extern cellVoice_port cellVoice_ports[VOICE_PORTS];

// Clears the library, its ports and the print-once flags (tests).
void cellVoice_reset();

// ---- Firmware functions ---------------------------------------------------------------
u32 cellVoiceInit();
u32 cellVoiceEnd();
u32 cellVoiceCreatePort(u32 id_out, u32 params);
u32 cellVoiceDeletePort(u32 port);
u32 cellVoiceConnectIPortToOPort();
u32 cellVoiceDisconnectIPortFromOPort();
u32 cellVoiceSetNotifyEventType();
u32 cellVoiceSetCallback();
u32 cellVoiceStart();
u32 cellVoiceStop();
u32 cellVoiceSetMuteFlag(u32 port);
u32 cellVoiceSetVolume(u32 port);
u32 cellVoiceGetPortInfo(u32 port, u32 info);
u32 cellVoiceWriteToIPort(u32 port, u32 unused4, u32 size);
u32 cellVoiceReadFromOPort(u32 port, u32 unused4, u32 size);
u32 cellVoiceResetPort(u32 port);
u32 cellVoiceUpdatePort(u32 port, u32 params);
u32 cellVoiceGetSignalState(u32 port, u32 attribute);
