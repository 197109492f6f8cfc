// Step "locks": workers=N threads (default 4) each add 1 to three shared counters
// iters=K times (default 20000): one under a lightweight mutex, one under a kernel mutex
// and one under a semaphore of one; then they hand a token around the ring, first
// through a lightweight condition variable and then through a kernel one. The step
// prints the three counts beside the expected N*K. Then three threads A, B and C block,
// in that order, on a lightweight mutex the main thread holds, and the order in which
// they get it is printed ("fifo ABC": first come, first served).
#include <cstdlib>
#include <string>
#include <vector>

#include "demo.h"
#include "demo_functions.h"
#include "demo_layout.h"

namespace {

constexpr u32 NID_THREAD_CREATE = 0x24A1EA07;  // sys_ppu_thread_create
constexpr u32 NID_THREAD_EXIT = 0xAFF080A4;    // sys_ppu_thread_exit
constexpr u32 NID_LWMUTEX_CREATE = 0x2F85C0EF, NID_LWMUTEX_DESTROY = 0xC3476D0C;
constexpr u32 NID_LWMUTEX_LOCK = 0x1573DC3F, NID_LWMUTEX_UNLOCK = 0x1BC200F4;
constexpr u32 NID_LWCOND_CREATE = 0xDA0EB71A, NID_LWCOND_DESTROY = 0x1C9A942C;
constexpr u32 NID_LWCOND_WAIT = 0x2A6D9D51, NID_LWCOND_SIGNAL_ALL = 0xE9A1BD84;
constexpr u32 SC_SEM_CREATE = 90, SC_SEM_DESTROY = 91, SC_SEM_WAIT = 92, SC_SEM_POST = 94;
constexpr u32 SC_MUTEX_CREATE = 100, SC_MUTEX_DESTROY = 101, SC_MUTEX_LOCK = 102, SC_MUTEX_UNLOCK = 104;
constexpr u32 SC_COND_CREATE = 105, SC_COND_DESTROY = 106, SC_COND_WAIT = 107, SC_COND_SIGNAL_ALL = 109;
constexpr u32 SC_THREAD_JOIN = 44;
constexpr u64 WORKER_STACK = 0x10000, WORKER_PRIORITY = 1000, JOINABLE = 1;
constexpr u32 TOKEN_ROUNDS = 5;         // times each worker takes the token through each condition
constexpr u32 FIFO_POLL_US = 1000;      // the main thread looks for a started waiter this often ...
constexpr u32 FIFO_POLLS = 5000;        // ... for at most 5 s
constexpr u32 FIFO_SETTLE_US = 100000;  // then gives it this long to reach the mutex's queue

// The step's words in the scratch area.
constexpr u32 AT = 0x4000;
constexpr u32 AT_LWM = AT + 0x00;     // lightweight mutex block (24 bytes)
constexpr u32 AT_LWCOND = AT + 0x20;  // lightweight condition block (8 bytes)
constexpr u32 AT_FIFO_LWM = AT + 0x30;
constexpr u32 AT_MUTEX = AT + 0x50, AT_COND = AT + 0x54, AT_SEM = AT + 0x58;  // kernel ids
constexpr u32 AT_WORKERS = AT + 0x60, AT_ITERS = AT + 0x64;
constexpr u32 AT_C1 = AT + 0x68, AT_C2 = AT + 0x6C, AT_C3 = AT + 0x70;
constexpr u32 AT_TOKEN = AT + 0x74, AT_PASSES = AT + 0x78;
constexpr u32 AT_FIFO_COUNT = AT + 0x7C, AT_FIFO_ORDER = AT + 0x80;  // letters in the order served
constexpr u32 AT_STARTED = AT + 0x88;                               // one word per FIFO thread
constexpr u32 AT_KTOKEN = AT + 0x98;  // the kernel ring's token (the rings overlap in time)
constexpr u32 AT_ID = AT + 0xA0, AT_STATUS = AT + 0xA8, AT_OPD = AT + 0xB0, AT_FIFO_OPD = AT + 0xB8;
constexpr u32 WORKERS_MAX = 60;  // with the main thread and the three FIFO threads, inside the 64 slots

u32 addr(u32 offset) { return demo_scratch + offset; }
u32 word(u32 offset) { return vm_read32(addr(offset)); }
void set_word(u32 offset, u32 v) { vm_write32(addr(offset), v); }
// A read-modify-write of a plain guest word, as translated code does it.
void bump(u32 offset) { set_word(offset, word(offset) + 1); }

// Takes the token `rounds` times through the lightweight condition variable.
void lw_token(ppu_context* ctx, u32 k, u32 n) {
  for (u32 r = 0; r < TOKEN_ROUNDS; r++) {
    demo_firmware(ctx, NID_LWMUTEX_LOCK, {addr(AT_LWM), 0});
    while (word(AT_TOKEN) != k) demo_firmware(ctx, NID_LWCOND_WAIT, {addr(AT_LWCOND), 0});
    set_word(AT_TOKEN, (k + 1) % n);
    bump(AT_PASSES);
    demo_firmware(ctx, NID_LWCOND_SIGNAL_ALL, {addr(AT_LWCOND)});
    demo_firmware(ctx, NID_LWMUTEX_UNLOCK, {addr(AT_LWM)});
  }
}

// The same through the kernel's condition variable and mutex.
void kernel_token(ppu_context* ctx, u32 k, u32 n) {
  for (u32 r = 0; r < TOKEN_ROUNDS; r++) {
    demo_syscall(ctx, SC_MUTEX_LOCK, {word(AT_MUTEX), 0});
    while (word(AT_KTOKEN) != k) demo_syscall(ctx, SC_COND_WAIT, {word(AT_COND), 0});
    set_word(AT_KTOKEN, (k + 1) % n);
    bump(AT_PASSES);
    demo_syscall(ctx, SC_COND_SIGNAL_ALL, {word(AT_COND)});
    demo_syscall(ctx, SC_MUTEX_UNLOCK, {word(AT_MUTEX)});
  }
}

bool create_thread(ppu_context* ctx, u32 opd_at, u64 arg, u64* id) {
  const u32 r = static_cast<u32>(demo_firmware(
      ctx, NID_THREAD_CREATE, {addr(AT_ID), addr(opd_at), arg, WORKER_PRIORITY, WORKER_STACK, JOINABLE, 0}));
  if (r != 0) {
    demo_print(ctx, "locks", "create error 0x%08X", r);
    return false;
  }
  *id = vm_read64(addr(AT_ID));
  return true;
}

bool join_all(ppu_context* ctx, const std::vector<u64>& ids) {
  bool ok = true;
  for (u64 id : ids) ok = demo_syscall(ctx, SC_THREAD_JOIN, {id, addr(AT_STATUS)}) == 0 && ok;
  return ok;
}

// The counters and the token ring; true when every worker ran and joined.
bool counters(ppu_context* ctx, u32 n, u32 iters) {
  set_word(AT_WORKERS, n);
  set_word(AT_ITERS, iters);
  for (u32 at : {AT_C1, AT_C2, AT_C3, AT_TOKEN, AT_KTOKEN, AT_PASSES}) set_word(at, 0);
  bool ok = demo_firmware(ctx, NID_LWMUTEX_CREATE, {addr(AT_LWM), 0}) == 0;
  ok = ok && demo_firmware(ctx, NID_LWCOND_CREATE, {addr(AT_LWCOND), addr(AT_LWM)}) == 0;
  ok = ok && demo_syscall(ctx, SC_MUTEX_CREATE, {addr(AT_MUTEX), 0}) == 0;
  ok = ok && demo_syscall(ctx, SC_COND_CREATE, {addr(AT_COND), word(AT_MUTEX), 0}) == 0;
  ok = ok && demo_syscall(ctx, SC_SEM_CREATE, {addr(AT_SEM), 0, 1, 1}) == 0;
  if (!ok) {
    demo_print(ctx, "locks", "could not create the locks");
    return false;
  }
  vm_write32(addr(AT_OPD), demo_fn_locks_worker);
  vm_write32(addr(AT_OPD) + 4, demo_toc);
  std::vector<u64> ids;
  for (u32 k = 0; k < n; k++) {
    u64 id = 0;
    if (!create_thread(ctx, AT_OPD, k, &id)) break;
    ids.push_back(id);
  }
  // A worker that could not start would leave the token ring waiting for it forever:
  // the others have it handed on by the main thread's own turns instead.
  for (u32 k = static_cast<u32>(ids.size()); k < n; k++) {
    lw_token(ctx, k, n);
    kernel_token(ctx, k, n);
  }
  ok = join_all(ctx, ids) && ids.size() == n;
  const u64 expected = static_cast<u64>(n) * iters;
  demo_print(ctx, "locks", "lwmutex %u mutex %u semaphore %u expected %llu", word(AT_C1), word(AT_C2), word(AT_C3),
             static_cast<unsigned long long>(expected));
  ok = ok && word(AT_C1) == expected && word(AT_C2) == expected && word(AT_C3) == expected;
  ok = ok && word(AT_PASSES) == 2 * TOKEN_ROUNDS * n;
  demo_syscall(ctx, SC_SEM_DESTROY, {word(AT_SEM)});
  demo_syscall(ctx, SC_COND_DESTROY, {word(AT_COND)});
  demo_syscall(ctx, SC_MUTEX_DESTROY, {word(AT_MUTEX)});
  demo_firmware(ctx, NID_LWCOND_DESTROY, {addr(AT_LWCOND)});
  demo_firmware(ctx, NID_LWMUTEX_DESTROY, {addr(AT_LWM)});
  return ok;
}

// A, B and C queue on the held mutex one after the other; true when all three ran.
bool fifo(ppu_context* ctx) {
  set_word(AT_FIFO_COUNT, 0);
  for (u32 k = 0; k < 3; k++) set_word(AT_STARTED + 4 * k, 0);
  if (demo_firmware(ctx, NID_LWMUTEX_CREATE, {addr(AT_FIFO_LWM), 0}) != 0) return false;
  demo_firmware(ctx, NID_LWMUTEX_LOCK, {addr(AT_FIFO_LWM), 0});
  vm_write32(addr(AT_FIFO_OPD), demo_fn_locks_fifo);
  vm_write32(addr(AT_FIFO_OPD) + 4, demo_toc);
  std::vector<u64> ids;
  for (u32 k = 0; k < 3; k++) {
    u64 id = 0;
    if (!create_thread(ctx, AT_FIFO_OPD, k, &id)) break;
    ids.push_back(id);
    for (u32 i = 0; i < FIFO_POLLS && word(AT_STARTED + 4 * k) == 0; i++)
      demo_syscall(ctx, DEMO_SYSCALL_USLEEP, {FIFO_POLL_US});
    demo_syscall(ctx, DEMO_SYSCALL_USLEEP, {FIFO_SETTLE_US});
  }
  demo_firmware(ctx, NID_LWMUTEX_UNLOCK, {addr(AT_FIFO_LWM)});
  bool ok = join_all(ctx, ids) && ids.size() == 3;
  std::string order;
  for (u32 i = 0; i < word(AT_FIFO_COUNT) && i < 3; i++) order += static_cast<char>(vm_read8(addr(AT_FIFO_ORDER) + i));
  demo_print(ctx, "locks", "fifo %s", order.c_str());
  demo_firmware(ctx, NID_LWMUTEX_DESTROY, {addr(AT_FIFO_LWM)});
  return ok && order == "ABC";
}

}  // namespace

void func_00010C00(ppu_context* ctx) {
  const u32 k = static_cast<u32>(ctx->gpr[3]);
  const u32 n = word(AT_WORKERS), iters = word(AT_ITERS);
  for (u32 i = 0; i < iters; i++) {
    demo_firmware(ctx, NID_LWMUTEX_LOCK, {addr(AT_LWM), 0});
    bump(AT_C1);
    demo_firmware(ctx, NID_LWMUTEX_UNLOCK, {addr(AT_LWM)});
    demo_syscall(ctx, SC_MUTEX_LOCK, {word(AT_MUTEX), 0});
    bump(AT_C2);
    demo_syscall(ctx, SC_MUTEX_UNLOCK, {word(AT_MUTEX)});
    demo_syscall(ctx, SC_SEM_WAIT, {word(AT_SEM), 0});
    bump(AT_C3);
    demo_syscall(ctx, SC_SEM_POST, {word(AT_SEM), 1});
  }
  lw_token(ctx, k, n);
  kernel_token(ctx, k, n);
  demo_firmware(ctx, NID_THREAD_EXIT, {0});  // does not return
}

void func_00010D00(ppu_context* ctx) {
  const u32 k = static_cast<u32>(ctx->gpr[3]);
  set_word(AT_STARTED + 4 * k, 1);
  demo_firmware(ctx, NID_LWMUTEX_LOCK, {addr(AT_FIFO_LWM), 0});
  const u32 i = word(AT_FIFO_COUNT);
  vm_write8(addr(AT_FIFO_ORDER) + i, static_cast<u8>('A' + k));
  set_word(AT_FIFO_COUNT, i + 1);
  demo_firmware(ctx, NID_LWMUTEX_UNLOCK, {addr(AT_FIFO_LWM)});
  demo_firmware(ctx, NID_THREAD_EXIT, {0});  // does not return
}

bool demo_locks(ppu_context* ctx, const demo_args& args) {
  const long asked_workers = std::atol(args.get("workers", "4").c_str());
  const long asked_iters = std::atol(args.get("iters", "20000").c_str());
  const u32 n = asked_workers < 1 ? 1 : asked_workers > static_cast<long>(WORKERS_MAX) ? WORKERS_MAX : static_cast<u32>(asked_workers);
  const u32 iters = asked_iters < 0 ? 0 : asked_iters > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<u32>(asked_iters);
  const bool counted = counters(ctx, n, iters);
  const bool ordered = fifo(ctx);
  return counted && ordered;
}
