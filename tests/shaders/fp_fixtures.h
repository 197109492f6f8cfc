// Fragment-program fixtures shared by the golden-text tests and the compile checks:
// each is a program with its translation options and the substrings its text must hold.
#pragma once
#include <functional>
#include <string>
#include <vector>

#include "fp_builder.h"
#include "fp_test_util.h"

struct fp_fixture {
  const char* name;
  std::function<std::vector<u8>()> program;
  fp_options options;
  std::vector<std::string> has;      // substrings the text holds
  std::vector<std::string> lacks;    // substrings it must not hold
  int instructions = -2;             // expected result when checked (-2: at least 1)
  bool safe_div = false;             // translate with RSX_FP_SAFE_DIV set
};

// Every fixture that translates successfully.
const std::vector<fp_fixture>& fp_fixtures();
