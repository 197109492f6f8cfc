// The expected records and float words that tools/fixtures/avconf_records.py writes
// with python3's struct at build time, looked up by name.
#pragma once
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "guest_kit.h"

inline const std::map<std::string, std::vector<u8>>& avconf_records() {
  static const std::map<std::string, std::vector<u8>> records = [] {
    std::map<std::string, std::vector<u8>> m;
    std::ifstream in(kit_test_data() + "/avconf_records.txt");
    std::string name, hex;
    while (in >> name >> hex) {
      std::vector<u8> bytes;
      for (std::size_t i = 0; i + 1 < hex.size(); i += 2) bytes.push_back(static_cast<u8>(std::stoul(hex.substr(i, 2), nullptr, 16)));
      m[name] = bytes;
    }
    return m;
  }();
  return records;
}

// The record `name`; records a failure when the oracle's file lacks it.
inline std::vector<u8> avconf_record(const std::string& name) {
  auto it = avconf_records().find(name);
  EXPECT_NE(it, avconf_records().end()) << name << " missing from avconf_records.txt";
  return it == avconf_records().end() ? std::vector<u8>{} : it->second;
}

inline std::vector<u8> guest_bytes(u32 ea, u32 size) {
  std::vector<u8> out(size);
  kit_read_bytes(ea, out.data(), size);
  return out;
}
