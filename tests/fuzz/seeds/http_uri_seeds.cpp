// Seeds of fuzz_http_uri: the URIs of the HTTP utilities' tests, one file each.
#include <cstdio>
#include <string>

// Exit status 2 means no folder was given and 1 that a file could not be opened; files written
// before such a failure stay in the folder.
int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const char* uris[] = {"http://u:p@h:8080/a/b?x=1#top", "https://example.org", "http://example.org?q",
                        "gopher://example.org/x",        "http://h:/p",          "http://user@h/p#f",
                        "http://h/a@b",                  "h:81/x",               "http://[::1]:8080/",
                        "http://h:80ab/x",               "http://h:65536/"};
  int i = 0;
  for (const char* u : uris) {
    // Names follow the array order, uri_0 to uri_10.
    const std::string path = std::string(argv[1]) + "/uri_" + std::to_string(i++);
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return 1;
    // fputs leaves out the terminating NUL, so a seed ends with the URI's last character.
    std::fputs(u, f);
    std::fclose(f);
  }
  return 0;
}
