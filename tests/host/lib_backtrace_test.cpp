// Dynamic libraries and back-traces: optional host libraries are looked up at run
// time, and fatal reports print the host frames as offsets into the program.
#include <gtest/gtest.h>

#include <cstdint>

#include "guest_types.h"
#include "host/host.h"
#include "host_test_platform.h"

namespace {

TEST(HostLib, OpensAKnownLibraryAndFindsItsSymbol) {
  host_test_library known = host_test_known_library();
  host_lib* lib = host_lib_open(known.name);
  ASSERT_NE(lib, nullptr) << known.name;
  EXPECT_NE(host_lib_symbol(lib, known.symbol), nullptr) << known.symbol;
  EXPECT_EQ(host_lib_symbol(lib, "velmora_no_such_symbol"), nullptr);
  host_lib_close(lib);
}

TEST(HostLib, MissingLibraryIsNull) {
  EXPECT_EQ(host_lib_open("velmora_no_such_library_h1"), nullptr);
  EXPECT_EQ(host_lib_open(nullptr), nullptr);
  EXPECT_EQ(host_lib_symbol(nullptr, "cos"), nullptr);
  host_lib_close(nullptr);
}

bool in_program(const void* p) {
  std::uintptr_t a = reinterpret_cast<std::uintptr_t>(p);
  return a >= host_module_base() && a < host_module_base() + host_module_size();
}

struct two_traces {
  void* caller;  // capture_inner's own return address, into capture_outer
  void* full[8];
  int full_n;
  void* skipped[8];
  int skipped_n;
};

// Captures twice from one frame: with no skip, and skipping one frame.
volatile int g_after_call;  // a store after each call keeps it from being a tail call

VM_NOINLINE void capture_inner(two_traces* t) {
  t->caller = VM_RETURN_ADDRESS();
  t->full_n = host_backtrace(t->full, 8, 0);
  t->skipped_n = host_backtrace(t->skipped, 8, 1);
  g_after_call = 1;
}

VM_NOINLINE void capture_outer(two_traces* t) {
  capture_inner(t);
  g_after_call = 2;
}

TEST(HostBacktrace, FramesLieInTheProgramAndSkipCounts) {
  ASSERT_NE(host_module_base(), 0u);
  ASSERT_GT(host_module_size(), 0u);
  EXPECT_TRUE(in_program(reinterpret_cast<const void*>(&capture_outer)));
  two_traces t{};
  capture_outer(&t);
  ASSERT_GE(t.full_n, 2);
  ASSERT_GE(t.skipped_n, 1);
  // The first frame is the return address into capture_inner, the next one into
  // capture_outer; skipping one frame starts at capture_outer's.
  EXPECT_TRUE(in_program(t.full[0]));
  EXPECT_TRUE(in_program(t.full[1]));
  EXPECT_EQ(t.full[1], t.caller);
  EXPECT_EQ(t.skipped[0], t.caller);
  EXPECT_EQ(host_backtrace(t.full, 0, 0), 0);
}

}  // namespace
