// The IO address space: the two page tables kept inverse to each other, their guest
// copies, the mapping records, and every call that maps, unmaps or converts.
//
// Invariant: an entry ea-to-io[e] = i is present exactly when io-to-ea[i] = e. A map
// that takes an IO page (or guest page) from another mapping clears the displaced
// partner's entry, and an unmap clears only entries that still point at each other,
// so an unmap of an older, overwritten mapping never breaks a newer one.
#include <cstdio>

#include "gcm/gcm_internal.h"
#include "ppu/store_protocol.h"

namespace {

// Tracks which guest pages the IO space shows, in two forms: page tables that answer lookups in
// either direction, and a list of records that hold each mapping's byte range for overlap tests,
// unmapping and free-space sums. A map call checks its ranges, takes a free record and fills the
// tables; an unmap call finds the record by its start, queues an invalidation for the renderer and
// clears the page pairs. Table changes here go through gcm_map_page and gcm_unmap_pages, which
// also refresh the guest's copies once cellGcmGetOffsetTable has asked for them. The resolve calls
// at the end only read this state.
constexpr u32 page_of(u32 address) { return address >> GCM_PAGE_SHIFT; }
// Rounds up, so 0x100001 bytes take 2 pages and 0 bytes take none. The sum is done in 64 bits
// because a size near 4 GB would wrap in 32 and give almost no pages.
constexpr u32 pages_of(u32 size) { return static_cast<u32>((u64{size} + GCM_PAGE_SIZE - 1) >> GCM_PAGE_SHIFT); }
constexpr bool mib_aligned(u32 v) { return (v & (GCM_PAGE_SIZE - 1)) == 0; }
// Swaps the page number and keeps the offset within the page: page 0x205 with address 0x00312345
// gives 0x20512345.
u32 translate(u16 page, u32 address) { return (u32{page} << GCM_PAGE_SHIFT) | (address & (GCM_PAGE_SIZE - 1)); }

// Both ranges inside their spaces (computed in 64 bits).
bool ranges_fit(u32 ea, u32 io, u32 size) {
  return gcm_range_within(ea, size, VM_GUEST_SPACE) && gcm_range_within(io, size, GCM_IO_SPACE);
}

void map_pages(u32 ea, u32 io, u32 size) {
  const u32 n = pages_of(size);
  for (u32 k = 0; k < n; k++) gcm_map_page(page_of(ea) + k, page_of(io) + k);
}

// The used record (of all 512) whose field equals value, or -1.
int find_record(u32 gcm_io_map_record::*field, u32 value) {
  // Only a record's start matches. For a mapping at 0x20000000 of 0x200000 bytes, 0x20100000 finds
  // nothing, so the unmap calls need the same start that was mapped.
  for (u32 i = 0; i < GCM_IO_MAP_RECORDS; i++)
    if (g_gcm_io_maps[i].used != 0 && g_gcm_io_maps[i].*field == value) return static_cast<int>(i);
  return -1;
}

// Ranges that merely touch do not overlap: 0x100000 + 0x100000 ends at 0x200000, and a range
// starting there is accepted.
bool overlaps(u32 a, u32 a_size, u32 b, u32 b_size) {
  return u64{a} < u64{b} + b_size && u64{b} < u64{a} + a_size;
}

u32 unmap_record(int r) {
  gcm_io_map_record& rec = g_gcm_io_maps[r];
  if (rec.size != 0) {
    cellGcm_push_surface_inval(GCM_INVAL_IO_UNMAPPED, rec.io, rec.size);
    const u32 n = pages_of(rec.size);
    for (u32 k = 0; k < n; k++) gcm_unmap_pages(page_of(rec.ea) + k, page_of(rec.io) + k);
  }
  // Clearing used is enough to free the slot for gcm_take_record. g_gcm_io_map_count is not
  // lowered, since records above this one may still be in use.
  rec.used = 0;
  return 0;
}

}  // namespace

void cellGcm_offset_table_mirror(u32 ea_page, u32 io_page) {
  // Off until the guest has asked for the tables. The copies take the tables' present values, so
  // callers must change the tables first; a page of GCM_PAGE_ENTRIES means that side has nothing
  // to refresh.
  if (g_gcm.mirror == 0) return;
  const u32 base = gcm_base();
  if (ea_page < GCM_PAGE_ENTRIES)
    vm_store16_hle(base + GCM_EA_TO_IO_COPY_OFFSET + 2 * ea_page, gcm_page_get(g_gcm_io.ea_to_io, ea_page));
  if (io_page < GCM_PAGE_ENTRIES)
    vm_store16_hle(base + GCM_IO_TO_EA_COPY_OFFSET + 2 * io_page, gcm_page_get(g_gcm_io.io_to_ea, io_page));
}

void gcm_map_page(u32 ea_page, u32 io_page) {
  if (ea_page >= GCM_PAGE_ENTRIES || io_page >= GCM_PAGE_ENTRIES) return;
  // First the guest page's old IO partner is released. If guest page 0x200 was on IO page 5 and
  // now goes to 7, entry 5 of io_to_ea is cleared. The unmapped value is tested first, so it never
  // serves as an index.
  const u16 old_io = gcm_page_get(g_gcm_io.ea_to_io, ea_page);
  if (old_io != GCM_PAGE_UNMAPPED && old_io != io_page && gcm_page_get(g_gcm_io.io_to_ea, old_io) == ea_page) {
    gcm_page_set(g_gcm_io.io_to_ea, old_io, GCM_PAGE_UNMAPPED);
    cellGcm_offset_table_mirror(GCM_PAGE_ENTRIES, old_io);
  }
  // Then the IO page's old guest partner: if IO page 5 belonged to guest page 0x200 and now goes
  // to 0x201, entry 0x200 of ea_to_io is cleared. Without this, two guest pages would translate to
  // the same IO page.
  const u16 old_ea = gcm_page_get(g_gcm_io.io_to_ea, io_page);
  if (old_ea != GCM_PAGE_UNMAPPED && old_ea != ea_page && gcm_page_get(g_gcm_io.ea_to_io, old_ea) == io_page) {
    gcm_page_set(g_gcm_io.ea_to_io, old_ea, GCM_PAGE_UNMAPPED);
    cellGcm_offset_table_mirror(old_ea, GCM_PAGE_ENTRIES);
  }
  gcm_page_set(g_gcm_io.ea_to_io, ea_page, static_cast<u16>(io_page));
  gcm_page_set(g_gcm_io.io_to_ea, io_page, static_cast<u16>(ea_page));
  cellGcm_offset_table_mirror(ea_page, io_page);
}

void gcm_unmap_pages(u32 ea_page, u32 io_page) {
  if (ea_page >= GCM_PAGE_ENTRIES || io_page >= GCM_PAGE_ENTRIES) return;
  if (gcm_page_get(g_gcm_io.ea_to_io, ea_page) != io_page || gcm_page_get(g_gcm_io.io_to_ea, io_page) != ea_page)
    return;
  gcm_page_set(g_gcm_io.ea_to_io, ea_page, GCM_PAGE_UNMAPPED);
  gcm_page_set(g_gcm_io.io_to_ea, io_page, GCM_PAGE_UNMAPPED);
  cellGcm_offset_table_mirror(ea_page, io_page);
}

// The slot is not marked as used here; the caller does that by filling it. A caller that fails
// afterwards has nothing to give back, but one that takes two slots without filling the first gets
// the same one twice.
int gcm_take_record() {
  for (u32 i = 0; i < GCM_IO_MAP_RECORDS; i++) {
    if (g_gcm_io_maps[i].used != 0) continue;
    if (i + 1 > g_gcm_io_map_count) g_gcm_io_map_count = i + 1;
    return static_cast<int>(i);
  }
  return -1;
}

// Fills the page tables only. Without a record, the unmap calls cannot find the range, so a caller
// that wants it tracked must write one, as cellGcmMapMainMemory does. Size 0 succeeds and maps
// nothing.
u32 cellGcm_io_map_range(u32 ea, u32 io, u32 size) {
  if (!ranges_fit(ea, io, size)) return GCM_ERROR_INVALID_VALUE;
  map_pages(ea, io, size);
  return 0;
}

u32 cellGcm_find_free_io_range(u32 size) {
  const u32 n = pages_of(size);
  if (n == 0) return 0xFFFFFFFF;
  u32 run = 0;
  // First fit, starting at page 1 because cellGcmInit places its area from IO page 0.
  for (u32 p = 1; p < GCM_IO_AUTO_PAGES; p++) {
    run = gcm_page_get(g_gcm_io.io_to_ea, p) == GCM_PAGE_UNMAPPED ? run + 1 : 0;
    // p is the last page of the run. For n = 2 with page 1 taken and pages 2 and 3 free, the run
    // reaches 2 at p = 3, and the result is page 2, or 0x200000.
    if (run == n) return (p + 1 - n) << GCM_PAGE_SHIFT;
  }
  return 0xFFFFFFFF;
}

u32 cellGcm_io_to_ea(u32 io) {
  const u16 page = gcm_page_get(g_gcm_io.io_to_ea, page_of(io));
  return page == GCM_PAGE_UNMAPPED ? 0 : translate(page, io);
}

u32 cellGcmMapMainMemory(u32 ea, u32 size, u32 offset_out) {
  std::printf("[cellGcmSys] MapMainMemory(ea=0x%08X, size=0x%X)\n", ea, size);
  if (offset_out == 0) {
    std::printf("[cellGcmSys] MapMainMemory REFUSED: offset out-param is NULL\n");
    return GCM_ERROR_INVALID_VALUE;
  }
  if (size == 0 || !mib_aligned(size)) {
    std::printf("[cellGcmSys] MapMainMemory REFUSED: size 0x%X is not a non-zero multiple of 1MB\n", size);
    return GCM_ERROR_INVALID_ALIGNMENT;
  }
  if (!mib_aligned(ea)) {
    std::printf("[cellGcmSys] MapMainMemory REFUSED: ea 0x%08X is not 1MB aligned\n", ea);
    return GCM_ERROR_INVALID_ALIGNMENT;
  }
  if (!gcm_range_within(ea, size, VM_GUEST_SPACE)) {
    std::printf("[cellGcmSys] MapMainMemory REFUSED: ea 0x%08X + size 0x%X passes the guest space\n", ea, size);
    return GCM_ERROR_INVALID_VALUE;
  }
  if (g_gcm_config.initialised == 0) {
    std::printf("[cellGcmSys] MapMainMemory REFUSED: cellGcmInit has not run (no IO page table)\n");
    return GCM_ERROR_NOT_INITIALIZED;
  }
  const int r = gcm_take_record();
  if (r < 0) {
    std::printf("[cellGcmSys] WARNING: no free IO mapping slots\n");
    return GCM_ERROR_FAILURE;
  }
  // The library picks the IO offset here and hands it back through offset_out, while
  // cellGcmMapEaIoAddress takes the offset from its caller.
  const u32 io = cellGcm_find_free_io_range(size);
  if (io == 0xFFFFFFFF) {
    std::printf("[cellGcmSys] MapMainMemory REFUSED: no free run of 0x%X bytes of IO space\n", size);
    return GCM_ERROR_NOT_INITIALIZED;
  }
  std::printf("[cellGcmSys] MapMainMemory -> io 0x%08X\n", io);
  g_gcm_io_maps[r] = {ea, io, size, 1};
  cellGcm_io_map_range(ea, io, size);
  vm_store32_hle(offset_out, io);
  return 0;
}

u32 cellGcmMapEaIoAddress(u32 ea, u32 io, u32 size) {
  std::printf("[cellGcmSys] MapEaIoAddress(ea=0x%08X, io=0x%08X, size=0x%X)\n", ea, io, size);
  if (!mib_aligned(ea) || !mib_aligned(io)) {
    std::printf("[cellGcmSys] MapEaIoAddress REFUSED: ea 0x%08X / io 0x%08X not 1MB aligned\n", ea, io);
    return GCM_ERROR_INVALID_ALIGNMENT;
  }
  if (size == 0 || !mib_aligned(size)) {
    std::printf("[cellGcmSys] MapEaIoAddress REFUSED: size 0x%X is not a non-zero multiple of 1MB\n", size);
    return GCM_ERROR_INVALID_ALIGNMENT;
  }
  if (!ranges_fit(ea, io, size)) {
    std::printf("[cellGcmSys] MapEaIoAddress REFUSED: ea 0x%08X / io 0x%08X + size 0x%X passes the guest space or "
                "the IO window\n",
                ea, io, size);
    return GCM_ERROR_INVALID_VALUE;
  }
  // Refuses only an ea that equals the start of a used record. An ea inside another mapping, or an
  // IO page already in use, passes, and gcm_map_page then displaces the older pairs.
  // cellGcmMapEaIoAddressWithFlags is the stricter call.
  if (find_record(&gcm_io_map_record::ea, ea) >= 0) {
    std::printf("[cellGcmSys] MapEaIoAddress REFUSED: ea 0x%08X is already mapped\n", ea);
    return GCM_ERROR_ADDRESS_OVERWRAP;
  }
  const int r = gcm_take_record();
  if (r < 0) {
    std::printf("[cellGcmSys] MapEaIoAddress REFUSED: no free IO mapping slots\n");
    return GCM_ERROR_FAILURE;
  }
  g_gcm_io_maps[r] = {ea, io, size, 1};
  map_pages(ea, io, size);
  return 0;
}

u32 cellGcmMapEaIoAddressWithFlags(u32 ea, u32 io, u32 size, u32 flags) {
  if (flags != 2) return GCM_ERROR_INVALID_VALUE;
  if (size == 0 || !mib_aligned(ea) || !mib_aligned(io) || !mib_aligned(size)) return GCM_ERROR_INVALID_ALIGNMENT;
  if (!ranges_fit(ea, io, size)) return GCM_ERROR_INVALID_VALUE;
  // Both address spaces are tested against every used record, because a mapping can collide on the
  // IO side while its guest range is free. This must precede the plain call, which would quietly
  // take over such pages.
  for (const gcm_io_map_record& rec : g_gcm_io_maps)
    if (rec.used != 0 && (overlaps(ea, size, rec.ea, rec.size) || overlaps(io, size, rec.io, rec.size)))
      return GCM_ERROR_ADDRESS_OVERWRAP;
  return cellGcmMapEaIoAddress(ea, io, size);
}

u32 cellGcmUnmapEaIoAddress(u32 ea) {
  const int r = find_record(&gcm_io_map_record::ea, ea);
  if (r < 0) return GCM_ERROR_FAILURE;
  std::printf("[cellGcmSys] UnmapEaIoAddress(ea=0x%08X)\n", ea);
  return unmap_record(r);
}

u32 cellGcmUnmapIoAddress(u32 io) {
  const int r = find_record(&gcm_io_map_record::io, io);
  if (r < 0) return GCM_ERROR_FAILURE;
  std::printf("[cellGcmSys] UnmapIoAddress(io=0x%08X)\n", io);
  return unmap_record(r);
}

u32 cellGcmAddressToOffset(u32 ea, u32 offset_out) {
  if (offset_out == 0) return GCM_ERROR_INVALID_VALUE;
  const gcm_config& c = g_gcm_config;
  // Local memory is tried first, then the page table, then the configured IO area; an address in
  // none of them is refused or mapped on the spot.
  if (ea >= c.local_address && u64{ea} < u64{c.local_address} + c.local_size) {
    const u32 offset = ea - c.local_address;
    // Local and IO offsets share one range of numbers. Marking the 1 MB page as handed out lets
    // cellGcmResolveOffset take a later offset in it as local. The bound keeps the index below
    // 1024.
    if (offset <= 0x3FFFFFFF) g_gcm.local_handed[page_of(offset)] = 1;
    vm_store32_hle(offset_out, offset);
    return 0;
  }
  const u16 io_page = gcm_page_get(g_gcm_io.ea_to_io, page_of(ea));
  if (io_page != GCM_PAGE_UNMAPPED) {
    vm_store32_hle(offset_out, translate(io_page, ea));
    return 0;
  }
  if (ea >= c.io_address && u64{ea} < u64{c.io_address} + c.io_size) {
    vm_store32_hle(offset_out, ea - c.io_address);
    return 0;
  }
  // The resolve calls read guest page 0 as no mapping, so an offset handed out for it could not be
  // turned back into its address.
  if (ea < GCM_PAGE_SIZE) {
    std::printf("[cellGcmSys] AddressToOffset REFUSED: ea 0x%08X is not a mappable address (page 0)\n", ea);
    vm_store32_hle(offset_out, 0);
    return GCM_ERROR_INVALID_VALUE;
  }
  const u32 local_floor = c.local_address != 0 ? c.local_address : 0x40000000;
  // An address is mapped on demand only below local memory and only after Init, which clears the
  // tables and would wipe a page mapped earlier. 0x40000000 serves as the limit while no local
  // address is set.
  if (ea >= local_floor || c.initialised == 0) {
    std::printf("[cellGcmSys] WARNING: AddressToOffset failed for 0x%08X\n", ea);
    vm_store32_hle(offset_out, 0);
    return GCM_ERROR_FAILURE;
  }
  u32 page = 1;
  while (page < GCM_IO_AUTO_PAGES && gcm_page_get(g_gcm_io.io_to_ea, page) != GCM_PAGE_UNMAPPED) page++;
  if (page == GCM_IO_AUTO_PAGES) {
    std::printf("[cellGcmSys] AddressToOffset: no free IO page to auto-map ea 0x%08X\n", ea);
    vm_store32_hle(offset_out, 0);
    return GCM_ERROR_FAILURE;
  }
  // Maps the whole page around ea. With ea 0x00A12345 and IO page 3 the first free one, guest page
  // 0xA goes to IO page 3, the record holds 0x00A00000 and 0x00300000, and the caller gets offset
  // 0x00312345.
  gcm_map_page(page_of(ea), page);
  // Lack of a slot does not fail the call, since the page table already translates the address.
  // Such a page is missing from cellGcmGetMaxIoMapSize's sum, and the unmap calls cannot find it.
  const int r = gcm_take_record();
  if (r >= 0) {
    g_gcm_io_maps[r] = {ea & ~(GCM_PAGE_SIZE - 1), page << GCM_PAGE_SHIFT, GCM_PAGE_SIZE, 1};
  } else {
    std::printf("[cellGcmSys] WARNING: auto-map has no free IO mapping slot; the FIFO will not be able to walk io "
                "0x%08X\n",
                page << GCM_PAGE_SHIFT);
  }
  std::printf("[cellGcmSys] AddressToOffset: auto-mapped ea 0x%08X -> io 0x%08X\n", ea & ~(GCM_PAGE_SIZE - 1),
              page << GCM_PAGE_SHIFT);
  vm_store32_hle(offset_out, translate(static_cast<u16>(page), ea));
  return 0;
}

u32 cellGcmIoOffsetToAddress(u32 io, u32 address_out) {
  if (address_out == 0) return GCM_ERROR_INVALID_VALUE;
  const u16 page = gcm_page_get(g_gcm_io.io_to_ea, page_of(io));
  if (page == GCM_PAGE_UNMAPPED) {
    std::printf("[cellGcmSys] WARNING: IoOffsetToAddress failed for 0x%08X\n", io);
    vm_store32_hle(address_out, 0);
    return GCM_ERROR_FAILURE;
  }
  vm_store32_hle(address_out, translate(page, io));
  return 0;
}

u32 cellGcmGetOffsetTable(u32 table_out) {
  if (table_out == 0) return GCM_ERROR_INVALID_VALUE;
  const u32 base = gcm_base();
  // From here on each page change refreshes the guest copies. The full copy below is still needed,
  // because changes made while the flag was 0 were not passed on.
  g_gcm.mirror = 1;
  for (u32 p = 0; p < GCM_PAGE_ENTRIES; p++) {
    vm_store16_hle(base + GCM_EA_TO_IO_COPY_OFFSET + 2 * p, gcm_page_get(g_gcm_io.ea_to_io, p));
    vm_store16_hle(base + GCM_IO_TO_EA_COPY_OFFSET + 2 * p, gcm_page_get(g_gcm_io.io_to_ea, p));
  }
  // table_out must have room for two words: the guest address of the ea-to-io copy, then that of
  // the io-to-ea copy.
  vm_store32_hle(table_out, base + GCM_EA_TO_IO_COPY_OFFSET);
  vm_store32_hle(table_out + 4, base + GCM_IO_TO_EA_COPY_OFFSET);
  return 0;
}

u32 cellGcmGetMaxIoMapSize() {
  // Summed in 64 bits over the records, not the page tables. Records may overlap in IO space, so
  // the sum can pass the window's size; the result is then 0 instead of a wrapped difference.
  u64 used = 0;
  for (const gcm_io_map_record& rec : g_gcm_io_maps)
    if (rec.used != 0) used += rec.size;
  return used >= GCM_IO_SPACE ? 0 : static_cast<u32>(GCM_IO_SPACE - used);
}

u32 cellGcmReserveIoMapSize(u32 size) {
  // Signed, because mappings made after a reservation can leave less room than is reserved. With 1
  // MB free and 2 MB reserved the difference is -1 MB and every request fails; unsigned, it would
  // wrap and accept nearly anything.
  if (i64{size} > i64{cellGcmGetMaxIoMapSize()} - i64{g_gcm.reserved_io}) return GCM_ERROR_FAILURE;
  g_gcm.reserved_io += size;
  return 0;
}

u32 cellGcmUnreserveIoMapSize(u32 size) {
  // Giving back more than is reserved would wrap the unsigned counter.
  if (size > g_gcm.reserved_io) return GCM_ERROR_FAILURE;
  g_gcm.reserved_io -= size;
  return 0;
}

u32 cellGcmResolveOffset(u32 offset) {
  // A bare offset does not say which memory it means. An offset in a page that
  // cellGcmAddressToOffset handed out as local stays local; otherwise a mapped IO page wins, and
  // the rest count as local. If IO page 3 maps guest page 0xA, 0x00312345 resolves to 0x00A12345,
  // unless local page 3 was handed out.
  const bool local_handed = offset <= 0x3FFFFFFF && g_gcm.local_handed[page_of(offset)] != 0;
  const u16 page = gcm_page_get(g_gcm_io.io_to_ea, page_of(offset));
  if (!local_handed && page != 0 && page != GCM_PAGE_UNMAPPED) return translate(page, offset);
  return g_gcm_config.local_address + offset;
}

u32 cellGcmResolveIO(u32 io) {
  const u16 page = gcm_page_get(g_gcm_io.io_to_ea, page_of(io));
  // Guest page 0 counts as unmapped here, so 0 can only mean no mapping. cellGcm_io_to_ea makes no
  // such exception.
  return page != 0 && page != GCM_PAGE_UNMAPPED ? translate(page, io) : 0;
}

u32 cellGcmResolveLocated(u32 is_local, u32 offset) {
  // The caller names the memory, so the handed-out marks are not consulted. An IO offset without a
  // mapping falls through to a local address, where cellGcmResolveIO would answer 0.
  if (is_local == 0) {
    const u16 page = gcm_page_get(g_gcm_io.io_to_ea, page_of(offset));
    if (page != 0 && page != GCM_PAGE_UNMAPPED) return translate(page, offset);
  }
  return g_gcm_config.local_address + offset;
}

// ---- Kernel-side hooks -----------------------------------------------------------------------

u32 cellGcm_syscall_bringup(u32 local_size) {
  // Init runs without an IO area, so nothing is mapped yet. It must come before the size is
  // stored, because it resets local_size to the default.
  if (g_gcm_config.initialised == 0) cellGcmInit(GCM_MIN_COMMAND_SIZE, 0, 0);
  if (local_size != 0) g_gcm_config.local_size = local_size;
  g_gcm.syscall_bringup = 1;
  return g_gcm_config.local_address;
}

u32 cellGcm_syscall_iomap(u32 ea, u32 io, u32 size) {
  if (!ranges_fit(ea, io, size)) {
    std::printf("[cellGcmSys] syscall iomap REFUSED: ea 0x%08X / io 0x%08X + size 0x%X passes the guest space or "
                "the IO window\n",
                ea, io, size);
    return GCM_ERROR_INVALID_VALUE;
  }
  map_pages(ea, io, size);
  // The record is optional: with all slots taken the pages stay mapped and the call still
  // succeeds.
  const int r = gcm_take_record();
  if (r >= 0) g_gcm_io_maps[r] = {ea, io, size, 1};
  // After a bring-up without an IO area, the first region of non-zero size becomes the configured
  // one, which cellGcmGetConfiguration then reports. Later regions leave it alone.
  if (g_gcm_config.io_size == 0) {
    g_gcm_config.io_address = ea;
    g_gcm_config.io_size = size;
  }
  return 0;
}

u32 cellGcm_syscall_iounmap(u32 io, u32 size) {
  if (!gcm_range_within(io, size, GCM_IO_SPACE)) {
    std::printf("[cellGcmSys] syscall iounmap REFUSED: io 0x%08X + size 0x%X passes the IO window\n", io, size);
    return GCM_ERROR_INVALID_VALUE;
  }
  if (size != 0) cellGcm_push_surface_inval(GCM_INVAL_IO_UNMAPPED, io, size);
  // Only the first page is looked up; the rest are assumed to follow it in guest memory.
  // gcm_unmap_pages skips each pair that does not match, so a page mapped elsewhere keeps its
  // entry.
  const u16 g = gcm_page_get(g_gcm_io.io_to_ea, page_of(io));
  if (g == GCM_PAGE_UNMAPPED || (g & 0xFFF) == 0) return 0;
  const u32 n = pages_of(size);
  for (u32 k = 0; k < n; k++) gcm_unmap_pages(g + k, page_of(io) + k);
  return 0;
}

void cellGcm_syscall_set_fifo(u32 put, u32 get) {
  const u32 base = gcm_base();
  vm_store32_hle(base + GCM_PUT_OFFSET, put);
  vm_store32_hle(base + GCM_GET_OFFSET, get);
  // The walker holds its own GET on the host side, so it is moved together with the guest's word.
  // The stored call return is zeroed, as it belonged to the previous position.
  g_gcm_walker.get.store(get, std::memory_order_release);
  g_gcm_walker.call_return.store(0, std::memory_order_release);
}
