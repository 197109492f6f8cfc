// Guest address space on Windows: reserved address space, committed in 64 KiB
// granules explicitly or by the fault handler on first touch.
#include "host.h"

#include <windows.h>

#include <cstdint>

namespace {

std::uintptr_t round_up(std::uintptr_t v, std::uintptr_t to) { return (v + to - 1) & ~(to - 1); }

DWORD page_protection(host_prot prot) {
  switch (prot) {
    case HOST_PROT_NONE: return PAGE_NOACCESS;
    case HOST_PROT_READ: return PAGE_READONLY;
    case HOST_PROT_READWRITE: return PAGE_READWRITE;
  }
  return PAGE_NOACCESS;
}

}  // namespace

void* host_vm_reserve(std::size_t size) {
  if (size == 0) return nullptr;
  std::size_t len = round_up(size, HOST_GRANULE);
  // Reservations start on the allocation granularity (64 KiB), so the first attempt is
  // aligned; should a host ever answer otherwise, reserve one granule more to find an
  // aligned address, release, and reserve exactly there (another thread may take it
  // between the two calls, hence the retries).
  void* p = VirtualAlloc(nullptr, len, MEM_RESERVE, PAGE_NOACCESS);
  if (p == nullptr) return nullptr;
  if ((reinterpret_cast<std::uintptr_t>(p) & (HOST_GRANULE - 1)) == 0) return p;
  VirtualFree(p, 0, MEM_RELEASE);
  for (int attempt = 0; attempt < HOST_RESERVE_TRIES; ++attempt) {
    void* probe = VirtualAlloc(nullptr, len + HOST_GRANULE, MEM_RESERVE, PAGE_NOACCESS);
    if (probe == nullptr) return nullptr;
    std::uintptr_t aligned = round_up(reinterpret_cast<std::uintptr_t>(probe), HOST_GRANULE);
    VirtualFree(probe, 0, MEM_RELEASE);
    p = VirtualAlloc(reinterpret_cast<void*>(aligned), len, MEM_RESERVE, PAGE_NOACCESS);
    if (p != nullptr) return p;
  }
  return nullptr;
}

void host_vm_release(void* p, std::size_t size) {
  (void)size;  // a reservation is released whole
  if (p != nullptr) VirtualFree(p, 0, MEM_RELEASE);
}

bool host_vm_commit(void* p, std::size_t size) {
  if (size == 0) return true;
  std::uintptr_t start = reinterpret_cast<std::uintptr_t>(p) & ~(HOST_GRANULE - 1);
  std::uintptr_t end = round_up(reinterpret_cast<std::uintptr_t>(p) + size, HOST_GRANULE);
  return VirtualAlloc(reinterpret_cast<void*>(start), end - start, MEM_COMMIT, PAGE_READWRITE) != nullptr;
}

bool host_vm_commit_reserved(void* p) {
  MEMORY_BASIC_INFORMATION info;
  if (VirtualQuery(p, &info, sizeof info) == 0 || info.State != MEM_RESERVE) return false;
  // Commit the granule's reserved runs one by one: committing over committed pages
  // would make a protected page read/write again.
  const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(p) & ~(HOST_GRANULE - 1);
  const std::uintptr_t end = start + HOST_GRANULE;
  for (std::uintptr_t at = start; at < end;) {
    if (VirtualQuery(reinterpret_cast<const void*>(at), &info, sizeof info) == 0) return false;
    std::uintptr_t run_end = reinterpret_cast<std::uintptr_t>(info.BaseAddress) + info.RegionSize;
    if (run_end > end) run_end = end;
    if (info.State == MEM_RESERVE &&
        VirtualAlloc(reinterpret_cast<void*>(at), run_end - at, MEM_COMMIT, PAGE_READWRITE) == nullptr) {
      return false;
    }
    at = run_end;
  }
  return true;
}

bool host_vm_protect(void* p, std::size_t size, host_prot prot) {
  if (size == 0) return true;
  DWORD old = 0;
  return VirtualProtect(p, size, page_protection(prot), &old) != 0;
}

bool host_vm_is_committed(const void* p) {
  MEMORY_BASIC_INFORMATION info;
  if (VirtualQuery(p, &info, sizeof info) == 0) return false;
  return info.State == MEM_COMMIT;
}

bool host_vm_is_accessible(const void* p) {
  MEMORY_BASIC_INFORMATION info;
  if (VirtualQuery(p, &info, sizeof info) == 0 || info.State != MEM_COMMIT) return false;
  return (info.Protect & (PAGE_NOACCESS | PAGE_GUARD)) == 0 && info.Protect != 0;
}

std::size_t host_vm_committed_run(const void* p, std::size_t max) {
  std::uintptr_t addr = reinterpret_cast<std::uintptr_t>(p);
  std::size_t run = 0;
  // Regions differ in protection as well as in state; a run spans every committed one.
  while (run < max) {
    MEMORY_BASIC_INFORMATION info;
    if (VirtualQuery(reinterpret_cast<const void*>(addr + run), &info, sizeof info) == 0) break;
    if (info.State != MEM_COMMIT) break;
    std::uintptr_t region_end = reinterpret_cast<std::uintptr_t>(info.BaseAddress) + info.RegionSize;
    run = region_end - addr;
  }
  return run < max ? run : max;
}
