// The milestone log: off when unset, first-seen lines, buckets, cut keys, the full
// table, the closing lines, and files that cannot be opened or written.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "guest_kit.h"
#include "host/host.h"
#include "ppu/milestone.h"

namespace {

// Stands in for the clock, in seconds. It moves only when a test assigns it, so the spacing of
// periodic sections does not depend on how fast the test runs.
u64 g_seconds = 100;
u64 fake_seconds() { return g_seconds; }

// One test's log setup, undone when the scope ends. State left by an earlier test is reset before
// the clock and the output variable are set, and an empty path means the variable is unset. The
// destructor takes the fake clock and the variable away again, so later tests in the same process
// do not inherit them.
struct milestone_env {
  explicit milestone_env(const std::string& path) {
    milestone_reset();
    g_seconds = 100;
    milestone_set_clock(fake_seconds);
    if (path.empty())
      host_env_unset("PS3_MILESTONE_OUT");
    else
      host_env_set("PS3_MILESTONE_OUT", path.c_str());
  }
  ~milestone_env() {
    milestone_reset();
    milestone_set_clock(nullptr);
    host_env_unset("PS3_MILESTONE_OUT");
  }
};

// Several tests call this while the log is still open, so they also require that written lines
// have already reached the file. A file that cannot be opened gives an empty list.
std::vector<std::string> file_lines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// The lines of the last counts section.
std::vector<std::string> last_counts(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const std::string& l : lines) {
    // Each section header throws away what was gathered before it, so only the final section
    // survives. First-seen lines and the end mark match neither branch.
    if (l == "# counts")
      out.clear();
    else if (l.rfind("count\t", 0) == 0)
      out.push_back(l);
  }
  return out;
}

TEST(MilestoneLog, UnsetWritesNothing) {
  milestone_env env("");
  EXPECT_FALSE(milestone_on());
  milestone_hit("sys:%u", 403u);
  milestone_count("hle:x");
  milestone_write_counts();
  milestone_close();
  EXPECT_EQ(g_milestone_decided.load(), 0);
}

TEST(MilestoneLog, FirstSeenLinesAndCountsInOrder) {
  const std::string path = kit_test_dir() + "/ms.txt";
  milestone_env env(path);
  milestone_hit("sys:%u", 403u);
  // 998 more hits after the first make 999, the top of the 100-999 bucket. The next section
  // records that, and one further hit then moves the key to 1k-9k.
  for (int i = 1; i < 999; i++) milestone_hit("sys:%u", 403u);
  milestone_hit("hle:%s", "cellSysmoduleInitialize");
  milestone_write_counts();
  milestone_hit("sys:%u", 403u);  // the 1,000th
  milestone_close();
  const std::vector<std::string> lines = file_lines(path);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], "# halyard milestone log v1");
  EXPECT_EQ(lines[1], "1\tsys:403");
  EXPECT_EQ(lines.back(), "# end");
  EXPECT_EQ(lines[lines.size() - 2], "count\thle:cellSysmoduleInitialize\t1");
  EXPECT_EQ(last_counts(lines), (std::vector<std::string>{"count\tsys:403\t1k-9k", "count\thle:cellSysmoduleInitialize\t1"}));
  // The section written after 999 calls.
  bool saw_999 = false;
  // Sections are added to the file, not rewritten, so the earlier bucket must still be there.
  // last_counts() cannot show it, hence the scan over all lines.
  for (const std::string& l : lines) saw_999 |= l == "count\tsys:403\t100-999";
  EXPECT_TRUE(saw_999);
  // Once closed, the file is not written again; new keys are still counted.
  milestone_hit("sys:%u", 1u);
  milestone_write_counts();
  EXPECT_EQ(file_lines(path), lines);
}

TEST(MilestoneLog, BucketEdges) {
  const std::string path = kit_test_dir() + "/buckets.txt";
  milestone_env env(path);
  const struct {
    u32 count;
    const char* bucket;
  } rows[] = {{1, "1"},        {2, "2-9"},        {9, "2-9"},        {10, "10-99"},      {99, "10-99"},
              {100, "100-999"}, {999, "100-999"},  {1000, "1k-9k"},   {9999, "1k-9k"},    {10000, "10k-99k"},
              {99999, "10k-99k"}, {100000, "100k+"}};
  std::vector<std::string> want;
  for (const auto& r : rows) {
    char key[32];
    std::snprintf(key, sizeof key, "k%u", r.count);
    // Counting one call at a time reaches each edge exactly: 9 calls stay in 2-9, 10 move to
    // 10-99.
    for (u32 i = 0; i < r.count; i++) milestone_count(key);
    want.push_back(std::string("count\t") + key + "\t" + r.bucket);
  }
  // Sections written while the loop ran may hold smaller counts, so a final one is forced before
  // reading.
  milestone_write_counts();
  EXPECT_EQ(last_counts(file_lines(path)), want);
}

TEST(MilestoneLog, PeriodicSectionsAtMostEveryTwoSeconds) {
  const std::string path = kit_test_dir() + "/period.txt";
  milestone_env env(path);
  auto sections = [&] {
    int n = 0;
    for (const std::string& l : file_lines(path)) n += l == "# counts";
    return n;
  };
  milestone_count("a");  // the first new key writes the first section
  EXPECT_EQ(sections(), 1);
  for (int i = 0; i < 4096; i++) milestone_count("a");
  EXPECT_EQ(sections(), 1) << "the clock has not moved";
  g_seconds = 101;
  for (int i = 0; i < 4096; i++) milestone_count("a");
  EXPECT_EQ(sections(), 1) << "one second later";
  g_seconds = 102;
  // Two seconds after the first section is already enough, and the log must notice within 1,024
  // calls even though no new key appears.
  for (int i = 0; i < 1024; i++) milestone_count("a");
  EXPECT_EQ(sections(), 2);
}

TEST(MilestoneLog, LongKeysAreCut) {
  const std::string path = kit_test_dir() + "/long.txt";
  milestone_env env(path);
  const std::string key(120, 'k');
  milestone_hit("hle:%s", key.c_str());
  milestone_count(("hle:" + key).c_str());
  milestone_close();
  // The whole key is 124 characters and 95 are kept: "hle:" and 91 of the k's. The formatted and
  // the plain call are cut alike, so they share one entry with count 2.
  const std::string cut = ("hle:" + key).substr(0, 95);
  const std::vector<std::string> lines = file_lines(path);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[1], "1\t" + cut);
  EXPECT_EQ(last_counts(lines), std::vector<std::string>{"count\t" + cut + "\t2-9"});
}

TEST(MilestoneLog, FullTableDropsNewKeysOnce) {
  const std::string path = kit_test_dir() + "/full.txt";
  milestone_env env(path);
  for (u32 i = 0; i < MS_CAP; i++) milestone_hit("key:%u", i);
  // Capture starts once the table is full, so the expected text also proves that three dropped
  // hits on two keys give a single message.
  testing::internal::CaptureStderr();
  milestone_hit("key:%s", "extra");
  milestone_hit("key:%s", "extra");
  milestone_hit("key:%s", "another");
  milestone_hit("key:%u", 7u);  // known keys keep counting
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "[milestone] table full at 2048 keys -- dropping this key and later ones; raise MS_CAP\n");
  milestone_close();
  const std::vector<std::string> lines = file_lines(path);
  for (const std::string& l : lines) EXPECT_EQ(l.find("extra"), std::string::npos) << l;
  const std::vector<std::string> counts = last_counts(lines);
  ASSERT_EQ(counts.size(), MS_CAP);
  // Counts keep first-seen order, so index 7 is key:7, hit once while filling and once after the
  // table was full.
  EXPECT_EQ(counts[7], "count\tkey:7\t2-9");
}

TEST(MilestoneLog, FilesThatFail) {
  {
    const std::string path = kit_test_dir() + "/no/such/folder/ms.txt";
    milestone_env env(path);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(milestone_open());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[milestone] cannot open " + path + " -- log disabled\n");
    milestone_hit("sys:%u", 1u);
  }
#if defined(__linux__)
  {
    // This device opens normally but fails every write with a full-disk error. Opening therefore
    // succeeds, and the fifty hits and the close must give one message between them.
    milestone_env env("/dev/full");
    testing::internal::CaptureStderr();
    EXPECT_TRUE(milestone_open());
    for (u32 i = 0; i < 50; i++) milestone_hit("sys:%u", i);
    milestone_close();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[milestone] cannot write /dev/full -- log disabled\n");
  }
#endif
}

}  // namespace
