// What GCM leaves in the diagnostic recorders: an instant span of kind 9 for each
// executed flip, and the draw keys of the milestone log.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gcm/gcm.h"
#include "gcm/gcm_pacing.h"
#include "gcm/rsx_state.h"
#include "gcm_test_util.h"
#include "guest_kit.h"
#include "host/host.h"
#include "ppu/ftrace.h"
#include "ppu/milestone.h"

namespace {

// Reads byte by byte and splits on '\n', which is dropped. Text after the last newline is not
// returned, and a file that cannot be opened gives an empty vector, so a log that was not written
// shows up as a failed expectation in the test.
std::vector<std::string> file_lines(const std::string& path) {
  std::vector<std::string> out;
  std::string line;
  if (std::FILE* f = host_fopen(path.c_str(), "rb")) {
    for (int c = std::fgetc(f); c != EOF; c = std::fgetc(f)) {
      if (c != '\n') {
        line.push_back(static_cast<char>(c));
      } else {
        out.push_back(line);
        line.clear();
      }
    }
    std::fclose(f);
  }
  return out;
}

using GcmRecords = GcmTest;

TEST_F(GcmRecords, EachExecutedFlipIsAnInstantSpanOfItsIdAndMarkerFlag) {
  const std::string path = kit_test_dir() + "/flips.ftrace";
  ps3_ftrace_reset();
  host_env_set("PS3_FTRACE", ("0:1000:" + path).c_str());
  host_env_set("PS3_FTRACE_MIN_US", "0");
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  // Ids 0 and 1 get buffers so that their flips can execute; id 5 is left without one for the
  // refused flip below.
  cellGcmSetDisplayBuffer(0, 0, 5120, 1280, 720);
  cellGcmSetDisplayBuffer(1, 0x400000, 5120, 1280, 720);
  EXPECT_EQ(cellGcm_flip_execute(1, false), 0u);
  EXPECT_EQ(cellGcm_flip_execute(0, true), 0u);
  EXPECT_EQ(cellGcm_flip_execute(5, false), GCM_ERROR_INVALID_VALUE);  // no buffer: no span
  ps3_ftrace_write();
  testing::internal::GetCapturedStderr();
  testing::internal::GetCapturedStdout();
  std::vector<std::string> flips;
  for (const std::string& l : file_lines(path)) {
    // Cuts the line after its fourth field. The innermost search starts at 2, just past "9 ", and
    // each further one starts behind the space found before it: in "9 0 1 0 ..." the spaces are at
    // 3, 5 and 7, which leaves "9 0 1 0".
    if (l.rfind("9 ", 0) == 0) flips.push_back(l.substr(0, l.find(' ', l.find(' ', l.find(' ', 2) + 1) + 1)));
  }
  ps3_ftrace_reset();
  host_env_unset("PS3_FTRACE");
  host_env_unset("PS3_FTRACE_MIN_US");
  // kind, slot, value (the id, hexadecimal) and aux (1 when the marker was written)
  EXPECT_EQ(flips, (std::vector<std::string>{"9 0 1 0", "9 0 0 1"}));
}

TEST_F(GcmRecords, DrawMethodsCountTheirMilestoneKeys) {
  const std::string path = kit_test_dir() + "/draws.milestones";
  milestone_reset();
  host_env_set("PS3_MILESTONE_OUT", path.c_str());
  testing::internal::CaptureStdout();
  rsx_state s;
  rsx_state_reset(&s);
  rsx_method(&s, 0x1808, 5);
  // The words are 0x02000000, 0x02000003 and 0x02000006: three draws of three vertices, each
  // starting where the last one ended.
  for (int i = 0; i < 3; ++i) rsx_method(&s, 0x1814, 0x02000000u + 3u * static_cast<u32>(i));
  rsx_method(&s, 0x1824, 0x05000000);
  rsx_method(&s, 0x1808, 0);
  // The log is closed before it is read back, and the recorder is reset only after that.
  milestone_close();
  testing::internal::GetCapturedStdout();
  const std::vector<std::string> lines = file_lines(path);
  milestone_reset();
  host_env_unset("PS3_MILESTONE_OUT");
  bool arrays = false, indexed = false;
  for (const std::string& l : lines) {
    // A substring match, so the test asks that each key is present and does not check the count
    // beside it.
    arrays = arrays || l.find("rsx:draw_arrays") != std::string::npos;
    indexed = indexed || l.find("rsx:draw_indexed") != std::string::npos;
  }
  EXPECT_TRUE(arrays);
  EXPECT_TRUE(indexed);
}

}  // namespace
