// The audio-port library's handlers: start and stop of the library and its mixing
// thread, the port table and the guest port windows, block tags and time stamps, the
// notify-queue slots and the personal-device calls.
#include <cstdio>
#include <cstring>

#include "audio/audio_internal.h"
#include "audio/audio_out.h"
#include "host/host.h"
#include "lv2/event.h"
#include "ppu/ppu_diag.h"
#include "ppu/store_protocol.h"

// These three are the state the handlers share with the mixing thread. The port table is guarded
// by the library lock, while notify slots are changed under it but read by the mixer without it.
audio_library g_audio;
cellAudio_port cellAudio_port_table[AUDIO_PORTS];
cellAudio_notify_slot cellAudio_notify_slots[AUDIO_NOTIFY_SLOTS];

namespace {

// Outlives Quit, so a second cellAudioInit reuses the first lock instead of making another.
host_once_flag g_lock_once;
diag_budget g_config_reports;

void create_lock() { g_audio.lock = host_mutex_create(); }

// The acquire pairs with the release store that ends cellAudioInit: a handler that sees 1 also
// sees the lock pointer and start_us. Handlers test this before they take the lock, which is null
// until the first Init.
bool initialised() { return g_audio.initialised.load(std::memory_order_acquire) == 1; }

// The performance-counter time in microseconds, by quotient and remainder.
u64 now_us() {
  const u64 count = host_perf_counter(), freq = host_perf_frequency();
  // Whole seconds and the remainder are scaled apart because count * 1000000 would pass 64 bits
  // after about 21 days at 10 MHz. At that frequency, count 25,000,000 gives 2 * 1000000 +
  // 5,000,000 * 1000000 / 10,000,000 = 2,500,000.
  return count / freq * 1000000ull + count % freq * 1000000ull / freq;
}

void mix_thread_entry(void*) { cellAudio_mix_thread(nullptr); }

void clear_port(cellAudio_port& p) {
  p.open.store(0, std::memory_order_relaxed);
  p.started.store(0, std::memory_order_relaxed);
  p.nChannel = p.nBlock = 0;
  p.level = 0;
  p.buffer = nullptr;
  p.portSize = 0;
  p.block_counter = 0;
  p.buffer_addr = p.read_index_addr = 0;
}

// Port p's record when p names an open port, else null.
cellAudio_port* open_port(u64 p) {
  // The range test must come before the table is indexed, since port numbers arrive unchecked from
  // the guest.
  if (p >= AUDIO_PORTS) return nullptr;
  cellAudio_port& port = cellAudio_port_table[p];
  // The pointer stays valid because the table is static, but the record may change once the lock
  // is dropped. Handlers that call this without the lock as an early check therefore call it again
  // under the lock.
  return port.open.load(std::memory_order_relaxed) == 1 ? &port : nullptr;
}

// Takes the first free slot for key under the lock; false when all are in use.
bool take_slot(u64 key) {
  for (cellAudio_notify_slot& s : cellAudio_notify_slots) {
    if (s.in_use.load(std::memory_order_relaxed) == 0) {
      // The key goes in before in_use is released, because send_notify_events reads slots without
      // the lock and must not pair a fresh in_use with an old key.
      s.key.store(key, std::memory_order_relaxed);
      s.in_use.store(1, std::memory_order_release);
      return true;
    }
  }
  return false;
}

}  // namespace

void audio_mix_thread_stop() {
  // The flag must fall before the join, since the thread's loop ends only when it sees something
  // other than 1.
  g_audio.run.store(0, std::memory_order_release);
  host_thread_join(g_audio.thread);
  // Forgets the joined thread, so that a Quit following a separate stop does not join it again.
  g_audio.thread = nullptr;
}

void audio_lock() { host_mutex_lock(g_audio.lock); }
void audio_unlock() { host_mutex_unlock(g_audio.lock); }

u32 cellAudioInit() {
  // Tested ahead of everything else, so under this switch the library never becomes initialised
  // and the port handlers keep answering NOT_INIT.
  if (audio_sw().no_audio) {
    std::printf("[cellAudio] PS3_NO_AUDIO -- reporting audio unavailable\n");
    return CELL_AUDIO_ERROR_NOT_INIT;
  }
  std::printf("[cellAudio] Init()\n");
  if (initialised()) return CELL_AUDIO_ERROR_ALREADY_INIT;
  host_once(&g_lock_once, create_lock);
  audio_lock();
  for (cellAudio_port& p : cellAudio_port_table) clear_port(p);
  for (cellAudio_notify_slot& s : cellAudio_notify_slots) {
    s.in_use.store(0, std::memory_order_relaxed);
    s.key.store(0, std::memory_order_relaxed);
  }
  audio_unlock();
  // The result is not needed: without a stream the mixer paces on the clock. The call has to
  // precede the thread start, because that thread uses the stream without a lock.
  g_audio_hooks.out_open(audio_sw().buffer_ms);
  // Zero point for the time stamps that cellAudioGetPortTimestamp derives from tags.
  g_audio.start_us = now_us();
  // Set before the thread exists, or its loop could find 0 and end at once.
  g_audio.run.store(1, std::memory_order_release);
  g_audio.thread = host_thread_start(mix_thread_entry, nullptr, 0, "audio mix");
  // Init still succeeds without a thread: ports can be opened and started, but their block
  // counters do not advance and no events are sent.
  if (g_audio.thread == nullptr) {
    g_audio.run.store(0, std::memory_order_release);
    std::printf("[cellAudio] WARNING: Could not start mixing thread\n");
  }
  // Published last, once the lock, tables, start time and thread are in place.
  g_audio.initialised.store(1, std::memory_order_release);
  return 0;
}

u32 cellAudioQuit() {
  std::printf("[cellAudio] Quit()\n");
  if (!initialised()) return CELL_AUDIO_ERROR_NOT_INIT;
  // The thread ends within one pass (its longest wait is 10 ms plus the sleep to the
  // next block); only then are the stream and the ports taken from under it.
  audio_mix_thread_stop();
  g_audio_hooks.out_close();
  audio_lock();
  for (cellAudio_port& p : cellAudio_port_table) {
    p.open.store(0, std::memory_order_relaxed);
    p.started.store(0, std::memory_order_relaxed);
    p.buffer = nullptr;
  }
  audio_unlock();
  // Cleared last, so an Init arriving during the teardown gets ALREADY_INIT instead of starting a
  // second thread beside it.
  g_audio.initialised.store(0, std::memory_order_release);
  return 0;
}

u32 cellAudioPortOpen(u32 param, u32 port_out) {
  if (!initialised()) return CELL_AUDIO_ERROR_NOT_INIT;
  if (param == 0 || port_out == 0) return CELL_AUDIO_ERROR_PARAM;
  const u64 channels = vm_read64(param), blocks = vm_read64(param + 8);
  std::printf("[cellAudio] PortOpen(nChannel=%llu, nBlock=%llu)\n", static_cast<unsigned long long>(channels),
              static_cast<unsigned long long>(blocks));
  // The mixer relies on these limits: its sample buffer holds 8 channels, anything but 2 channels
  // is folded down as 8, and the block counter is taken modulo nBlock, which must not be 0.
  if ((channels != 2 && channels != 8) || (blocks != 8 && blocks != 16 && blocks != 32)) return CELL_AUDIO_ERROR_PARAM;
  audio_lock();
  // The lowest closed entry is taken, and its index becomes the port number given to the guest.
  u32 n = 0;
  while (n < AUDIO_PORTS && cellAudio_port_table[n].open.load(std::memory_order_relaxed) == 1) n++;
  if (n == AUDIO_PORTS) {
    audio_unlock();
    return CELL_AUDIO_ERROR_PORT_FULL;
  }
  cellAudio_port& p = cellAudio_port_table[n];
  // The record may be half filled from here on, as the mixer walks the table only under this lock.
  p.open.store(1, std::memory_order_relaxed);
  p.started.store(0, std::memory_order_relaxed);
  // The mixer takes a level of 0 as gain 1.0, so a new port plays at full volume.
  p.level = 0;
  p.nChannel = channels;
  p.nBlock = blocks;
  p.block_counter = 0;
  p.portSize = static_cast<u32>(channels * blocks * AUDIO_BLOCK_CHANNEL_BYTES);
  // The window depends on the index alone, so a reopened port gets the same guest address.
  const u32 addr = AUDIO_PORT_BASE + n * AUDIO_PORT_WINDOW;
  // The whole window is committed, not just portSize bytes, because the read index is stored in it
  // too.
  if (vm_base == nullptr || !host_vm_commit(vm_base + addr, AUDIO_PORT_WINDOW)) {
    p.open.store(0, std::memory_order_relaxed);
    audio_unlock();
    return CELL_AUDIO_ERROR_AUDIOSYSTEM;
  }
  p.buffer = vm_base + addr;
  // A reused window may still hold samples of the port that had it before, and the mixer would
  // play them.
  std::memset(p.buffer, 0, p.portSize);
  vm_store_protocol<u64>(addr + AUDIO_READ_INDEX_OFFSET, 0);
  p.buffer_addr = addr;
  p.read_index_addr = addr + AUDIO_READ_INDEX_OFFSET;
  vm_store_protocol<u32>(port_out, n);
  audio_unlock();
  return 0;
}

u32 cellAudioPortClose(u64 port) {
  std::printf("[cellAudio] PortClose(port=%u)\n", static_cast<u32>(port));
  if (!initialised()) return CELL_AUDIO_ERROR_NOT_INIT;
  if (port >= AUDIO_PORTS) return CELL_AUDIO_ERROR_PORT_NOT_OPEN;
  audio_lock();
  cellAudio_port* p = open_port(port);
  if (p != nullptr) {
    // Only the host pointer goes: the guest window stays committed, so late guest writes to it do
    // not fault.
    p->buffer = nullptr;
    p->open.store(0, std::memory_order_relaxed);  // started stays; the next open clears it
  }
  audio_unlock();
  return p != nullptr ? 0 : CELL_AUDIO_ERROR_PORT_NOT_OPEN;
}

// The block counter is left alone, so a port that was stopped resumes at the block where it left
// off.
u32 cellAudioPortStart(u64 port) {
  std::printf("[cellAudio] PortStart(port=%u)\n", static_cast<u32>(port));
  if (!initialised()) return CELL_AUDIO_ERROR_NOT_INIT;
  audio_lock();
  cellAudio_port* p = open_port(port);
  u32 rc = 0;
  if (p == nullptr) rc = CELL_AUDIO_ERROR_PORT_NOT_OPEN;
  else if (p->started.load(std::memory_order_relaxed) == 1) rc = CELL_AUDIO_ERROR_PORT_ALREADY_RUN;
  else p->started.store(1, std::memory_order_relaxed);
  audio_unlock();
  return rc;
}

// The mixer consumes blocks under the same lock, so after a successful return it takes none from
// this port until the next start.
u32 cellAudioPortStop(u64 port) {
  std::printf("[cellAudio] PortStop(port=%u)\n", static_cast<u32>(port));
  if (!initialised()) return CELL_AUDIO_ERROR_NOT_INIT;
  audio_lock();
  cellAudio_port* p = open_port(port);
  u32 rc = 0;
  if (p == nullptr) rc = CELL_AUDIO_ERROR_PORT_NOT_OPEN;
  else if (p->started.load(std::memory_order_relaxed) == 0) rc = CELL_AUDIO_ERROR_PORT_NOT_RUN;
  else p->started.store(0, std::memory_order_relaxed);
  audio_unlock();
  return rc;
}

u32 cellAudioGetPortBlockTag(u64 port, u64 block, u32 tag_out) {
  if (!initialised()) return CELL_AUDIO_ERROR_NOT_INIT;
  if (port >= AUDIO_PORTS) return CELL_AUDIO_ERROR_PARAM;
  // This early look without the lock settles the order of errors: a closed port is reported before
  // a null tag_out.
  if (open_port(port) == nullptr) return CELL_AUDIO_ERROR_PORT_NOT_OPEN;
  if (tag_out == 0) return CELL_AUDIO_ERROR_PARAM;
  audio_lock();
  cellAudio_port* p = open_port(port);
  if (p == nullptr || block >= p->nBlock) {
    audio_unlock();
    return p == nullptr ? CELL_AUDIO_ERROR_PORT_NOT_OPEN : CELL_AUDIO_ERROR_PARAM;
  }
  // The counter value at which the mixer next consumes this block.
  const u64 n = p->nBlock, c = p->block_counter, f = c % n;
  // c - f is the counter at the start of the current lap; a block already passed in this lap
  // belongs to the next. With n = 8 and c = 21, f is 5: block 6 gives 16 + 6 = 22, block 5 gives
  // 21, and block 2 gives 16 + 2 + 8 = 26.
  const u64 tag = block >= f ? c - f + block : c - f + block + n;
  audio_unlock();
  vm_store_protocol<u64>(tag_out, tag);
  return 0;
}

u32 cellAudioGetPortTimestamp(u64 port, u64 tag, u32 stamp_out) {
  if (!initialised()) return CELL_AUDIO_ERROR_NOT_INIT;
  if (port >= AUDIO_PORTS) return CELL_AUDIO_ERROR_PARAM;
  if (open_port(port) == nullptr) return CELL_AUDIO_ERROR_PORT_NOT_OPEN;
  if (stamp_out == 0) return CELL_AUDIO_ERROR_PARAM;
  audio_lock();
  cellAudio_port* p = open_port(port);
  const u64 counter = p != nullptr ? p->block_counter : 0;
  audio_unlock();
  if (p == nullptr) return CELL_AUDIO_ERROR_PORT_NOT_OPEN;
  // A tag equal to the counter is accepted: it names the block to be consumed next. Later ones
  // have no time yet.
  if (tag > counter) return CELL_AUDIO_ERROR_TAG_NOT_FOUND;
  // Multiplying before dividing keeps the third of a microsecond in each block from adding up: tag
  // 1 is 5333 us after the start and tag 3 exactly 16000. The stamp is nominal, counted from Init
  // and not from when the port was opened or started.
  vm_store_protocol<u64>(stamp_out, g_audio.start_us + tag * (AUDIO_BLOCK_FRAMES * 1000000ull) / AUDIO_RATE);
  return 0;
}

u32 cellAudioCreateNotifyEventQueue(u32 id_out, u32 key_out) {
  std::printf("[cellAudio] CreateNotifyEventQueue(id_ea=0x%08X key_ea=0x%08X)\n", id_out, key_out);
  if (!initialised()) return CELL_AUDIO_ERROR_NOT_INIT;
  if (id_out == 0 || key_out == 0) return CELL_AUDIO_ERROR_PARAM;
  // The atomic increment gives concurrent callers different keys without the lock. A key is used
  // up even when the call then fails.
  const u64 key = g_audio.notify_key.fetch_add(1, std::memory_order_relaxed);
  const u32 id = event_queue_create_direct(key, AUDIO_NOTIFY_QUEUE_SIZE);
  if (id == 0) return CELL_AUDIO_ERROR_EVENT_QUEUE;
  audio_lock();
  const bool slot = take_slot(key);
  audio_unlock();
  if (!slot) return CELL_AUDIO_ERROR_PARAM;  // the queue just made stays
  vm_store_protocol<u32>(id_out, id);
  vm_store_protocol<u64>(key_out, key);
  std::printf("[cellAudio] CreateNotifyEventQueue -> id=%u key=0x%llX\n", id, static_cast<unsigned long long>(key));
  return 0;
}

// The key is not checked against existing queues: the mixer looks it up for every block and sends
// nothing while no queue has it. A key set twice holds two slots and gets two events per block.
u32 cellAudioSetNotifyEventQueue(u64 key) {
  std::printf("[cellAudio] SetNotifyEventQueue(key=0x%llX)\n", static_cast<unsigned long long>(key));
  if (!initialised()) return CELL_AUDIO_ERROR_NOT_INIT;
  audio_lock();
  const bool slot = take_slot(key);
  audio_unlock();
  return slot ? 0 : CELL_AUDIO_ERROR_PARAM;
}

u32 cellAudioRemoveNotifyEventQueue(u64 key) {
  std::printf("[cellAudio] RemoveNotifyEventQueue(key=0x%llX)\n", static_cast<unsigned long long>(key));
  if (!initialised()) return CELL_AUDIO_ERROR_NOT_INIT;
  audio_lock();
  bool found = false;
  for (cellAudio_notify_slot& s : cellAudio_notify_slots) {
    // in_use has to be tested as well, since a freed slot keeps its old key.
    if (s.in_use.load(std::memory_order_relaxed) == 1 && s.key.load(std::memory_order_relaxed) == key) {
      s.in_use.store(0, std::memory_order_release);
      found = true;
      break;
    }
  }
  audio_unlock();
  return found ? 0 : CELL_AUDIO_ERROR_PARAM;
}

u32 cellAudioGetPortConfig(u64 port, u32 config) {
  if (!initialised()) return CELL_AUDIO_ERROR_NOT_INIT;
  // An out-of-range port also ends here as PORT_NOT_OPEN, whereas the tag and time stamp handlers
  // answer PARAM.
  if (open_port(port) == nullptr) return CELL_AUDIO_ERROR_PORT_NOT_OPEN;
  if (config == 0) return CELL_AUDIO_ERROR_PARAM;
  audio_lock();
  cellAudio_port* p = open_port(port);
  if (p == nullptr) {
    audio_unlock();
    return CELL_AUDIO_ERROR_PORT_NOT_OPEN;
  }
  const bool run = p->started.load(std::memory_order_relaxed) == 1;
  vm_store_protocol<u32>(config + 0x00, static_cast<u32>(p->read_index_addr));
  // The same codes as cellAudioPortGetStatus: 2 running, 1 open but not started.
  vm_store_protocol<u32>(config + 0x04, run ? 2 : 1);
  vm_store_protocol<u64>(config + 0x08, p->nChannel);
  vm_store_protocol<u64>(config + 0x10, p->nBlock);
  vm_store_protocol<u32>(config + 0x18, p->portSize);
  vm_store_protocol<u32>(config + 0x1C, static_cast<u32>(p->buffer_addr));
  // Copied under the lock so that the report below can print after it is released.
  const u32 buf = static_cast<u32>(p->buffer_addr), ridx = static_cast<u32>(p->read_index_addr);
  audio_unlock();
  if (g_config_reports.take(AUDIO_PORT_CONFIG_REPORTS))
    std::fprintf(stderr, "[cellAudio] GetPortConfig(port=%u) status=%s bufEA=0x%08X ridxEA=0x%08X\n",
                 static_cast<u32>(port), run ? "RUN" : "READY", buf, ridx);
  return 0;
}

u32 cellAudioPortGetStatus(u64 port, u32 status_out) {
  if (!initialised()) return CELL_AUDIO_ERROR_NOT_INIT;
  if (port >= AUDIO_PORTS || status_out == 0) return CELL_AUDIO_ERROR_PARAM;
  const cellAudio_port& p = cellAudio_port_table[port];
  u32 status = 0;
  // open is tested first because a closed port can keep started at 1. A closed port is no error
  // here: it reports status 0.
  if (p.open.load(std::memory_order_relaxed) == 1) status = p.started.load(std::memory_order_relaxed) == 1 ? 2 : 1;
  vm_store_protocol<u32>(status_out, status);
  return 0;
}

// Succeeds for any arguments, even before cellAudioInit, and changes nothing in the mixing.
u32 cellAudioSetPersonalDevice(i32 stream, i32 device) {
  std::printf("[cellAudio] SetPersonalDevice(stream=%d, device=%d) - stub\n", stream, device);
  return 0;
}

u32 cellAudioUnsetPersonalDevice(i32 stream) {
  std::printf("[cellAudio] UnsetPersonalDevice(stream=%d) - stub\n", stream);
  return 0;
}
