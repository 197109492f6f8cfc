// The outside tools of the native shader checks (glslang, spirv-tools, python3), found
// at configure time, and the small shell helpers the checks share.
#pragma once
#include <cstdio>
#include <fstream>
#include <string>

#include "host/host.h"

#ifndef VELMORA_GLSLANG
#define VELMORA_GLSLANG ""
#endif
#ifndef VELMORA_SPIRV_VAL
#define VELMORA_SPIRV_VAL ""
#endif
#ifndef VELMORA_SPIRV_DIS
#define VELMORA_SPIRV_DIS ""
#endif
#ifndef VELMORA_PYTHON3
#define VELMORA_PYTHON3 ""
#endif

// Runs a shell command; its exit status, with standard output and error in `output`.
inline int shader_tool_run(const std::string& command, std::string* output) {
  output->clear();
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return -1;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) output->append(buf, n);
  return pclose(pipe);
}

// A fresh folder for one test's files under VELMORA_TEST_DATA (else /tmp).
inline std::string shader_tool_dir(const char* test) {
  const char* base = host_env_get("VELMORA_TEST_DATA");
  std::string dir = std::string(base ? base : "/tmp") + "/shaders/" + test;
  std::string ignored;
  shader_tool_run("mkdir -p '" + dir + "'", &ignored);
  return dir;
}

inline void shader_tool_write(const std::string& path, const void* data, size_t size) {
  std::ofstream f(path, std::ios::binary);
  f.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
}

// The "Name Binding N" lines of a disassembly: each decorated id by its name, or by its
// block type for an unnamed constant-buffer instance.
inline std::string shader_tool_bindings(const std::string& dis) {
  std::string found;
  size_t at = 0;
  while ((at = dis.find("OpDecorate %", at)) != std::string::npos) {
    size_t line_end = dis.find('\n', at);
    std::string line = dis.substr(at, line_end - at);
    at = line_end;
    size_t b = line.find(" Binding ");
    if (b == std::string::npos) continue;
    std::string id = line.substr(11, line.find(' ', 11) - 11);
    std::string name_line = "OpName " + id + " \"";
    size_t n = dis.find(name_line);
    std::string name = n == std::string::npos
                           ? id
                           : dis.substr(n + name_line.size(), dis.find('"', n + name_line.size()) - n - name_line.size());
    if (name.empty()) {
      size_t var = dis.find(id + " = OpVariable %_ptr_Uniform_");
      if (var != std::string::npos)
        name = dis.substr(var + id.size() + 27, dis.find(' ', var + id.size() + 27) - var - id.size() - 27);
    }
    found += name + line.substr(b) + "\n";
  }
  return found;
}
