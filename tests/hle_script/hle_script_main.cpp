// hle_script [FILE | -]: reads the script (standard input when no file or "-" is named),
// checks it whole, and runs it; see hle_script.h and the README for the line kinds.
#include <cstdio>
#include <cstring>

#include "hle_script.h"

namespace {

bool read_all(std::FILE* f, std::string* out) {
  char buf[65536];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out->append(buf, n);
  return std::ferror(f) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  script_binary_stdio();
  if (argc > 2) {
    std::fprintf(stderr, "hle_script: usage: hle_script [FILE | -]\n");
    return SCRIPT_EXIT_BAD;
  }
  std::string text;
  const char* path = argc == 2 ? argv[1] : "-";
  if (std::strcmp(path, "-") == 0) {
    if (!read_all(stdin, &text)) {
      std::fprintf(stderr, "hle_script: cannot read the script from standard input\n");
      return SCRIPT_EXIT_BAD;
    }
  } else {
    std::FILE* f = std::fopen(path, "rb");
    const bool ok = f != nullptr && read_all(f, &text);
    if (f != nullptr) std::fclose(f);
    if (!ok) {
      std::fprintf(stderr, "hle_script: cannot read the script file %s\n", path);
      return SCRIPT_EXIT_BAD;
    }
  }
  std::vector<script_line> lines;
  std::vector<script_error> errors;
  if (!script_parse(text, &lines, &errors)) {
    script_report_errors(errors);
    return SCRIPT_EXIT_BAD;
  }
  text.clear();
  text.shrink_to_fit();
  return script_start(lines);
}
