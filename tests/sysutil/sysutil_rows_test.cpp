// The registry rows of the system-utility, message-dialog, system-cache, disc-game and
// settings libraries name their handlers (the voice-chat and network-terms rows belong
// to the network subsystem).
#include <gtest/gtest.h>

#include "host/host.h"

#include <cstring>

#include "hle/hle.h"

namespace {

bool sysutil_row(const char* name) {
  for (const char* other : {"cellSysutilAvc2", "cellSysutilNpEula"})
    if (std::strncmp(name, other, std::strlen(other)) == 0) return false;
  for (const char* prefix : {"cellSysutil", "cellMsgDialog", "cellSysCache", "cellDiscGame", "cellSysconf"})
    if (std::strncmp(name, prefix, std::strlen(prefix)) == 0) return true;
  return false;
}

TEST(SysutilRows, EveryRowNamesItsHandler) {
  ppu_hle_reset();
  ppu_hle_init();
  u32 rows = 0;
  for (u32 i = 0; i < ppu_hle_count(); i++) {
    const hle_main_row& row = ppu_hle_main_row(i);
    if (!sysutil_row(row.name)) continue;
    rows++;
    EXPECT_NE(row.handler, hle_transitional) << row.name;
  }
  EXPECT_EQ(rows, 32u);  // 31 rows of these Parts and cellSysutilIsMeetingApp's shared stub
  ppu_hle_reset();
}

}  // namespace
