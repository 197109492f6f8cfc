// The platform's HLSL compiler (D3DCompile and D3DCreateBlob of d3dcompiler_47) behind
// the shader cache's compiler seam, for the Windows tests: the cache is checked with
// the real compiler and BCrypt while the renderer's own device still uses its stand-in.
#include <windows.h>
#include <d3dcompiler.h>

#include "real_compiler.h"

namespace {

ID3DBlob* blob_of(rsx_blob b) { return reinterpret_cast<ID3DBlob*>(static_cast<uintptr_t>(b)); }
rsx_blob handle_of(ID3DBlob* b) { return static_cast<rsx_blob>(reinterpret_cast<uintptr_t>(b)); }

u32 compile(const char* source, u64 length, const char* name, const char* entry, const char* profile, rsx_blob* code,
            rsx_blob* errors) {
  ID3DBlob* c = nullptr;
  ID3DBlob* e = nullptr;
  const HRESULT hr = D3DCompile(source, static_cast<SIZE_T>(length), name, nullptr, nullptr, entry, profile, 0, 0, &c, &e);
  *code = handle_of(c);
  *errors = handle_of(e);
  return static_cast<u32>(hr);
}
u32 create_blob(u64 size, rsx_blob* blob) {
  ID3DBlob* b = nullptr;
  const HRESULT hr = D3DCreateBlob(static_cast<SIZE_T>(size), &b);
  *blob = handle_of(b);
  return static_cast<u32>(hr);
}
u8* blob_data(rsx_blob b) { return static_cast<u8*>(blob_of(b)->GetBufferPointer()); }
u64 blob_size(rsx_blob b) { return blob_of(b)->GetBufferSize(); }
void release(rsx_blob b) {
  if (b) blob_of(b)->Release();
}

const rsx_shader_compiler k_real = {compile, create_blob, blob_data, blob_size, release};

}  // namespace

const rsx_shader_compiler* real_shader_compiler() { return &k_real; }
