// Writes the vertex-program fixtures of the shader tests as the seed corpus of the
// rsx_vp fuzz target: one file per fixture (its branch bits, then its words).
#include <cstdio>
#include <string>

#include "shaders/vp_fixtures.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s SEED_FOLDER\n", argv[0]);
    return 2;
  }
  for (const vp_fixture& f : vp_fixtures()) {
    std::string path = std::string(argv[1]) + "/" + f.name + ".bin";
    FILE* out = std::fopen(path.c_str(), "wb");
    const u32 bits = f.branch_bits;
    if (!out || std::fwrite(&bits, 4, 1, out) != 1 ||
        std::fwrite(f.program.words.data(), 4, f.program.words.size(), out) != f.program.words.size()) {
      std::fprintf(stderr, "seeds: cannot write %s\n", path.c_str());
      return 1;
    }
    std::fclose(out);
  }
  return 0;
}
