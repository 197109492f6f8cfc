// The job runner's diagnostic switches, one row each: the first line it gives (a regular
// expression over standard error), and nothing from any of them while all are off.
#include <regex>

#include "spurs/spurs_switch.h"
#include "spurs_job_test_util.h"

namespace {

const char* const k_switches[] = {"SPURS_JOB_DESCDUMP", "SPURS_JOB_DUMP", "SPURS_JOB_LSWORD", "SPURS_JOB_MBOX",
                                  "SPU_JOBPROF"};

class JobSwitch : public JobTest {
 protected:
  void TearDown() override {
    clear();
    JobTest::TearDown();
  }
  static void clear() {
    for (const char* s : k_switches) host_env_unset(s);
    spurs_job_env_reset_for_tests();
    spurs_job_switches_reset_for_tests();
  }
};

TEST_F(JobSwitch, EachSwitchGivesItsLines) {
  struct row {
    const char* name;   // null: all off
    const char* value;
    const char* lines;  // regular expression over the run's standard error; null: none of the lines below
  };
  const row rows[] = {
      {nullptr, nullptr, nullptr},
      {"SPURS_JOB_DESCDUMP", "1", R"(\[spurs-job\] desc @0x[0-9A-F]{8} \(256 bytes\):\n    \+00:( [0-9A-F]{8}){8}\n    \+20:( [0-9A-F]{8}){8}\n(    \+[0-9A-F]{2}:( [0-9A-F]{8}){8}\n){2}\[spurs-job\] ENTER)"},
      {"SPURS_JOB_DUMP", "1", R"(\[spurs-job\] job 0x[0-9A-F]{8} userdata:( [0-9A-F]{16}){4}\n(.|\n)*\[spurs-job\] job 0x[0-9A-F]{8} exit: status=0x[0-9A-F]+ stop=0x[0-9A-F]+ pc=0x[0-9A-F]{5}\n)"},
      {"SPURS_JOB_LSWORD", "1792:3FBC0", R"(\[lsword\] img=1792 job=0x[0-9A-F]{8} LS\[0x3FBC0\]=0x00000400 io=0x00400 also at:( 0x[0-9A-F]{5})*\n)"},
      {"SPURS_JOB_MBOX", "1", R"(\[spurs-job\] job 0x[0-9A-F]{8} posted mbox=0x0000CAFE intr=0x00000000\n)"},
      {"SPU_JOBPROF", "1", R"(\[jobprof\] image=0 n=1 total=[0-9.]+s avg=[0-9.]+ms\n)"},
  };
  for (const row& r : rows) {
    clear();
    if (r.name != nullptr) host_env_set(r.name, r.value);
    g_job_mode = static_cast<int>(job_mode::mailbox);
    g_job_mailbox = 0xCAFE;
    testing::internal::CaptureStderr();
    // Through the dispatcher (the job profile times dispatched runs).
    ASSERT_EQ(spurs_job_dispatch(gp(fx("bin")), T_JOB_BIN_SIZE, fx("job_layout"), 256), 1);
    const std::string err = testing::internal::GetCapturedStderr();
    const char* what = r.name != nullptr ? r.name : "all off";
    if (r.lines != nullptr) {
      EXPECT_TRUE(std::regex_search(err, std::regex(r.lines))) << what << "\n" << err;
    } else {
      for (const char* l : {"desc @", "userdata:", "[lsword]", "posted mbox", "[jobprof]"})
        EXPECT_EQ(err.find(l), std::string::npos) << l << "\n" << err;
    }
  }
}

}  // namespace
