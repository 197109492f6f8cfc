// The lookup and store of fp_pipeline_cache (d3d12_pso_cache.cpp). Render thread only.
#pragma once
#include "d3d12/d3d12_fp_pipeline.h"

// The entry of an equal key (a failed build's too: it yields no pipeline), or null;
// slot is the key's index slot, repaired by the scan.
fp_pipeline_entry* d3d12_pso_cache_find(const fp_pipeline_key& key, u32 slot);
// A new entry for key (pipeline 0: the build failed), evicting when the cache is full.
fp_pipeline_entry* d3d12_pso_cache_store(const fp_pipeline_key& key, u32 slot, u32 program_word, d3d12_handle pipeline);
void d3d12_pso_cache_test_reset();
