// Guest memory for tests: big-endian host stores and loads at guest addresses.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include "host/host.h"
#include "guest_endian.h"
#include "guest_kit.h"
#include "ppu/vm.h"

u8* kit_guest_space() {
  // As start-up does: the fault handler first (on Windows it commits the granules that
  // guest code and the runtime's slow paths touch), then the reservation.
  static const bool reserved = [] {
    host_fault_handler_install(vm_fault_handler);
    return vm_reserve();
  }();
  if (!reserved) {
    std::fprintf(stderr, "[kit] the guest space (0x%llX bytes) cannot be reserved\n",
                 static_cast<unsigned long long>(VM_RESERVE_SIZE));
    std::abort();
  }
  return vm_base;
}

namespace {

// Host pointer for [ea, ea + size), committed; null (with a test failure) for a range
// that leaves the 4 GiB guest space.
u8* kit_span(u32 ea, u64 size) {
  if (ea + size > KIT_GUEST_SPACE) {
    ADD_FAILURE() << "[kit] guest range 0x" << std::hex << ea << "+0x" << size << " leaves the guest space";
    return nullptr;
  }
  kit_guest_space();
  u8* p = vm_ptr(ea);
  if (size && !host_vm_commit(p, size)) {
    ADD_FAILURE() << "[kit] cannot commit guest range 0x" << std::hex << ea << "+0x" << size;
    return nullptr;
  }
  return p;
}

}  // namespace

void kit_write8(u32 ea, u8 v) { if (u8* p = kit_span(ea, 1)) be_store8(p, v); }
void kit_write16(u32 ea, u16 v) { if (u8* p = kit_span(ea, 2)) be_store16(p, v); }
void kit_write32(u32 ea, u32 v) { if (u8* p = kit_span(ea, 4)) be_store32(p, v); }
void kit_write64(u32 ea, u64 v) { if (u8* p = kit_span(ea, 8)) be_store64(p, v); }

void kit_write_bytes(u32 ea, const void* src, u32 size) {
  if (u8* p = kit_span(ea, size)) std::memcpy(p, src, size);
}

void kit_write_string(u32 ea, const char* text) {
  kit_write_bytes(ea, text, static_cast<u32>(std::strlen(text) + 1));
}

u8 kit_read8(u32 ea) { u8* p = kit_span(ea, 1); return p ? be_load8(p) : 0; }
u16 kit_read16(u32 ea) { u8* p = kit_span(ea, 2); return p ? be_load16(p) : 0; }
u32 kit_read32(u32 ea) { u8* p = kit_span(ea, 4); return p ? be_load32(p) : 0; }
u64 kit_read64(u32 ea) { u8* p = kit_span(ea, 8); return p ? be_load64(p) : 0; }

void kit_read_bytes(u32 ea, void* dst, u32 size) {
  if (u8* p = kit_span(ea, size)) std::memcpy(dst, p, size);
  else std::memset(dst, 0, size);
}

std::string kit_read_string(u32 ea, u32 max_len) {
  std::string text;
  for (u32 i = 0; i < max_len && ea + u64(i) < KIT_GUEST_SPACE; ++i) {
    char ch = static_cast<char>(kit_read8(ea + i));
    if (!ch) break;
    text.push_back(ch);
  }
  return text;
}
