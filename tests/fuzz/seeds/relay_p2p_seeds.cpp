// Seeds of fuzz_relay_p2p: the datagrams and pushes the relay server sends, each behind
// the byte that picks the target's reader.
#include <cstdio>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<unsigned char>;

// The length comes from the vector, because the datagrams hold zero bytes that would end a C
// string early. The file is closed even after a short write, and a failing fclose also counts, as
// buffered bytes may reach the disk only then.
bool write(const std::string& dir, const char* name, const bytes& b) {
  std::FILE* f = std::fopen((dir + "/" + name).c_str(), "wb");
  if (f == nullptr) return false;
  const bool ok = std::fwrite(b.data(), 1, b.size(), f) == b.size();
  return std::fclose(f) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const std::string dir = argv[1];
  // Byte 0 of each array is the selector (0, 1 or 2); the message proper starts at byte 1.
  const bytes relayed = {0, 'Q', 'R', 'R', 'L', 3, 0, 0, 0x03, 0xEA, 'v', 'e', 'l', 'm', 'o', 'r', 'a'};
  const bytes reflection = {0, 'Q', 'R', 'R', 'L', 0x81, 192, 0, 2, 7, 0xA0, 0x28};
  const bytes probe = {1, 'Q', 'R', 'R', 'L', 2, 0, 0, 0x03, 0xEA};
  const bytes game = {1, 'v', 'e', 'l', 'm', 'o', 'r', 'a', ' ', 'p', '2', 'p'};
  const bytes route = {2, 0xA7, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0x03, 0xEA, 1};
  const bytes stream = {2, 0xA6, 0, 0, 0, 7, 0, 0, 0x03, 0xEA, 0x0E, 0x4A};
  // The chain stops at the first failed write, so later seeds are then not written and the exit
  // status is 1.
  bool ok = write(dir, "relayed", relayed) && write(dir, "reflection", reflection) && write(dir, "probe", probe) &&
            write(dir, "game", game) && write(dir, "route", route) && write(dir, "stream", stream);
  return ok ? 0 : 1;
}
