// Seeds of fuzz_http_head: the response heads the HTTP client's tests and peer send
// (tools/fixtures/http_peer.py), one file each.
#include <cstdio>
#include <string>

// The folder argv[1] must already exist, since fopen creates files but no folders. A missing
// argument gives exit status 2, a file that cannot be opened gives 1.
int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const char* heads[] = {
      "HTTP/1.1 200 OK\r\nServer: velmora-peer\r\nContent-Length: 5\r\n\r\nhello",
      "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123456789",
      "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n",
      "HTTP/1.1 200 OK\r\ncontent-LENGTH:   5\r\n\r\nmixed",
      "HTTP/1.1 200 OK\r\nX-Content-Length: 5\r\nContent-Length: 12\r\n\r\ntwelve bytes",
      "HTTP/1.0 404 Not Found\r\nA: 1\r\n:skipped\r\nno colon\r\nB:\t x y\r\nC:\r\n\r\n",
  };
  int i = 0;
  for (const char* h : heads) {
    // The number is the array position, so the files run from head_0 to head_5 and a new entry in
    // the middle renames those after it.
    const std::string path = std::string(argv[1]) + "/head_" + std::to_string(i++);
    // Binary mode keeps each CR LF pair as written on every platform.
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return 1;
    std::fputs(h, f);
    std::fclose(f);
  }
  return 0;
}
