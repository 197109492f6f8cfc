// The relay pump as every cellSysutilCheckCallback runs it. Offline: no tick hook and no
// connection, so it must cost next to nothing (goal: under 100 ns). Online with nothing
// pending, against a loopback server that accepts the login and then sends nothing: one
// tick read and one non-blocking receive (goal: under 10 us).
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

#include "host/host.h"
#include "net/net.h"
#include "net/qrrl.h"

namespace {

void BM_qrrl_pump_offline(benchmark::State& state) {
  net_reset();
  for (auto _ : state) qrrl_pump();
}
BENCHMARK(BM_qrrl_pump_offline);

int g_ticks = 0;

void BM_qrrl_pump_offline_with_tick_hook(benchmark::State& state) {
  net_reset();
  qrrl_set_tick_hook([] { g_ticks++; });
  for (auto _ : state) qrrl_pump();
  benchmark::DoNotOptimize(g_ticks);
  qrrl_set_tick_hook(nullptr);
}
BENCHMARK(BM_qrrl_pump_offline_with_tick_hook);

// A login server on 127.0.0.1 that answers the login (user 1, cookie 2) and then stays
// silent until the client closes.
void serve_one_login(std::int64_t listener, std::atomic<bool>* done) {
  host_poll_entry e{listener, HOST_POLL_IN, 0};
  if (host_socket_poll(&e, 1, 10000) <= 0) return;
  unsigned char ip[4];
  unsigned short port = 0;
  const std::int64_t s = host_socket_accept(listener, false, ip, &port);
  if (s < 0) return;
  unsigned char login[37];
  std::size_t got = 0;
  while (got < sizeof login) {
    const std::int64_t r = host_socket_recv(s, login + got, sizeof login - got, 0, nullptr, nullptr);
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  const unsigned char reply[20] = {0x81, 0, 17, login[3], login[4], login[5], login[6], 0, 0, 0, 1,
                                   127,  0, 0,  1,        0,        0,        0,        2, 0};
  host_socket_send(s, reply, sizeof reply, nullptr, 0);
  while (!done->load()) {
    host_poll_entry w{s, HOST_POLL_IN, 0};
    if (host_socket_poll(&w, 1, 100) > 0) break;  // the client closed
  }
  host_socket_close(s);
}

void BM_qrrl_pump_online_idle(benchmark::State& state) {
  const unsigned char loopback[4] = {127, 0, 0, 1};
  const std::int64_t listener = host_socket_open(true, 6);
  host_socket_bind(listener, loopback, 0);
  host_socket_listen(listener, 1);
  unsigned char ip[4];
  unsigned short port = 0;
  host_socket_name(listener, false, ip, &port);
  std::atomic<bool> done{false};
  std::thread server(serve_one_login, listener, &done);
  host_env_set("PS3_NET_ONLINE", "1");
  host_env_set("QRRL_SERVER", ("127.0.0.1:" + std::to_string(port)).c_str());
  host_env_set("PS3_NP_ONLINE_ID", "bench");
  net_reset();
  if (qrrl_connect("BENCH0001_00") != 0) state.SkipWithError("no relay connection");
  for (auto _ : state) qrrl_pump();
  done = true;
  net_reset();
  server.join();
  host_socket_close(listener);
  for (const char* v : {"PS3_NET_ONLINE", "QRRL_SERVER", "PS3_NP_ONLINE_ID"}) host_env_unset(v);
  net_reset();
}
BENCHMARK(BM_qrrl_pump_online_idle);

}  // namespace

BENCHMARK_MAIN();
