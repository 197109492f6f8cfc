// Fuzz target of the PAMF header reader: the input is a whole movie file, placed in
// guest memory so that it ends where a no-access page begins, and read through the
// reader's handlers as a game reads it. No input may read past the file end (the page
// faults), and an accepted header must keep its stream table and every entry point it
// hands out inside the file.
#include <cstring>

#include "audio/cellPamf.h"
#include "guest_endian.h"
#include "host/host.h"
#include "ppu/vm.h"

namespace {

constexpr u32 FILE_END = 0x10010000;   // the guard page starts here
constexpr u32 GUARD = 0x10000;
constexpr u32 MAX_FILE = 0xF000;
constexpr u32 READER = 0x00200000;     // the game's reader object
constexpr u32 OUT = 0x00210000;        // outputs of the calls
constexpr u32 STREAMS_WALKED = 16;
constexpr u32 EPS_WALKED = 16;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (!vm_reserve()) return 1;
  std::memset(vm_base + FILE_END - MAX_FILE, 0, MAX_FILE);
  return host_vm_protect(vm_base + FILE_END, GUARD, HOST_PROT_NONE) ? 0 : 1;
}

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
  if (size > MAX_FILE) return 0;
  const u32 n = static_cast<u32>(size), file = FILE_END - n;
  std::memcpy(vm_base + file, data, n);
  cellPamf_reset();
  if (cellPamfReaderInitialize(READER, file, n, 0) != 0) return 0;
  const cellPamf_slot& s = cellPamf_slots[0];
  if (u64{s.stream_table} + u64{s.stream_count} * PAMF_STREAM_RECORD > n) __builtin_trap();
  const u32 streams = cellPamfReaderGetNumberOfStreams(READER);
  for (u32 i = 0; i < streams && i < STREAMS_WALKED; ++i) {
    if (cellPamfReaderSetStreamWithIndex(READER, i) != 0) __builtin_trap();
    cellPamfReaderGetStreamInfo(READER, OUT, 32);
  }
  for (u32 type = 0; type <= 6; ++type) {
    cellPamfReaderGetNumberOfSpecificStreams(READER, type);
    cellPamfReaderSetStreamWithType(READER, type, 0);
  }
  cellPamfReaderGetPresentationStartTime(READER, OUT);
  cellPamfReaderGetPresentationEndTime(READER, OUT);
  cellPamfReaderGetMuxRateBound(READER);
  cellPamfReaderGetNumberOfEp(READER, OUT);
  const u32 eps = be_load32(vm_base + OUT);
  const u32 table = be_load32(vm_base + file + 0x24);
  for (u32 i = 0; i < eps && i < EPS_WALKED; ++i) {
    if (cellPamfReaderGetEp(READER, i, OUT + 0x40) != 0) continue;
    const u64 at = u64{table} + u64{i} * PAMF_EP_RECORD;
    if (at + PAMF_EP_RECORD > n || std::memcmp(vm_base + OUT + 0x40, vm_base + file + at, PAMF_EP_RECORD) != 0) {
      __builtin_trap();
    }
  }
  return 0;
}
