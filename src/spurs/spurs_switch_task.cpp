// The task threads' diagnostic and workaround switches: persistent local stores per
// (taskset, task), the start delay, the serial lock, the local-store dump, WAIT_SIGNAL's
// give-up limit and ticket lanes, and the system call's logging and SPU reply.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include "guest_endian.h"
#include "host/host.h"
#include "ppu/env_switch.h"
#include "ppu/ppu_diag.h"
#include "ppu/store_protocol.h"
#include "ppu/vm.h"
#include "spu_context.h"
#include "spurs/spurs_event_flag.h"
#include "spurs/spurs_switch.h"

namespace {

// Reads the task-thread switches from the environment and does the work behind them. A thread that
// wants a kept local store acquires a record, marks it loaded once its task is in place, and
// releases it after the run. The serial lock, the dump, the ticket lanes and the reply are
// separate services that share only the switch table. Kept stores and remembered reply objects
// have their own locks, and the diagnostic budgets limit most of the log lines.
constexpr u32 PERSIST_REPORTS = 24, SYNC_ACK_REPORTS = 8, GIVE_UP_REPORTS = 24, REPLY_REPORTS = 8;

env_switch_table<spurs_task_switches> g_switches;

// Callers see a record only as an opaque spurs_persist_ls handle, which the functions below cast
// back to this type.
struct persist_record {
  u32 taskset, task;
  u8* ls;  // allocated zeroed on first use, kept for the process
  u32 loaded;
  std::mutex lock;  // held from the LS's choice to the end of the run
  bool used;
};

persist_record g_persist[SPURS_PERSIST_LS_RECORDS];
// Guards which record belongs to which taskset and task. The store and its loaded mark are covered
// by the record's own lock.
std::mutex g_persist_table;
diag_budget g_persist_reports, g_sync_ack_reports, g_give_up_reports, g_reply_reports;
std::shared_mutex g_serial;

std::mutex g_reply_lock;
u32 g_reply_objects[SPURS_SPU_REPLY_OBJECTS];
u32 g_n_reply_objects = 0;

// A decimal value; `fallback` when unset.
i32 env_int(const char* name, i32 fallback) {
  const char* t = env_text(name);
  return t != nullptr ? static_cast<i32>(std::strtol(t, nullptr, 10)) : fallback;
}

}  // namespace

const spurs_task_switches& spurs_task_sw() {
  return g_switches.get([] {
    spurs_task_switches s{};
    s.persist_ls = env_present("ZUK_PERSIST_LS");
    // Negative values and text without digits become 0, which means no delay.
    s.task_delay_s = static_cast<u32>(env_int("ZUK_TASK_DELAY", 0) > 0 ? env_int("ZUK_TASK_DELAY", 0) : 0);
    s.no_taskset = env_present("ZUK_NO_TASKSET");
    s.serial = env_present("ZUK_SPU_SERIAL");
    s.sync_ack = env_present("ZUK_SYNC_ACK");
    s.ws_drain_s = -1;
    if (env_text("ZUK_WS_DRAIN") != nullptr) {
      const i32 v = env_int("ZUK_WS_DRAIN", 0);
      // Once the variable is set there is always a limit: "0" or a negative number gives 1 second,
      // and only an unset variable leaves -1.
      s.ws_drain_s = v >= 1 ? v : 1;
    }
    if (const char* p = env_text("SPU_LS_DUMP")) std::snprintf(s.ls_dump, sizeof s.ls_dump, "%s", p);
    s.syscall_img = env_int("SPU_SYSCALL_IMG", -1);
    s.syscall_arg = env_present("QOPH_SYSCALL_ARG");
    s.spu_reply = static_cast<u32>(env_int("SPURS_EF_SPU_REPLY", 0) > 0 ? env_int("SPURS_EF_SPU_REPLY", 0) : 0);
    // The SPU atomic watch address, as the SPU channel code reads it.
    if (const char* a = env_text("SPU_ATOM_EA")) {
      // Rounded down to its 128-byte line, so 100FF becomes 0x10080. An address in the first line
      // becomes 0, which stands for none.
      const u32 ea = static_cast<u32>(std::strtoul(a, nullptr, 16)) & ~0x7Fu;
      s.atom_ea = ea >= 128 ? ea : 0;
    }
    return s;
  });
}

u8* spurs_persist_ls_acquire(u32 taskset, u32 task, i32 image, spurs_persist_ls** handle, bool* loaded) {
  *handle = nullptr;
  *loaded = false;
  persist_record* r = nullptr;
  {
    std::lock_guard<std::mutex> guard(g_persist_table);
    // The whole table is searched for the pair before a free record is claimed, so one pair never
    // owns two records.
    for (persist_record& p : g_persist) {
      if (p.used && p.taskset == taskset && p.task == task) {
        r = &p;
        break;
      }
    }
    for (u32 i = 0; r == nullptr && i < SPURS_PERSIST_LS_RECORDS; ++i) {
      if (!g_persist[i].used) {
        r = &g_persist[i];
        r->used = true;
        r->taskset = taskset;
        r->task = task;
      }
    }
  }
  if (r == nullptr) return nullptr;  // all taken: the caller uses a fresh LS
  // Taken after the table lock is dropped: waiting for another run of the same task then does not
  // hold up lookups for other tasks. The lock stays held on a successful return.
  r->lock.lock();
  if (r->ls == nullptr) r->ls = new (std::nothrow) u8[SPU_LS_SIZE]();
  // The record stays claimed for this pair, so a later acquire finds it again and retries the
  // allocation.
  if (r->ls == nullptr) {
    r->lock.unlock();
    return nullptr;
  }
  *loaded = r->loaded != 0;
  if (g_persist_reports.take(PERSIST_REPORTS))
    std::fprintf(stderr, "[persist-ls] taskset=0x%08X task=%u image=%d %s\n", taskset, task, image,
                 *loaded ? "REUSE (state retained)" : "first load");
  *handle = reinterpret_cast<spurs_persist_ls*>(r);
  return r->ls;
}

void spurs_persist_ls_mark_loaded(spurs_persist_ls* handle) { reinterpret_cast<persist_record*>(handle)->loaded = 1; }

// A std::mutex must be unlocked by the thread that locked it, so acquire and release belong on the
// same thread.
void spurs_persist_ls_release(spurs_persist_ls* handle) { reinterpret_cast<persist_record*>(handle)->lock.unlock(); }

void spurs_task_serial_lock() { g_serial.lock(); }
void spurs_task_serial_unlock() { g_serial.unlock(); }

void spurs_task_ls_dump(const u8* ls, i32 image) {
  char path[1100];
  std::snprintf(path, sizeof path, "%s_img%d.bin", spurs_task_sw().ls_dump, image);
  std::FILE* f = host_fopen(path, "wb");
  if (f == nullptr) {
    std::fprintf(stderr, "[spu_workload] cannot write local store -> %s\n", path);
    return;
  }
  const bool ok = std::fwrite(ls, 1, SPU_LS_SIZE, f) == SPU_LS_SIZE;
  // Buffered bytes may reach the disk only at the close, so a failed fclose counts as a failed
  // write.
  if (std::fclose(f) != 0 || !ok) {
    std::fprintf(stderr, "[spu_workload] cannot write local store -> %s\n", path);
    return;
  }
  std::fprintf(stderr, "[spu_workload] wrote local store -> %s\n", path);
}

void spurs_task_sync_ack() {
  const u32 sync = spurs_task_sw().atom_ea;
  if (sync == 0 || vm_base == nullptr) return;
  for (u32 lane = 0; lane < 4; ++lane) {
    // The four 16-byte lanes fill the second half of the line. Halfword 0 of a lane is its ticket
    // and the other seven are raised to it: with ticket 5, a 3 becomes 5, while 5, 9 and 0xFFFF
    // stay.
    const u32 at = sync + 64 + 16 * lane;
    const u16 ticket = be_load16(vm_ptr(at));
    for (u32 k = 1; k < 8; ++k) {
      const u16 v = be_load16(vm_ptr(at + 2 * k));
      // SPU code spins on these words: through the store protocol, so its reservation
      // on the line is lost and it sees the new value.
      if (v != 0xFFFF && v < ticket) vm_store16_hle(at + 2 * k, ticket);
    }
  }
  if (g_sync_ack_reports.take(SYNC_ACK_REPORTS))
    std::fprintf(stderr, "[sync-ack] lanes advanced to tickets (sync=0x%08X)\n", sync);
}

void spurs_task_ws_gave_up(u32 taskset, u32 task, u32 seconds) {
  if (g_give_up_reports.take(GIVE_UP_REPORTS))
    std::fprintf(stderr, "[spu_workload] task %u (taskset 0x%08X) WS_DRAIN resume after %us (no signal)\n", task, taskset,
                 seconds);
}

void spurs_task_spu_reply(u32 object) {
  const u32 mode = spurs_task_sw().spu_reply;
  if (mode == 0 || object == 0) return;
  // Above mode 1 each call replies at once. In mode 1 the first wait on an object only records it
  // and later waits reply; when the list is full, a new object is not recorded and gets no reply.
  bool reply = mode > 1;
  {
    std::lock_guard<std::mutex> guard(g_reply_lock);
    for (u32 i = 0; !reply && i < g_n_reply_objects; ++i) reply = g_reply_objects[i] == object;
    if (!reply && g_n_reply_objects < SPURS_SPU_REPLY_OBJECTS) g_reply_objects[g_n_reply_objects++] = object;
  }
  if (!reply) return;
  spurs_event_flag_slot(object + 0x100, 1u << 1);
  if (g_reply_reports.take(REPLY_REPORTS))
    std::fprintf(stderr, "[spu] SPU-REPLY: set flag 0x%08X for object 0x%08X (cycle complete)\n", object + 0x100, object);
}

// No run may still hold a kept store here, because the stores are freed without taking the record
// locks.
void spurs_task_switches_reset_for_tests() {
  g_switches.reset();
  std::lock_guard<std::mutex> guard(g_persist_table);
  for (persist_record& p : g_persist) {
    delete[] p.ls;
    p.ls = nullptr;
    p.used = false;
    p.loaded = 0;
    p.taskset = p.task = 0;
  }
  std::lock_guard<std::mutex> reply(g_reply_lock);
  g_n_reply_objects = 0;
}
