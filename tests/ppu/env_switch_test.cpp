// Environment switch parsers: an empty value means unset, in every module and in both
// builds (Windows cannot hold an empty value, so there setting "" unsets).
#include <gtest/gtest.h>

#include "host/host.h"
#include "ppu/env_switch.h"

namespace {

constexpr const char* k_name = "VELMORA_TEST_SWITCH";

TEST(EnvSwitch, AnEmptyValueIsUnsetForEveryParser) {
  for (const char* value : {static_cast<const char*>(nullptr), ""}) {
    SCOPED_TRACE(value ? "empty" : "unset");
    if (value) {
      host_env_set(k_name, value);
    } else {
      host_env_unset(k_name);
    }
    EXPECT_EQ(env_text(k_name), nullptr);
    EXPECT_FALSE(env_present(k_name));
    EXPECT_TRUE(env_flag(k_name, true));
    EXPECT_FALSE(env_flag(k_name, false));
    EXPECT_FALSE(env_equals(k_name, ""));
    EXPECT_EQ(env_u64(k_name, 77, 10), 77u);
  }
  host_env_set(k_name, "0");
  EXPECT_TRUE(env_present(k_name));
  EXPECT_FALSE(env_flag(k_name, true));
  EXPECT_EQ(env_u64(k_name, 77, 10), 0u);
  host_env_unset(k_name);
}

}  // namespace
