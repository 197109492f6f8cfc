// The demo's arguments, read from the argv array that the runtime laid out in guest
// memory: entries of 8 bytes (a zero word, then the string's address).
#include "demo.h"

static std::string read_guest_string(u32 ea) {
  std::string s;
  for (u32 i = 0; i < DEMO_ARG_MAX; ++i) {
    const u8 c = vm_read8(ea + i);
    if (c == 0) break;
    s += static_cast<char>(c);
  }
  return s;
}

std::string demo_args::get(const char* name, const char* fallback) const {
  std::string value = fallback;
  for (const auto& kv : settings) {
    if (kv.first == name) value = kv.second;  // the last one given wins
  }
  return value;
}

demo_args demo_read_args(u32 argc, u32 argv) {
  demo_args a;
  for (u32 i = 1; i < argc && i < DEMO_ARGS_MAX; ++i) {
    const std::string arg = read_guest_string(vm_read32(argv + i * 8 + 4));
    const std::size_t eq = arg.find('=');
    if (eq == std::string::npos) {
      a.paths.push_back(arg);
      continue;
    }
    const std::string name = arg.substr(0, eq), value = arg.substr(eq + 1);
    if (name == "only") {
      a.only.clear();
      std::size_t start = 0;
      while (start <= value.size()) {
        std::size_t comma = value.find(',', start);
        if (comma == std::string::npos) comma = value.size();
        if (comma > start) a.only.push_back(value.substr(start, comma - start));
        start = comma + 1;
      }
    } else {
      a.settings.emplace_back(name, value);
    }
  }
  return a;
}
