// Back-traces on Linux: glibc's backtrace(), and the executable's extent from the
// program headers of the first loaded object (the program itself).
#include "host.h"

#include "guest_types.h"

#include <execinfo.h>
#include <link.h>

#include <cstdint>

namespace {

struct image_extent {
  std::uintptr_t base;
  std::size_t size;
};

int first_object_extent(dl_phdr_info* info, std::size_t, void* data) {
  std::uintptr_t lo = UINTPTR_MAX, hi = 0;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD) continue;
    std::uintptr_t start = info->dlpi_addr + ph.p_vaddr;
    if (start < lo) lo = start;
    if (start + ph.p_memsz > hi) hi = start + ph.p_memsz;
  }
  if (hi > lo) *static_cast<image_extent*>(data) = {lo, static_cast<std::size_t>(hi - lo)};
  return 1;  // the first object is the program: stop there
}

const image_extent& program_extent() {
  static const image_extent extent = [] {
    image_extent e{0, 0};
    dl_iterate_phdr(first_object_extent, &e);
    return e;
  }();
  return extent;
}

}  // namespace

int host_backtrace(void** frames, int max, int skip) {
  if (frames == nullptr || max <= 0 || skip < 0) return 0;
  void* all[HOST_BACKTRACE_MAX];
  // The caller's frame is the one holding this function's return address. It is
  // usually the second, after this function's own, but a wrapper around backtrace()
  // (a sanitizer's) adds frames of its own; without a match, assume the usual.
  void* caller = VM_RETURN_ADDRESS();
  int want = 2 + skip + max;
  if (want > HOST_BACKTRACE_MAX) want = HOST_BACKTRACE_MAX;
  int got = backtrace(all, want);
  int first = 1;
  for (int i = 0; i < got && i < 4; ++i) {
    if (all[i] == caller) {
      first = i;
      break;
    }
  }
  int n = 0;
  for (int i = first + skip; i < got && n < max; ++i) frames[n++] = all[i];
  return n;
}

std::uintptr_t host_module_base() { return program_extent().base; }

std::size_t host_module_size() { return program_extent().size; }
