// The print-only switches of the method state and the 2D engines: each prints what it
// names, within its budget, and changes nothing else.
#include <string>

#include "gcm/gcm2d.h"
#include "gcm/rsx_state.h"
#include "gcm_test_util.h"
#include "host/host.h"

namespace {

u32 count_of(const std::string& text, const std::string& what) {
  u32 n = 0;
  for (std::size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size()) n++;
  return n;
}

struct switch_row {
  const char* name;
  const char* value;
  const char* line;   // the line's tag
  u32 expected;       // lines after the feed below
};

class RsxDiag : public GcmTest {
 protected:
  void TearDown() override {
    for (const char* n : {"RSX_TRACE", "RSX_UNK_DBG", "GCM2D_DBG", "GCM2D_TRACE"}) host_env_unset(n);
    rsx_method_test_reset();
    gcm2d_test_reset();
    GcmTest::TearDown();
  }
  // 300 distinct unknown methods twice, 300 known ones, and 20 methods on subchannel 0
  // of the 2D engines (5 distinct).
  static std::string feed() {
    rsx_method_test_reset();
    gcm2d_test_reset();
    rsx_state_reset(&g_rsx_state);
    testing::internal::CaptureStdout();
    for (u32 round = 0; round < 2; round++)
      for (u32 i = 0; i < 300; i++) rsx_method(&g_rsx_state, 0x2000 + 4 * i, i);  // past the table: unknown
    for (u32 i = 0; i < 300; i++) rsx_method(&g_rsx_state, 0x0310, i & 1);
    for (u32 i = 0; i < 20; i++) gcm2d_method(0, 0x0100 + 4 * (i % 5), i);
    return testing::internal::GetCapturedStdout();
  }
};

TEST_F(RsxDiag, SwitchesPrintWithinTheirBudgets) {
  const switch_row rows[] = {
      {nullptr, nullptr, "[RSX-UNK]", 0},
      {nullptr, nullptr, "[rsxm]", 0},
      {nullptr, nullptr, "[GCM2D-UNH]", 8},          // GCM2D_DBG defaults to 8
      {"RSX_UNK_DBG", "1", "[RSX-UNK]", 256},        // each distinct once, at most 256
      {"RSX_TRACE", "1", "[rsxm]", 250},             // values below 2 mean 250
      {"RSX_TRACE", "700", "[rsxm]", 700},
      {"GCM2D_DBG", "3", "[GCM2D-UNH]", 3},
      {"GCM2D_TRACE", "1", "[GCM2D-TRACE] subch=0", 5},  // the first use of each pair
  };
  for (const switch_row& r : rows) {
    if (r.name != nullptr) host_env_set(r.name, r.value);
    const std::string out = feed();
    EXPECT_EQ(count_of(out, r.line), r.expected) << (r.name ? r.name : "(none)") << " " << r.line;
    if (r.name != nullptr) host_env_unset(r.name);
  }
}

// With the method trace on, every run goes word by word, so each word is traced.
TEST_F(RsxDiag, TraceLeavesRunsToTheCaller) {
  const u32 words[2] = {0, 0};
  host_env_set("RSX_TRACE", "5");
  rsx_method_test_reset();
  EXPECT_EQ(rsx_method_prefilter(&g_rsx_state, 0x0B80, words, 2), 0);
  host_env_unset("RSX_TRACE");
  rsx_method_test_reset();
  EXPECT_EQ(rsx_method_prefilter(&g_rsx_state, 0x0B80, words, 2), 1);
}

}  // namespace
