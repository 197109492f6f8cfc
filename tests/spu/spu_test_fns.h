// Distinct fake translated functions for registry tests, and a fixture that empties
// the registry and the calling thread's caches around each case.
#pragma once
#include <gtest/gtest.h>

#include "spu/spu_lookup.h"
#include "spu/spu_registry.h"
#include "spu/spu_run_reset.h"
#include "spu_fake.h"

template <int N>
void spu_test_fn(spu_context* ctx) {
  ctx->gpr[100].w[0] = N;  // which function ran
}


inline spu_fn spu_test_fn_at(int i) {
  static const spu_fn k_fns[] = {spu_test_fn<0>,  spu_test_fn<1>,  spu_test_fn<2>,  spu_test_fn<3>,
                                 spu_test_fn<4>,  spu_test_fn<5>,  spu_test_fn<6>,  spu_test_fn<7>,
                                 spu_test_fn<8>,  spu_test_fn<9>,  spu_test_fn<10>, spu_test_fn<11>,
                                 spu_test_fn<12>, spu_test_fn<13>, spu_test_fn<14>, spu_test_fn<15>};
  return k_fns[i & 15];
}

class SpuRegistryFixture : public testing::Test {
 protected:
  void SetUp() override { clean(); }
  void TearDown() override { clean(); }
  static void clean() {
    spu_registry_reset();
    spu_lookup_reset_for_tests();
    spu_run_reset_for_tests();
    host_thread()->spu_pending = nullptr;
  }
};
