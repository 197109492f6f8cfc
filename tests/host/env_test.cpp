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

// Values beyond ASCII come back as the same UTF-8 (on Windows they pass through the
// wide environment, never the ANSI code page), and a value read earlier stays
// readable after the variable changes.
TEST(HostEnv, ValuesBeyondAsciiKeepTheirUtf8) {
  const char* latin = "Z:\\games\\Spiele J\xC3\xB6rg";
  const char* cjk = "Z:\\games\\\xE6\xB8\xB8\xE6\x88\x8F \xF0\x9F\x8E\xAE";
  ASSERT_TRUE(host_env_set(var, latin));
  const char* first = host_env_get(var);
  ASSERT_NE(first, nullptr);
  EXPECT_STREQ(first, latin);
  ASSERT_TRUE(host_env_set(var, cjk));
  EXPECT_STREQ(host_env_get(var), cjk);
  EXPECT_STREQ(first, latin) << "the earlier value's text is still there";
  ASSERT_TRUE(host_env_unset(var));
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
