// Step "threads": the main thread creates N workers (threads=N, default 8) through
// sys_ppu_thread_create before it joins any. Worker k waits on a flag bit the main
// thread sets, sends one event through a port to the main thread's queue and exits
// through sys_ppu_thread_exit with status k squared. The main thread receives the
// events, joins every worker and prints the count and the sum of the statuses. A
// creation that fails is printed and the step goes on with the workers it has.
#include <cstdlib>
#include <vector>

#include "demo.h"
#include "demo_functions.h"
#include "demo_layout.h"

namespace {

constexpr u32 NID_THREAD_CREATE = 0x24A1EA07;  // sys_ppu_thread_create
constexpr u32 NID_THREAD_EXIT = 0xAFF080A4;    // sys_ppu_thread_exit
constexpr u32 SC_FLAG_CREATE = 82, SC_FLAG_DESTROY = 83, SC_FLAG_WAIT = 85, SC_FLAG_SET = 87;
constexpr u32 SC_QUEUE_CREATE = 128, SC_QUEUE_DESTROY = 129, SC_QUEUE_RECEIVE = 130;
constexpr u32 SC_PORT_CREATE = 134, SC_PORT_DESTROY = 135, SC_PORT_CONNECT = 136, SC_PORT_DISCONNECT = 137;
constexpr u32 SC_PORT_SEND = 138, SC_THREAD_JOIN = 44;
constexpr u64 GO_BIT = 1;
constexpr u64 FLAG_WAIT_AND = 0x01;
constexpr u64 WORKER_STACK = 0x10000;
constexpr u64 WORKER_PRIORITY = 1000;
constexpr u64 JOINABLE = 1;
constexpr u64 RECEIVE_TIMEOUT_US = 5000000;  // a lost event fails the step instead of hanging it

// The step's words in the scratch area: what the workers read, and call outputs.
constexpr u32 AT_FLAG = 0x3000, AT_PORT = 0x3004, AT_QUEUE = 0x3008, AT_ID = 0x3010, AT_STATUS = 0x3018;
constexpr u32 AT_EVENT = 0x3020, AT_OPD = 0x3040;

u32 word(u32 offset) { return vm_read32(demo_scratch + offset); }

}  // namespace

void func_00010300(ppu_context* ctx) {
  const u64 k = ctx->gpr[3];
  demo_syscall(ctx, SC_FLAG_WAIT, {word(AT_FLAG), GO_BIT, FLAG_WAIT_AND, 0, 0});
  demo_syscall(ctx, SC_PORT_SEND, {word(AT_PORT), k, 0, 0});
  demo_firmware(ctx, NID_THREAD_EXIT, {k * k});  // does not return
}

bool demo_threads(ppu_context* ctx, const demo_args& args) {
  const long asked = std::atol(args.get("threads", "8").c_str());
  const u64 n = asked > 0 ? static_cast<u64>(asked) : 1;
  const u32 s = demo_scratch;
  bool ok = demo_syscall(ctx, SC_FLAG_CREATE, {s + AT_FLAG, 0, 0}) == 0;
  ok = ok && demo_syscall(ctx, SC_QUEUE_CREATE, {s + AT_QUEUE, 0, 0, 127}) == 0;
  ok = ok && demo_syscall(ctx, SC_PORT_CREATE, {s + AT_PORT, 1, 0}) == 0;
  ok = ok && demo_syscall(ctx, SC_PORT_CONNECT, {word(AT_PORT), word(AT_QUEUE)}) == 0;
  if (!ok) {
    demo_print(ctx, "threads", "could not create the flag, queue and port");
    return false;
  }
  vm_write32(s + AT_OPD, demo_fn_worker);
  vm_write32(s + AT_OPD + 4, demo_toc);

  std::vector<u64> ids;
  u64 expected = 0;
  for (u64 k = 1; k <= n; k++) {
    const u32 r = static_cast<u32>(demo_firmware(
        ctx, NID_THREAD_CREATE, {s + AT_ID, s + AT_OPD, k, WORKER_PRIORITY, WORKER_STACK, JOINABLE, 0}));
    if (r != 0) {
      demo_print(ctx, "threads", "create error 0x%08X", r);
      break;
    }
    ids.push_back(vm_read64(s + AT_ID));
    expected += k * k;
  }
  demo_syscall(ctx, SC_FLAG_SET, {word(AT_FLAG), GO_BIT});

  u64 received = 0;
  for (std::size_t i = 0; i < ids.size(); i++)
    if (demo_syscall(ctx, SC_QUEUE_RECEIVE, {word(AT_QUEUE), s + AT_EVENT, RECEIVE_TIMEOUT_US}) == 0) received++;
  u64 joined = 0, sum = 0;
  for (u64 id : ids) {
    if (demo_syscall(ctx, SC_THREAD_JOIN, {id, s + AT_STATUS}) != 0) continue;
    joined++;
    sum += vm_read64(s + AT_STATUS);
  }
  demo_print(ctx, "threads", "%llu joined, status sum %llu", static_cast<unsigned long long>(joined),
             static_cast<unsigned long long>(sum));
  demo_syscall(ctx, SC_PORT_DISCONNECT, {word(AT_PORT)});
  demo_syscall(ctx, SC_PORT_DESTROY, {word(AT_PORT)});
  demo_syscall(ctx, SC_QUEUE_DESTROY, {word(AT_QUEUE), 0});
  demo_syscall(ctx, SC_FLAG_DESTROY, {word(AT_FLAG)});
  return !ids.empty() && joined == ids.size() && received == ids.size() && sum == expected;
}
