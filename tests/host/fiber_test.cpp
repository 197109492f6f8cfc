// Fibers: switches between a thread and its fibers keep each side's stack and state,
// a fiber's stack holds deep frames, a fiber left suspended can be deleted, and two
// threads run fibers of their own at once.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "host/host.h"

namespace {

constexpr std::size_t STACK = 0x400000;  // the fiber library's reserve

struct ping {
  host_fiber* thread;
  host_fiber* self;
  std::string* trace;
  char tag;
  int rounds;
};

// Notes its tag, switches back to the thread, `rounds` times, then ends for good.
void ping_entry(void* arg) {
  auto* p = static_cast<ping*>(arg);
  volatile int local = 0;  // lives on this fiber's stack across the switches
  for (int i = 0; i < p->rounds; i++) {
    local = local + 1;
    *p->trace += p->tag;
    *p->trace += static_cast<char>('0' + local);
    host_fiber_switch(p->thread);
  }
  *p->trace += '.';
  host_fiber_switch_final(p->thread);
}

TEST(HostFiber, SwitchesInterleaveAndKeepEachStack) {
  host_fiber* self = host_fiber_of_thread();
  ASSERT_NE(self, nullptr);
  EXPECT_EQ(host_fiber_of_thread(), self);
  std::string trace;
  ping a{self, nullptr, &trace, 'a', 2};
  ping b{self, nullptr, &trace, 'b', 2};
  a.self = host_fiber_create(STACK, ping_entry, &a);
  b.self = host_fiber_create(STACK, ping_entry, &b);
  ASSERT_NE(a.self, nullptr);
  ASSERT_NE(b.self, nullptr);
  const char order[] = {'a', 'b', 'b', 'a', 'a', 'b'};
  for (char c : order) {
    host_fiber_switch(c == 'a' ? a.self : b.self);
    trace += '|';
  }
  EXPECT_EQ(trace, "a1|b1|b2|a2|.|.|");
  host_fiber_delete(a.self);
  host_fiber_delete(b.self);
}

int deep(int n) {
  volatile unsigned char frame[1024];
  std::memset(const_cast<unsigned char*>(frame), n & 0xFF, sizeof frame);
  return n == 0 ? frame[0] : deep(n - 1) + frame[7];
}

struct deep_run {
  host_fiber* thread;
  int result;
};

void deep_entry(void* arg) {
  auto* d = static_cast<deep_run*>(arg);
  d->result = deep(2000);  // about 2 MiB of frames
  host_fiber_switch_final(d->thread);
}

TEST(HostFiber, StackHoldsDeepFrames) {
  deep_run d{host_fiber_of_thread(), -1};
  host_fiber* f = host_fiber_create(STACK, deep_entry, &d);
  ASSERT_NE(f, nullptr);
  host_fiber_switch(f);
  int expected = 0;
  for (int n = 1; n <= 2000; n++) expected += n & 0xFF;
  EXPECT_EQ(d.result, expected);
  host_fiber_delete(f);
}

void never_ends(void* arg) {
  auto* p = static_cast<ping*>(arg);
  for (;;) host_fiber_switch(p->thread);
}

TEST(HostFiber, SuspendedFiberCanBeDeleted) {
  ping p{host_fiber_of_thread(), nullptr, nullptr, 0, 0};
  for (int i = 0; i < 64; i++) {
    host_fiber* f = host_fiber_create(STACK, never_ends, &p);
    ASSERT_NE(f, nullptr);
    host_fiber_switch(f);
    host_fiber_switch(f);
    host_fiber_delete(f);
  }
  host_fiber_delete(nullptr);
}

void thread_with_fibers(void* arg) {
  auto* trace = static_cast<std::string*>(arg);
  ping p{host_fiber_of_thread(), nullptr, trace, 'x', 3};
  p.self = host_fiber_create(STACK, ping_entry, &p);
  if (p.self == nullptr) return;
  for (int i = 0; i < 4; i++) host_fiber_switch(p.self);
  host_fiber_delete(p.self);
}

TEST(HostFiber, ThreadsRunFibersOfTheirOwn) {
  std::string t1, t2;
  host_thread_handle* h1 = host_thread_start(thread_with_fibers, &t1, 0, "fiber 1");
  host_thread_handle* h2 = host_thread_start(thread_with_fibers, &t2, 0, "fiber 2");
  ASSERT_NE(h1, nullptr);
  ASSERT_NE(h2, nullptr);
  host_thread_join(h1);
  host_thread_join(h2);
  EXPECT_EQ(t1, "x1x2x3.");
  EXPECT_EQ(t2, "x1x2x3.");
}

}  // namespace
