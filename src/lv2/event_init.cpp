// The event tables, their one-time lock initialisation, the switches and the module's
// start-up.
#include "host/host.h"
#include "lv2/event_internal.h"

#include <cstdlib>
#include <cstring>

event_queue g_event_queues[EVENT_QUEUES];
event_port g_event_ports[EVENT_PORTS];
event_flag g_event_flags[EVENT_FLAGS];

namespace {

host_once_flag g_once;
// Null until init_locks has run, so other code reaches it through event_table_lock, which sees to
// that first.
host_mutex* g_table_lock = nullptr;
env_switch_table<event_switches> g_switches;

// Runs once, through host_once. Ports get no lock of their own; the table lock guards them.
void init_locks() {
  g_table_lock = host_mutex_create();
  for (event_queue& q : g_event_queues) {
    q.lock = host_mutex_create();
    q.cond = host_cond_create();
  }
  for (event_flag& f : g_event_flags) {
    f.lock = host_mutex_create();
    f.cond = host_cond_create();
  }
}

// Unset, it is verbose when stderr is not a terminal. Set, an empty value or one that starts with
// 0 turns it off, so "01" is off as well.
bool verbose_default() {
  const char* v = env_text("PS3_VERBOSE");
  if (v == nullptr) return !host_stderr_is_terminal();
  return v[0] != '\0' && v[0] != '0';
}

event_switches resolve() {
  event_switches s{};
  s.no_portroute = env_present("QOPH_NO_PORTROUTE");
  // The form is queue or queue:ms. "3:250" gives queue 3 and 250 ms; "3" alone keeps the default
  // time.
  if (const char* kick = env_text("EVT_RECV_KICK"); kick != nullptr && kick[0] != '\0') {
    const char* rest = nullptr;
    s.kick_queue = static_cast<u32>(env_parse_u64(kick, 10, &rest));
    s.kick_ms = EVENT_KICK_DEFAULT_MS;
    if (rest != nullptr && *rest == ':') s.kick_ms = static_cast<u32>(env_parse_u64(rest + 1, 10, nullptr));
  }
  s.evf_force = env_present("PS3_EVF_FORCE");
  s.evf_ok_missing = env_present("PS3_EVF_OK_IF_MISSING");
  s.verbose = verbose_default();
  const char* recv = env_text("PS3_EVT_RECV");
  s.recv_all = recv != nullptr && std::strcmp(recv, "all") == 0;
  // Unset selects queue 1. "5" selects queue 5; "all" has no digits and parses to 0, leaving the
  // choice to recv_all.
  s.recv_queue = recv == nullptr ? 1 : static_cast<u32>(std::strtoul(recv, nullptr, 10));
  s.pushlog_queue = env_u32("EVT_PUSHLOG", 0, 10);
  if (env_present("PS3_EVQSTAT")) {
    const long n = std::atol(env_text("PS3_EVQSTAT"));
    // Present but not a number, or below 1, falls back to the default period.
    s.evqstat = n >= 1 ? static_cast<u32>(n) : EVENT_EVQSTAT_DEFAULT;
  }
  s.waitbt = env_present("PS3_WAITBT");
  s.waitbt_every = env_u32("WAITBT_EVERY", 0, 10);
  s.send_stack = env_present("PS3_EVT_SEND_STACK");
  s.spurs_ready = env_present("QOPH_SPURS_READY");
  s.ready_d2 = env_u64("QOPH_RDY_D2", 0x0100000000000000ull, 0);
  s.fakecomplete = env_present("QOPH_FAKECOMPLETE");
  s.hle_draw = env_present("QOPH_HLE_DRAW");
  s.q23stack = env_present("QOPH_Q23STACK");
  return s;
}

}  // namespace

void event_init_once() { host_once(&g_once, init_locks); }

host_mutex* event_table_lock() {
  event_init_once();
  return g_table_lock;
}

const event_switches& event_sw() { return g_switches.get(resolve); }
void event_switches_reset() { g_switches.reset(); }
bool event_lenient() { return env_present("QOPH_EVT_LENIENT"); }

// The locks must exist before the tables can be emptied. Ports and flags are reset under the same
// hold of the table lock as the queues, so a create or destroy sees the tables either before or
// after the whole reset. Queue locks are not taken, which is why no thread may be using a queue.
void event_module_init(lv2_syscall_fn* table) {
  event_init_once();
  host_mutex_lock(event_table_lock());
  for (event_queue& q : g_event_queues) {
    q.in_use.store(0, std::memory_order_relaxed);
    q.key.store(0, std::memory_order_relaxed);
    // The ring's contents stay; with count, head and tail at zero they no longer count as events.
    q.capacity = q.head = q.tail = q.count = q.cancelled = q.waiters = 0;
    q.inflight.store(0, std::memory_order_relaxed);
    q.destroying = 0;
    q.has_last.store(0, std::memory_order_relaxed);
  }
  event_ports_reset();
  event_flags_reset();
  host_mutex_unlock(event_table_lock());
  event_switches_reset();
  table[128] = event_queue_create;
  table[129] = event_queue_destroy;
  table[130] = event_queue_receive;
  table[131] = event_queue_tryreceive;
  table[133] = event_queue_drain;
  table[134] = event_port_create;
  table[135] = event_port_destroy;
  table[136] = event_port_connect_local;
  table[137] = event_port_disconnect;
  table[138] = event_port_send;
  table[82] = event_flag_create;
  table[83] = event_flag_destroy;
  table[85] = event_flag_wait;
  table[86] = event_flag_trywait;
  table[87] = event_flag_set;
  table[118] = event_flag_clear;
  table[139] = event_flag_get;
}
