// Environment: switches set by start-up must be seen by getenv in every subsystem.
#include <gtest/gtest.h>

#include <cstdlib>

#include "host/host.h"

namespace {

constexpr const char* var = "VELMORA_HOST_TEST_SWITCH";

TEST(HostEnv, SetValuesAreSeenByGetenv) {
  ASSERT_TRUE(host_env_unset(var));
  EXPECT_EQ(std::getenv(var), nullptr);
  const char* values[] = {"1", "C:\\games\\ktrv", "a value with spaces", "x=y"};
  for (const char* value : values) {
    ASSERT_TRUE(host_env_set(var, value)) << value;
    ASSERT_NE(std::getenv(var), nullptr) << value;
    EXPECT_STREQ(std::getenv(var), value);
    EXPECT_STREQ(host_env_get(var), value);
  }
  ASSERT_TRUE(host_env_unset(var));
  EXPECT_EQ(std::getenv(var), nullptr);
  EXPECT_EQ(host_env_get(var), nullptr);
  EXPECT_TRUE(host_env_unset(var));  // unsetting an unset variable is no error
}

TEST(HostEnv, RefusesNamesTheHostCannotHold) {
  const char* names[] = {"", "A=B", "=C"};
  for (const char* name : names) {
    EXPECT_FALSE(host_env_set(name, "1")) << "'" << name << "'";
    EXPECT_FALSE(host_env_unset(name)) << "'" << name << "'";
  }
  EXPECT_FALSE(host_env_set(nullptr, "1"));
  EXPECT_FALSE(host_env_set(var, nullptr));
  EXPECT_EQ(std::getenv("A"), nullptr);
}

}  // namespace
