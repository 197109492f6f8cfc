// Guest address space on Linux: one anonymous no-reserve mapping, demand-zero, so that
// nothing needs committing; "committed" means "mapped" here.
#include "host.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace {

std::uintptr_t page_size() {
  static const std::uintptr_t size = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  return size;
}

std::uintptr_t round_up(std::uintptr_t v, std::uintptr_t to) { return (v + to - 1) & ~(to - 1); }

// True when every page of [start, start + len) is mapped. msync with MS_ASYNC writes
// nothing back and fails with ENOMEM exactly when part of the range is unmapped.
bool range_mapped(std::uintptr_t start, std::uintptr_t len) {
  return msync(reinterpret_cast<void*>(start), len, MS_ASYNC) == 0;
}

int prot_bits(host_prot prot) {
  switch (prot) {
    case HOST_PROT_NONE: return PROT_NONE;
    case HOST_PROT_READ: return PROT_READ;
    case HOST_PROT_READWRITE: return PROT_READ | PROT_WRITE;
  }
  return PROT_NONE;
}

// mprotect over the pages that [p, p + size) touches.
bool protect_pages(void* p, std::size_t size, int bits) {
  std::uintptr_t start = reinterpret_cast<std::uintptr_t>(p) & ~(page_size() - 1);
  std::uintptr_t end = round_up(reinterpret_cast<std::uintptr_t>(p) + size, page_size());
  if (size == 0) return true;
  return mprotect(reinterpret_cast<void*>(start), end - start, bits) == 0;
}

}  // namespace

void* host_vm_reserve(std::size_t size) {
  if (size == 0) return nullptr;
  std::size_t len = round_up(size, HOST_GRANULE);
  // Over-reserve by one granule, then trim both ends to leave an aligned block.
  std::size_t raw_len = len + HOST_GRANULE;
  void* raw = mmap(nullptr, raw_len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  std::uintptr_t raw_start = reinterpret_cast<std::uintptr_t>(raw);
  std::uintptr_t base = round_up(raw_start, HOST_GRANULE);
  if (base > raw_start) munmap(raw, base - raw_start);
  std::uintptr_t tail = base + len;
  std::uintptr_t raw_end = raw_start + raw_len;
  if (raw_end > tail) munmap(reinterpret_cast<void*>(tail), raw_end - tail);
  return reinterpret_cast<void*>(base);
}

void host_vm_release(void* p, std::size_t size) {
  if (p == nullptr || size == 0) return;
  munmap(p, round_up(size, HOST_GRANULE));
}

bool host_vm_commit(void* p, std::size_t size) {
  // Pages are demand-zero already; this only undoes an earlier host_vm_protect.
  std::uintptr_t start = reinterpret_cast<std::uintptr_t>(p) & ~(HOST_GRANULE - 1);
  std::uintptr_t end = round_up(reinterpret_cast<std::uintptr_t>(p) + size, HOST_GRANULE);
  if (size == 0) return true;
  return mprotect(reinterpret_cast<void*>(start), end - start, PROT_READ | PROT_WRITE) == 0;
}

bool host_vm_commit_reserved(void*) {
  // Every page of a reservation is mapped from the start: a fault there is a
  // protection fault, and the page must stay as protected.
  return false;
}

bool host_vm_protect(void* p, std::size_t size, host_prot prot) { return protect_pages(p, size, prot_bits(prot)); }

bool host_vm_is_committed(const void* p) {
  std::uintptr_t page = reinterpret_cast<std::uintptr_t>(p) & ~(page_size() - 1);
  return range_mapped(page, page_size());
}

bool host_vm_is_accessible(const void* p) {
  // Linux has no call that reports a page's protection; a pipe write copies from the
  // page and fails with EFAULT when it cannot be read, without a signal. The byte is
  // read back at once so the pipe never fills.
  static int fds[2] = {-1, -1};
  static const bool ready = pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0;
  if (!ready) return host_vm_is_committed(p);
  std::uintptr_t page = reinterpret_cast<std::uintptr_t>(p) & ~(page_size() - 1);
  if (write(fds[1], reinterpret_cast<const void*>(page), 1) != 1) return false;
  char byte;
  while (read(fds[0], &byte, 1) < 0 && errno == EINTR) {
  }
  return true;
}

std::size_t host_vm_committed_run(const void* p, std::size_t max) {
  std::uintptr_t addr = reinterpret_cast<std::uintptr_t>(p);
  if (max == 0) return 0;
  if (max > UINTPTR_MAX - addr - page_size()) max = UINTPTR_MAX - addr - page_size();
  std::uintptr_t start = addr & ~(page_size() - 1);
  std::uintptr_t lead = addr - start;
  std::uintptr_t pages = round_up(lead + max, page_size()) / page_size();
  if (range_mapped(start, pages * page_size())) return max;
  if (!range_mapped(start, page_size())) return 0;
  // A mapped range stays mapped when shortened: search for the longest one.
  std::uintptr_t lo = 1, hi = pages;  // lo pages are mapped, hi pages are not
  while (hi - lo > 1) {
    std::uintptr_t mid = lo + (hi - lo) / 2;
    if (range_mapped(start, mid * page_size())) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
  std::uintptr_t run = lo * page_size() - lead;
  return run < max ? run : max;
}
