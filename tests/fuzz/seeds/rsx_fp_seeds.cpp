// Writes the fragment-program fixtures of the shader tests as the seed corpus of the
// rsx_fp fuzz target: one file per fixture in the folder given.
#include <cstdio>
#include <string>

#include "shaders/fp_fixtures.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s SEED_FOLDER\n", argv[0]);
    return 2;
  }
  for (const fp_fixture& f : fp_fixtures()) {
    std::vector<u8> bytes = f.program();
    std::string path = std::string(argv[1]) + "/" + f.name + ".bin";
    FILE* out = std::fopen(path.c_str(), "wb");
    if (!out || std::fwrite(bytes.data(), 1, bytes.size(), out) != bytes.size()) {
      std::fprintf(stderr, "seeds: cannot write %s\n", path.c_str());
      return 1;
    }
    std::fclose(out);
  }
  return 0;
}
