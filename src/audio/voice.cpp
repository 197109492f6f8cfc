// The voice chat library's ports and its answers for a host without a microphone.
#include <cstdio>
#include <cstring>

#include "audio/cellVoice.h"
#include "audio/media_guest.h"
#include "guest_endian.h"
#include "guest_program.h"
#include "ppu/ppu_diag.h"
#include "ppu/store_protocol.h"

// Keeps a table of voice ports and answers the library's calls from it without handling any sound.
// Init empties the table and sets the flag that the other calls test first; End drops only that
// flag. CreatePort claims an entry and stores the caller's parameter block, UpdatePort overwrites
// part of it, and GetPortInfo hands it back. Reads and writes of voice data report zero bytes, and
// start, stop, connect, mute and volume calls change nothing beyond returning a status.
cellVoice_port cellVoice_ports[VOICE_PORTS];

namespace {

bool g_initialised = false;
diag_budget g_reset_line, g_update_line, g_signal_line;

// Stored port types whose UpdatePort also takes the type-dependent word at 0x0C.
constexpr u32 TYPE_WITH_VALUE_A = 2, TYPE_WITH_VALUE_B = 4;

// The bound is tested before the table is indexed, so any guest number may be passed in; null
// covers both an out-of-range port and a free one.
cellVoice_port* port_of(u32 port) {
  if (port >= VOICE_PORTS || cellVoice_ports[port].in_use == 0) return nullptr;
  return &cellVoice_ports[port];
}

// Not initialised, or a bad or free port for the port-management calls.
u32 check_port(u32 port) {
  if (!g_initialised) return CELL_VOICE_ERROR_NOT_INIT;
  return port_of(port) == nullptr ? CELL_VOICE_ERROR_BAD_PORT : 0;
}

u32 when_initialised() { return g_initialised ? 0 : CELL_VOICE_ERROR_NOT_INIT; }

// A refused call leaves the guest's size word untouched; a null size address is accepted and still
// succeeds.
u32 no_data(u32 port, u32 size) {
  if (const u32 r = check_port(port)) return r;
  if (size != 0) vm_store32_hle(size, 0);
  return 0;
}

}  // namespace

void cellVoice_reset() {
  g_initialised = false;
  for (cellVoice_port& p : cellVoice_ports) p = cellVoice_port{};
  g_reset_line.seen.store(0);
  g_update_line.seen.store(0);
  g_signal_line.seen.store(0);
}

u32 cellVoiceInit() {
  std::printf("[cellVoice] Init()\n");
  if (g_initialised) return CELL_VOICE_ERROR_INIT_TWICE;
  // End leaves ports marked in use, so this clearing is what frees those of an earlier session.
  for (cellVoice_port& p : cellVoice_ports) p = cellVoice_port{};
  g_initialised = true;
  return 0;
}

u32 cellVoiceEnd() {
  std::printf("[cellVoice] End()\n");
  g_initialised = false;
  return 0;
}

u32 cellVoiceCreatePort(u32 id_out, u32 params) {
  if (!g_initialised) return CELL_VOICE_ERROR_NOT_INIT;
  // The range check must precede the memcpy below, which reads guest memory directly through
  // vm_base.
  if (id_out == 0 || params == 0 || !media_guest_range_ok(params, VOICE_PARAM_BYTES)) return CELL_VOICE_ERROR_ARG;
  u32 port = 0;
  while (port < VOICE_PORTS && cellVoice_ports[port].in_use != 0) ++port;
  if (port == VOICE_PORTS) return CELL_VOICE_ERROR_NO_PORT;
  cellVoice_port& p = cellVoice_ports[port];
  p.in_use = 1;
  // The block is kept in guest byte order, so GetPortInfo can return it unchanged and UpdatePort
  // has to read its type with be_load32.
  std::memcpy(p.params, vm_base + params, VOICE_PARAM_BYTES);
  vm_store32_hle(id_out, port);
  return 0;
}

u32 cellVoiceDeletePort(u32 port) {
  if (const u32 r = check_port(port)) return r;
  // The old parameters stay behind, unreachable through port_of, until CreatePort overwrites the
  // whole block on reuse.
  cellVoice_ports[port].in_use = 0;
  return 0;
}

u32 cellVoiceConnectIPortToOPort() { return when_initialised(); }
u32 cellVoiceDisconnectIPortFromOPort() { return when_initialised(); }
u32 cellVoiceSetNotifyEventType() { return when_initialised(); }
u32 cellVoiceSetCallback() { return when_initialised(); }

u32 cellVoiceStart() {
  std::printf("[cellVoice] Start()\n");
  return when_initialised();
}

u32 cellVoiceStop() {
  std::printf("[cellVoice] Stop()\n");
  return when_initialised();
}

u32 cellVoiceSetMuteFlag(u32 port) { return check_port(port); }
u32 cellVoiceSetVolume(u32 port) { return check_port(port); }

u32 cellVoiceGetPortInfo(u32 port, u32 info) {
  if (const u32 r = check_port(port)) return r;
  if (info == 0 || !media_guest_range_ok(info, VOICE_PARAM_BYTES)) return CELL_VOICE_ERROR_ARG;
  vm_store_range(info, cellVoice_ports[port].params, VOICE_PARAM_BYTES);
  return 0;
}

u32 cellVoiceWriteToIPort(u32 port, u32, u32 size) { return no_data(port, size); }
u32 cellVoiceReadFromOPort(u32 port, u32, u32 size) { return no_data(port, size); }

u32 cellVoiceResetPort(u32 port) {
  if (g_reset_line.take(1)) std::printf("[cellVoice] ResetPort(%u): no voice buffers to flush (stub)\n", port);
  if (!g_initialised) return CELL_VOICE_ERROR_NOT_INIT;
  // A bad or free port gives PORT_STATE here, as in UpdatePort and GetSignalState, where
  // check_port would give BAD_PORT.
  return port_of(port) != nullptr ? 0 : CELL_VOICE_ERROR_PORT_STATE;
}

u32 cellVoiceUpdatePort(u32 port, u32 params) {
  if (g_update_line.take(1)) std::printf("[cellVoice] UpdatePort(%u): parameters stored, no voice processing\n", port);
  if (!g_initialised) return CELL_VOICE_ERROR_NOT_INIT;
  if (params == 0) return CELL_VOICE_ERROR_NO_PORT;
  cellVoice_port* p = port_of(port);
  if (p == nullptr) return CELL_VOICE_ERROR_PORT_STATE;
  if (!media_guest_range_ok(params, 0x10)) return CELL_VOICE_ERROR_ARG;
  // Copies bytes 0x04 to 0x0B only; the type word at 0x00 stays as CreatePort stored it.
  std::memcpy(p->params + 0x04, vm_base + params + 0x04, 8);
  // The stored type decides, not the one in the caller's block: a port created with type 2 takes
  // the word at 0x0C, one with type 3 keeps its old word.
  const u32 type = be_load32(p->params);
  if (type == TYPE_WITH_VALUE_A || type == TYPE_WITH_VALUE_B) std::memcpy(p->params + 0x0C, vm_base + params + 0x0C, 4);
  return 0;
}

u32 cellVoiceGetSignalState(u32 port, u32 attribute) {
  if (g_signal_line.take(1)) {
    std::printf("[cellVoice] GetSignalState(%u, attr=%u): no microphone -> DEVICE_NOT_PRESENT\n", port, attribute);
  }
  if (!g_initialised) return CELL_VOICE_ERROR_NOT_INIT;
  return port_of(port) != nullptr ? CELL_VOICE_ERROR_NO_DEVICE : CELL_VOICE_ERROR_PORT_STATE;
}
