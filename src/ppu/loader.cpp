// The executable loader: file checks, the program-header walk, the segment copies and
// the records read later by ppu_run, the thread entry and the memory allocator.
#include "host/host.h"
#include "ppu/loader.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "guest_endian.h"
#include "ppu/vm.h"

std::vector<ppu_segment_range> ppu_loaded_segments;
ppu_tls_template_info ppu_tls_template = {};
u32 ppu_primary_priority = PPU_PRIORITY_DEFAULT;
ppu_loader_hooks g_ppu_loader_hooks = {};

namespace {

using ull = unsigned long long;

// True when [offset, offset + size) lies inside a file of `file_size` bytes; no sum
// is formed, so hostile offsets cannot wrap.
bool in_file(u64 offset, u64 size, u64 file_size) {
  return offset <= file_size && size <= file_size - offset;
}

// True when [vaddr, vaddr + size) lies inside the 4 GiB guest space.
bool in_guest(u64 vaddr, u64 size) { return vaddr < VM_GUEST_SPACE && size <= VM_GUEST_SPACE - vaddr; }

// Reads the whole file; false (with the open message when it cannot be opened).
bool read_file(const char* path, std::vector<u8>& out) {
  std::FILE* f = host_fopen(path, "rb");
  if (f == nullptr) {
    std::fprintf(stderr, "[ppu] cannot open %s\n", path);
    return false;
  }
  const std::int64_t length = host_file_size(path);
  const u64 size = length < 0 ? 0 : static_cast<u64>(length);
  bool ok = length >= 0;
  if (ok && size > PPU_ELF_MAX_BYTES) {
    std::fprintf(stderr, "[ppu] %s is 2 GiB or larger (0x%llX bytes), not loaded\n", path,
                 static_cast<ull>(size));
    ok = false;
  }
  if (ok) {
    try {
      out.resize(static_cast<std::size_t>(size));
    } catch (const std::bad_alloc&) {
      ok = false;
    }
  }
  if (ok && size != 0) ok = std::fread(out.data(), 1, out.size(), f) == out.size();
  std::fclose(f);
  return ok;
}

struct phdr {
  u32 type;
  u64 offset, vaddr, filesz, memsz;
};

phdr read_phdr(const u8* p) {
  return {be_load32(p), be_load64(p + 8), be_load64(p + 16), be_load64(p + 32), be_load64(p + 40)};
}

// Guest ranges this load has copied file bytes into: a later segment's zero-filled part
// must clear what an earlier one wrote there. Everything else is still the zero memory
// of the fresh guest space, so it is neither zeroed nor committed (a 4 GiB memory size
// costs nothing).
struct written_range {
  u64 start, end;
};

// Copies one PT_LOAD into guest memory; false when it is skipped.
bool load_segment(u32 index, const phdr& h, const std::vector<u8>& file, std::vector<written_range>& written) {
  const u64 file_size = file.size();
  if (!in_file(h.offset, h.filesz, file_size)) {
    std::fprintf(stderr, "[ppu] segment %u file range 0x%llX+0x%llX exceeds ELF (0x%llX), skipped\n", index,
                 static_cast<ull>(h.offset), static_cast<ull>(h.filesz), static_cast<ull>(file_size));
    return false;
  }
  const u64 span = h.filesz > h.memsz ? h.filesz : h.memsz;
  if (!in_guest(h.vaddr, span) || span >= VM_GUEST_SPACE) {
    std::fprintf(stderr, "[ppu] segment %u guest range 0x%llX+0x%llX leaves the guest space, skipped\n", index,
                 static_cast<ull>(h.vaddr), static_cast<ull>(span));
    return false;
  }
  const u32 va = static_cast<u32>(h.vaddr);
  u8* dst = vm_ptr(va);
  // A bulk copy outside the store protocol; the pages are committed first because a
  // host that commits on first touch may not have a fault handler installed yet.
  if (h.filesz != 0 && !host_vm_commit(dst, static_cast<std::size_t>(h.filesz))) {
    std::fprintf(stderr, "[ppu] segment %u guest range 0x%08X+0x%llX cannot be committed, skipped\n", index, va,
                 static_cast<ull>(h.filesz));
    return false;
  }
  if (h.memsz > h.filesz) {
    const u64 zero_start = h.vaddr + h.filesz, zero_end = h.vaddr + h.memsz;
    for (const written_range& w : written) {
      const u64 a = w.start > zero_start ? w.start : zero_start;
      const u64 b = w.end < zero_end ? w.end : zero_end;
      if (a < b) std::memset(vm_ptr(static_cast<u32>(a)), 0, static_cast<std::size_t>(b - a));
    }
  }
  if (h.filesz != 0) {
    std::memcpy(dst, file.data() + h.offset, static_cast<std::size_t>(h.filesz));
    written.push_back({h.vaddr, h.vaddr + h.filesz});
  }
  ppu_loaded_segments.push_back({h.vaddr, h.vaddr + span});
  return true;
}

void record_tls(const phdr& h) {
  u64 filesz = h.filesz;
  if (!in_guest(h.vaddr, h.memsz) || h.memsz >= VM_GUEST_SPACE) {
    std::fprintf(stderr, "[ppu] PT_TLS template vaddr=0x%llX memsz=0x%llX leaves the guest space, ignored\n",
                 static_cast<ull>(h.vaddr), static_cast<ull>(h.memsz));
    return;
  }
  if (filesz > h.memsz) {
    // The thread set-up copies filesz bytes into a block of memsz: never more.
    std::fprintf(stderr, "[ppu] PT_TLS filesz=0x%llX exceeds memsz=0x%llX, clamped\n", static_cast<ull>(filesz),
                 static_cast<ull>(h.memsz));
    filesz = h.memsz;
  }
  ppu_tls_template = {static_cast<u32>(h.vaddr), static_cast<u32>(filesz), static_cast<u32>(h.memsz)};
  std::fprintf(stderr, "[ppu] PT_TLS template vaddr=0x%08X filesz=0x%X memsz=0x%X\n", ppu_tls_template.addr,
               ppu_tls_template.filesz, ppu_tls_template.memsz);
}

void record_process_params(const phdr& h, const std::vector<u8>& file) {
  const u64 file_size = file.size();
  if (!in_file(h.offset, h.filesz, file_size) || h.filesz < PPU_PROC_PARAM_MIN) {
    std::fprintf(stderr, "[ppu] process parameters ignored: record 0x%llX+0x%llX not in the file\n",
                 static_cast<ull>(h.offset), static_cast<ull>(h.filesz));
    return;
  }
  const u8* p = file.data() + h.offset;
  const u32 size = be_load32(p);
  const u32 magic = be_load32(p + 4);
  const u32 priority = be_load32(p + 16);
  if (size < PPU_PROC_PARAM_MIN || size > h.filesz) {
    std::fprintf(stderr, "[ppu] process parameters ignored: size 0x%X\n", size);
  } else if (magic != PPU_PROC_PARAM_MAGIC) {
    std::fprintf(stderr, "[ppu] process parameters ignored: magic 0x%08X\n", magic);
  } else if (priority >= PPU_PRIORITY_LIMIT) {
    std::fprintf(stderr, "[ppu] process parameters ignored: priority %u (limit %u)\n", priority, PPU_PRIORITY_LIMIT);
  } else {
    ppu_primary_priority = priority;
    std::fprintf(stderr, "[ppu] primary thread priority %d\n", static_cast<int>(priority));
  }
}

}  // namespace

u64 ppu_segment_query(u64 start, u64 end) {
  u64 best = start;
  for (const ppu_segment_range& s : ppu_loaded_segments) {
    if (s.start < end && s.end > start && s.end > best) best = s.end;
  }
  return best;
}

u32 ppu_load_elf(const char* path) {
  ppu_primary_priority = PPU_PRIORITY_DEFAULT;
  if (path == nullptr) path = "";
  std::vector<u8> file;
  if (!read_file(path, file)) return 0;
  const u64 size = file.size();
  const u8* f = file.data();
  if (size < PPU_ELF_HEADER_BYTES || f[0] != 0x7F || f[1] != 'E' || f[2] != 'L' || f[3] != 'F' || f[4] != 2 ||
      f[5] != 2) {
    std::fprintf(stderr, "[ppu] not a 64-bit big-endian ELF\n");
    return 0;
  }
  if (vm_base == nullptr) {
    std::fprintf(stderr, "[ppu] guest space not reserved, %s not loaded\n", path);
    return 0;
  }
  const u64 entry = be_load64(f + 24);
  const u64 phoff = be_load64(f + 32);
  const u64 phentsize = be_load16(f + 54);
  const u64 phnum = be_load16(f + 56);
  if (phnum != 0 && phentsize < PPU_PHDR_BYTES) {
    // Headers closer together than one header's size overlap; 0 would read the same
    // header up to 65,535 times.
    std::fprintf(stderr, "[ppu] program header size %llu is below %llu, %s not loaded\n", static_cast<ull>(phentsize),
                 static_cast<ull>(PPU_PHDR_BYTES), path);
    return 0;
  }

  ppu_loaded_segments.clear();
  ppu_tls_template = {};
  if (g_ppu_loader_hooks.set_layout_hook) g_ppu_loader_hooks.set_layout_hook(ppu_segment_query);

  int loaded = 0;
  std::vector<written_range> written;
  for (u64 i = 0; i < phnum; ++i) {
    // The scan stops at the last header that lies wholly in the file.
    if (phoff > size || i * phentsize > size - phoff || !in_file(phoff + i * phentsize, PPU_PHDR_BYTES, size)) break;
    const phdr h = read_phdr(f + phoff + i * phentsize);
    switch (h.type) {
      case PPU_PT_LOAD:
        if (h.memsz != 0 && load_segment(static_cast<u32>(i), h, file, written)) ++loaded;
        break;
      case PPU_PT_TLS:
        record_tls(h);
        break;
      case PPU_PT_PROC_PARAM:
        record_process_params(h, file);
        break;
      default:
        break;
    }
  }
  file = {};
  const u32 entry_opd = static_cast<u32>(entry);
  std::fprintf(stderr, "[ppu] loaded %d PT_LOAD segments, entry OPD 0x%08X\n", loaded, entry_opd);
  if (g_ppu_loader_hooks.start_image_diagnostics) g_ppu_loader_hooks.start_image_diagnostics();
  return entry_opd;
}
