// The SPU function registry, the verified regions and overlay signatures, filled by the
// translated program's static initialisers and read without a lock afterwards.
#pragma once
#include "spu_entry.h"
#include "spu/spu_limits.h"

struct spu_registry_entry {
  u32 ls_addr;
  spu_fn fn;
  i32 image_id;  // 0: registered with no current image, matches any requested image
};

// One record of the shared region and signature table.
struct spu_verified_region {
  u32 ea;               // guest EA of the code (0 for a signature)
  i32 image_id;
  u8 signature[16];     // first 16 bytes of an overlay's code
  u32 is_signature;     // 1 signature record, 0 region record
  u32 size;
  u32 ls_base;
  u32 piece_count;
  spu_region_piece* pieces;  // private copy, bytes included
};

// Registry entries in registration order, and their number (read on every dispatch,
// so it is a plain word: written only during start-up registration).
extern u32 g_spu_registry_count;
inline u32 spu_registry_count() { return g_spu_registry_count; }
const spu_registry_entry* spu_registry_entry_at(u32 index);

spu_fn spu_lookup_function(u32 a, i32 image);
i32 spu_image_of_address(u32 a);
int spu_is_lifted_address(u32 a);
i32 spurs_overlay_signature_find(const u8* ls);

u32 spu_region_count();
const spu_verified_region* spu_region_at(u32 index);
bool spu_region_ea_present(u32 ea);
bool spu_signatures_present();

// Cross-image triples logged so far (tests).
u32 spu_cross_image_count();

// Empties the registry, regions, signatures and the cross-image table. Tests only.
void spu_registry_reset();
