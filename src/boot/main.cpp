// Process entry of velmora.
#include <cstdio>

int main(int, char**) {
  std::printf("=== Velmora (halyard) ===\n");
  std::printf("[boot] start-up is not built yet\n");
  return 0;
}
