// Indexed draws (slot 16 of the operations table) and their merge test.
#pragma once
#include "guest_types.h"

struct rsx_state;

// Records one indexed draw (RSX primitive, first index position, index count).
void draw_indexed(void* context, u32 primitive, u32 first, u32 count);
// 1 when a triangle list at first with mask may continue the open vertex batch and the
// last record, else 0: the continue argument of upload_tris_vp_ix.
u32 d3d12_can_merge_draw(u32 first, u32 mask);
// GPU vertex fetch of an indexed draw: the indices written (with the descriptor slot and
// the first index), 0 to fall back to the CPU path. Answers 0 until GPU fetch exists.
extern u32 (*g_d3d12_gpu_fetch_indexed)(const rsx_state* state, u32 primitive, u32 first, u32 count, u32 mask,
                                        u32* descriptor, u32* index_offset);
void d3d12_draw_indexed_test_reset();
