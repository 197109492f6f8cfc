// Seeds of fuzz_trophy_load: trophy files as the library writes them (with LF and with
// CR LF line ends) and as another writer might (extra keys, odd spacing).
#include <cstdio>
#include <string>

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const char* files[] = {
      "{\n  \"trophies\": [\n    { \"id\": 3, \"timestamp\": 1700000003 },\n"
      "    { \"id\": 7, \"timestamp\": 1700000007 }\n  ]\n}\n",
      "{\r\n  \"trophies\": [\r\n  ]\r\n}\r\n",
      "{\r\n  \"trophies\" : [\r\n    {\"name\": \"x\",  \"id\":   5,   \"timestamp\":1111},\r\n"
      "    { \"id\": 200, \"timestamp\": 5 },\r\n    {   \"id\": 9 }\r\n  ]\r\n}\r\n",
  };
  int i = 0;
  for (const char* text : files) {
    const std::string path = std::string(argv[1]) + "/trophies_" + std::to_string(i++);
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return 1;
    std::fputs(text, f);
    std::fclose(f);
  }
  return 0;
}
