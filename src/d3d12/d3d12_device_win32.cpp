// The device of the Windows build: the device seam over the real Direct3D 12, DXGI and
// HLSL-compiler calls. A handle is the object's interface pointer; descriptor heaps are
// addressed by slot through their start handle and increment.
#define WIDL_EXPLICIT_AGGREGATE_RETURNS  // struct results through a hidden pointer, as the DLLs return them
#include <windows.h>
#include <d3d12.h>
#include <d3d12sdklayers.h>
#include <d3dcompiler.h>
#include <dxgi1_6.h>

#include <cfloat>
#include <cstdio>
#include <cstring>
#include <string>

#include "d3d12/d3d12_state.h"
#include "host/host_wide.h"

namespace {

// Turns a handle back into an interface pointer with no check of its type: the caller must pass a
// handle made for T or for an interface derived from it. Handle 0 becomes a null pointer.
template <class T>
T* as(d3d12_handle h) {
  return reinterpret_cast<T*>(h);
}
// Takes no reference of its own: the handle carries the one the creating call returned, and
// release() gives it back.
d3d12_handle handle(void* p) { return reinterpret_cast<d3d12_handle>(p); }
u32 hr_of(HRESULT hr) { return static_cast<u32>(hr); }

// Serves the operations that get no device argument, and the descriptor arithmetic. It holds no
// reference, so the device's handle must stay unreleased while those operations are in use.
ID3D12Device* g_device = nullptr;  // the device of the last create_device (render thread)

// The CPU address of one descriptor, used to write views and to bind or clear targets. The type
// must be the heap's own, because the increment differs between heap types and devices: with an
// increment of 32, index 3 lies 96 bytes past the start. The index is not checked against the
// heap's size.
D3D12_CPU_DESCRIPTOR_HANDLE slot(d3d12_handle heap, d3d12_heap_type type, u32 index) {
  D3D12_CPU_DESCRIPTOR_HANDLE h = as<ID3D12DescriptorHeap>(heap)->GetCPUDescriptorHandleForHeapStart();
  h.ptr += static_cast<SIZE_T>(index) * g_device->GetDescriptorHandleIncrementSize(static_cast<D3D12_DESCRIPTOR_HEAP_TYPE>(type));
  return h;
}

// The blob's text without its trailing line breaks; the blob is released.
void copy_error(ID3DBlob* blob, char* error, u32 size) {
  if (size == 0) return;
  // Set before the null test, so a caller with a non-empty buffer gets a terminated string even
  // when there is no text.
  error[0] = '\0';
  if (blob == nullptr) return;
  // One byte is kept for the terminator. The blob's size may count its own zero byte, which is why
  // the trimming also drops zeros: the 5 bytes "bad", line feed, zero end as n = 3.
  std::size_t n = blob->GetBufferSize() < size - 1 ? blob->GetBufferSize() : size - 1;
  std::memcpy(error, blob->GetBufferPointer(), n);
  while (n > 0 && (error[n - 1] == '\n' || error[n - 1] == '\r' || error[n - 1] == '\0')) --n;
  error[n] = '\0';
  blob->Release();
}

// Has to run before create_device, since enabling the debug layer afterwards makes the runtime
// remove an existing device. It fails where the graphics tools are not installed, and the caller
// gets that result.
u32 enable_debug_layer() {
  ID3D12Debug* dbg = nullptr;
  const HRESULT hr = D3D12GetDebugInterface(__uuidof(ID3D12Debug), reinterpret_cast<void**>(&dbg));
  if (FAILED(hr)) return hr_of(hr);
  dbg->EnableDebugLayer();
  dbg->Release();
  return D3D12_OK;
}

// IDXGIFactory4 is the lowest version that offers the WARP and LUID lookups used below, so an
// older DXGI fails here rather than later.
u32 create_factory(d3d12_handle* out) {
  IDXGIFactory4* f = nullptr;
  const HRESULT hr = CreateDXGIFactory1(__uuidof(IDXGIFactory4), reinterpret_cast<void**>(&f));
  *out = SUCCEEDED(hr) ? handle(f) : 0;
  return hr_of(hr);
}

u32 enum_adapter(d3d12_handle factory, u32 index, bool min_power, d3d12_handle* out) {
  *out = 0;
  IDXGIFactory4* f = as<IDXGIFactory4>(factory);
  IDXGIFactory6* f6 = nullptr;
  IDXGIAdapter1* a = nullptr;
  HRESULT hr;
  // IDXGIFactory6 brings the ordering by GPU preference. Without it the plain order is used and
  // min_power has no effect.
  if (SUCCEEDED(f->QueryInterface(__uuidof(IDXGIFactory6), reinterpret_cast<void**>(&f6)))) {
    hr = f6->EnumAdapterByGpuPreference(index, min_power ? DXGI_GPU_PREFERENCE_MINIMUM_POWER : DXGI_GPU_PREFERENCE_HIGH_PERFORMANCE,
                                        __uuidof(IDXGIAdapter1), reinterpret_cast<void**>(&a));
    // Drops only the reference QueryInterface added; the factory handle and the found adapter keep
    // theirs.
    f6->Release();
  } else {
    hr = f->EnumAdapters1(index, &a);
  }
  // Running past the last adapter gets its own code, so that an enumeration loop can tell its
  // normal end from a real failure.
  if (FAILED(hr)) return hr == DXGI_ERROR_NOT_FOUND ? D3D12_E_NOT_FOUND : hr_of(hr);
  *out = handle(a);
  return D3D12_OK;
}

void fill_desc(const DXGI_ADAPTER_DESC1& d, d3d12_adapter_desc* out) {
  // The description is wide text. A failed conversion and an empty name both give "?", and
  // snprintf cuts a long name to 127 bytes plus the terminator.
  std::string name;
  const bool named = host_narrow(d.Description, &name) && !name.empty();
  std::snprintf(out->name, sizeof out->name, "%s", named ? name.c_str() : "?");
  out->vendor = d.VendorId;
  out->device = d.DeviceId;
  out->software = (d.Flags & DXGI_ADAPTER_FLAG_SOFTWARE) != 0;
  out->video_memory = d.DedicatedVideoMemory;
}

// On failure *out is left as it was, so the result must be tested before the fields are read.
u32 adapter_desc(d3d12_handle adapter, d3d12_adapter_desc* out) {
  DXGI_ADAPTER_DESC1 d{};
  const HRESULT hr = as<IDXGIAdapter1>(adapter)->GetDesc1(&d);
  if (FAILED(hr)) return hr_of(hr);
  fill_desc(d, out);
  return D3D12_OK;
}

// WARP is the software rasteriser of Windows. The adapter handle is released like one from
// enum_adapter.
u32 enum_warp_adapter(d3d12_handle factory, d3d12_handle* out) {
  IDXGIAdapter1* a = nullptr;
  const HRESULT hr = as<IDXGIFactory4>(factory)->EnumWarpAdapter(__uuidof(IDXGIAdapter1), reinterpret_cast<void**>(&a));
  *out = SUCCEEDED(hr) ? handle(a) : 0;
  return hr_of(hr);
}

u32 create_device(d3d12_handle adapter, d3d12_handle* out) {
  ID3D12Device* d = nullptr;
  // Adapter handle 0 becomes a null pointer, which Direct3D takes as the default adapter. Level
  // 11_0 is the minimum asked for; the device may support more.
  const HRESULT hr = D3D12CreateDevice(as<IUnknown>(adapter), D3D_FEATURE_LEVEL_11_0, __uuidof(ID3D12Device),
                                       reinterpret_cast<void**>(&d));
  *out = SUCCEEDED(hr) ? handle(d) : 0;
  // A failed attempt keeps the earlier device, so trying several adapters in turn does not lose
  // one that worked.
  if (SUCCEEDED(hr)) g_device = d;
  return hr_of(hr);
}

// A device does not hand out its adapter, but it does tell the adapter's LUID, which the factory
// can look up. This also names the adapter when the device was made on the default one.
u32 device_adapter_desc(d3d12_handle factory, d3d12_handle device, d3d12_adapter_desc* out) {
  const LUID luid = as<ID3D12Device>(device)->GetAdapterLuid();
  IDXGIAdapter1* a = nullptr;
  const HRESULT hr = as<IDXGIFactory4>(factory)->EnumAdapterByLuid(luid, __uuidof(IDXGIAdapter1), reinterpret_cast<void**>(&a));
  if (FAILED(hr)) return hr_of(hr);
  const u32 r = adapter_desc(handle(a), out);
  // The adapter was needed only for its description, which adapter_desc has copied by now.
  a->Release();
  return r;
}

// A direct queue takes draws, clears and copies alike. The zeroed fields mean normal priority and
// the single-GPU node mask.
u32 create_queue(d3d12_handle device, d3d12_handle* out) {
  D3D12_COMMAND_QUEUE_DESC d{};
  d.Type = D3D12_COMMAND_LIST_TYPE_DIRECT;
  ID3D12CommandQueue* q = nullptr;
  const HRESULT hr = as<ID3D12Device>(device)->CreateCommandQueue(&d, __uuidof(ID3D12CommandQueue), reinterpret_cast<void**>(&q));
  *out = SUCCEEDED(hr) ? handle(q) : 0;
  return hr_of(hr);
}

bool tearing_supported(d3d12_handle factory) {
  IDXGIFactory5* f5 = nullptr;
  if (FAILED(as<IDXGIFactory4>(factory)->QueryInterface(__uuidof(IDXGIFactory5), reinterpret_cast<void**>(&f5)))) return false;
  // The query writes a 4-byte BOOL and checks the size it is given, so a C++ bool would not do
  // here.
  BOOL allow = FALSE;
  const HRESULT hr = f5->CheckFeatureSupport(DXGI_FEATURE_PRESENT_ALLOW_TEARING, &allow, sizeof allow);
  f5->Release();
  return SUCCEEDED(hr) && allow;
}

// Direct3D 12 wants the command queue where older versions took the device, because presents are
// ordered with that queue's work. The flip model also demands an unmultisampled format and at
// least two buffers.
u32 create_swap_chain(d3d12_handle factory, d3d12_handle queue, u64 window, u32 w, u32 h, bool tearing, d3d12_handle* out) {
  DXGI_SWAP_CHAIN_DESC1 d{};
  d.Width = w;
  d.Height = h;
  d.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
  d.SampleDesc.Count = 1;
  d.BufferUsage = DXGI_USAGE_RENDER_TARGET_OUTPUT;
  d.BufferCount = D3D12_BACK_BUFFERS;
  d.Scaling = DXGI_SCALING_STRETCH;
  d.SwapEffect = DXGI_SWAP_EFFECT_FLIP_DISCARD;
  d.AlphaMode = DXGI_ALPHA_MODE_UNSPECIFIED;
  // Tearing must be allowed at creation: a present with the tearing flag fails on a chain made
  // without it.
  d.Flags = tearing ? DXGI_SWAP_CHAIN_FLAG_ALLOW_TEARING : 0;
  IDXGISwapChain1* sc = nullptr;
  IDXGIFactory4* f = as<IDXGIFactory4>(factory);
  HWND hwnd = reinterpret_cast<HWND>(window);
  const HRESULT hr = f->CreateSwapChainForHwnd(as<IUnknown>(queue), hwnd, &d, nullptr, nullptr, &sc);
  *out = SUCCEEDED(hr) ? handle(sc) : 0;
  // Stops DXGI from switching to exclusive full screen by itself on Alt+Enter. The call needs a
  // window that already has its swap chain, hence the order.
  if (SUCCEEDED(hr)) f->MakeWindowAssociation(hwnd, DXGI_MWA_NO_ALT_ENTER);
  return hr_of(hr);
}

// Version 3 adds GetCurrentBackBufferIndex, and get_buffer and present below also cast to it, so
// they need this handle. QueryInterface adds a reference: the old and the new handle are each
// released once.
u32 swap_chain3(d3d12_handle sc, d3d12_handle* out) {
  IDXGISwapChain3* s3 = nullptr;
  const HRESULT hr = as<IDXGISwapChain1>(sc)->QueryInterface(__uuidof(IDXGISwapChain3), reinterpret_cast<void**>(&s3));
  *out = SUCCEEDED(hr) ? handle(s3) : 0;
  return hr_of(hr);
}

// GetBuffer adds a reference to the back buffer. Such references have to be gone before the
// chain's buffers can be resized.
u32 get_buffer(d3d12_handle sc, u32 index, d3d12_handle* out) {
  ID3D12Resource* r = nullptr;
  const HRESULT hr = as<IDXGISwapChain3>(sc)->GetBuffer(index, __uuidof(ID3D12Resource), reinterpret_cast<void**>(&r));
  *out = SUCCEEDED(hr) ? handle(r) : 0;
  return hr_of(hr);
}

u32 create_heap(d3d12_handle device, d3d12_heap_type type, u32 count, bool visible, d3d12_handle* out) {
  D3D12_DESCRIPTOR_HEAP_DESC d{};
  d.Type = static_cast<D3D12_DESCRIPTOR_HEAP_TYPE>(type);
  d.NumDescriptors = count;
  // Only view heaps (CBV/SRV/UAV) and sampler heaps may be shader visible; asking for it on a
  // render-target or depth heap makes the creation fail.
  d.Flags = visible ? D3D12_DESCRIPTOR_HEAP_FLAG_SHADER_VISIBLE : D3D12_DESCRIPTOR_HEAP_FLAG_NONE;
  ID3D12DescriptorHeap* h = nullptr;
  const HRESULT hr = as<ID3D12Device>(device)->CreateDescriptorHeap(&d, __uuidof(ID3D12DescriptorHeap), reinterpret_cast<void**>(&h));
  *out = SUCCEEDED(hr) ? handle(h) : 0;
  return hr_of(hr);
}

// The value is fixed for a device and heap type but differs between GPUs, so it has to be asked
// for and not assumed.
u32 descriptor_size(d3d12_handle device, d3d12_heap_type type) {
  return as<ID3D12Device>(device)->GetDescriptorHandleIncrementSize(static_cast<D3D12_DESCRIPTOR_HEAP_TYPE>(type));
}

void create_rtv(d3d12_handle device, d3d12_handle res, d3d12_handle heap, u32 index) {
  // A null description takes format and dimension from the resource, which therefore needs a fully
  // typed format.
  as<ID3D12Device>(device)->CreateRenderTargetView(as<ID3D12Resource>(res), nullptr, slot(heap, D3D12_DH_RTV, index));
}

void create_dsv(d3d12_handle device, d3d12_handle res, d3d12_handle heap, u32 index) {
  D3D12_DEPTH_STENCIL_VIEW_DESC d{};
  // The format is spelled out because a depth texture that shaders also read is created typeless
  // (R24G8), and a view cannot take its format from a typeless resource.
  d.Format = DXGI_FORMAT_D24_UNORM_S8_UINT;
  d.ViewDimension = D3D12_DSV_DIMENSION_TEXTURE2D;
  as<ID3D12Device>(device)->CreateDepthStencilView(as<ID3D12Resource>(res), &d, slot(heap, D3D12_DH_DSV, index));
}

// Fills slots so that a shader reading a unit without a texture gets zeros instead of an undefined
// descriptor. With no resource to look at, the view needs the full description.
void create_null_srvs(d3d12_handle device, d3d12_handle heap, u32 first, u32 count) {
  D3D12_SHADER_RESOURCE_VIEW_DESC d{};
  d.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
  d.ViewDimension = D3D12_SRV_DIMENSION_TEXTURE2D;
  d.Shader4ComponentMapping = D3D12_DEFAULT_SHADER_4_COMPONENT_MAPPING;
  d.Texture2D.MipLevels = 1;
  ID3D12Device* dev = as<ID3D12Device>(device);
  D3D12_CPU_DESCRIPTOR_HANDLE h = slot(heap, D3D12_DH_CBV_SRV_UAV, first);
  const UINT step = dev->GetDescriptorHandleIncrementSize(D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV);
  // Walks by the increment instead of calling slot() for each index. A count of 0 writes nothing.
  for (u32 i = 0; i < count; ++i, h.ptr += step) dev->CreateShaderResourceView(nullptr, &d, h);
}

void create_srv(d3d12_handle device, d3d12_handle res, d3d12_format format, d3d12_handle heap, u32 index) {
  D3D12_SHADER_RESOURCE_VIEW_DESC d{};
  // For a depth texture the view format selects what is read: R24_UNORM_X8_TYPELESS gives depth,
  // X24_TYPELESS_G8_UINT gives stencil.
  d.Format = static_cast<DXGI_FORMAT>(format);
  d.ViewDimension = D3D12_SRV_DIMENSION_TEXTURE2D;
  d.Shader4ComponentMapping = D3D12_DEFAULT_SHADER_4_COMPONENT_MAPPING;
  // One level starting at MostDetailedMip 0, so the smaller levels of a mipmapped texture stay out
  // of reach of this view.
  d.Texture2D.MipLevels = 1;
  if (format == D3D12_FMT_X24_TYPELESS_G8_UINT) d.Texture2D.PlaneSlice = 1;  // the stencil plane
  as<ID3D12Device>(device)->CreateShaderResourceView(as<ID3D12Resource>(res), &d, slot(heap, D3D12_DH_CBV_SRV_UAV, index));
}

void create_sampler(d3d12_handle device, d3d12_handle heap, u32 index, const d3d12_sampler_desc& s) {
  D3D12_SAMPLER_DESC d{};
  d.Filter = s.linear ? D3D12_FILTER_MIN_MAG_MIP_LINEAR : D3D12_FILTER_MIN_MAG_MIP_POINT;
  const D3D12_TEXTURE_ADDRESS_MODE m = s.wrap ? D3D12_TEXTURE_ADDRESS_MODE_WRAP : D3D12_TEXTURE_ADDRESS_MODE_CLAMP;
  d.AddressU = d.AddressV = d.AddressW = m;
  d.MaxAnisotropy = 1;
  // The zeroed description would leave MaxLOD at 0 and pin sampling to the largest mip level.
  d.MaxLOD = FLT_MAX;
  as<ID3D12Device>(device)->CreateSampler(&d, slot(heap, D3D12_DH_SAMPLER, index));
}

// The numbers go through unchanged and unchecked, so the caller must have translated guest values
// to Direct3D ones. The border colour counts only with the border address mode, the comparison
// only with a comparison filter.
void create_sampler_state(d3d12_handle device, d3d12_handle heap, u32 index, const d3d12_sampler_state& s) {
  D3D12_SAMPLER_DESC d{};
  d.Filter = static_cast<D3D12_FILTER>(s.filter);
  d.AddressU = static_cast<D3D12_TEXTURE_ADDRESS_MODE>(s.address_u);
  d.AddressV = static_cast<D3D12_TEXTURE_ADDRESS_MODE>(s.address_v);
  d.AddressW = static_cast<D3D12_TEXTURE_ADDRESS_MODE>(s.address_w);
  d.MipLODBias = s.mip_lod_bias;
  d.MaxAnisotropy = s.max_anisotropy;
  d.ComparisonFunc = static_cast<D3D12_COMPARISON_FUNC>(s.comparison);
  for (int i = 0; i < 4; ++i) d.BorderColor[i] = s.border[i];
  d.MinLOD = s.min_lod;
  d.MaxLOD = s.max_lod;
  as<ID3D12Device>(device)->CreateSampler(&d, slot(heap, D3D12_DH_SAMPLER, index));
}

// Builds buffers and simple textures from one description. Direct3D accepts a buffer only with
// height 1, unknown format and row-major layout, so those three follow from r.texture and the
// caller's height and format are ignored for a buffer.
u32 create_resource(d3d12_handle device, const d3d12_resource_desc& r, d3d12_handle* out) {
  D3D12_HEAP_PROPERTIES hp{};
  hp.Type = static_cast<D3D12_HEAP_TYPE>(r.heap);
  D3D12_RESOURCE_DESC d{};
  d.Dimension = r.texture ? D3D12_RESOURCE_DIMENSION_TEXTURE2D : D3D12_RESOURCE_DIMENSION_BUFFER;
  d.Width = r.width;
  d.Height = r.texture ? r.height : 1;
  d.DepthOrArraySize = 1;
  d.MipLevels = 1;
  d.Format = r.texture ? static_cast<DXGI_FORMAT>(r.format) : DXGI_FORMAT_UNKNOWN;
  d.SampleDesc.Count = 1;
  d.Layout = r.texture ? D3D12_TEXTURE_LAYOUT_UNKNOWN : D3D12_TEXTURE_LAYOUT_ROW_MAJOR;
  if (r.flags & D3D12_RES_ALLOW_RENDER_TARGET) d.Flags |= D3D12_RESOURCE_FLAG_ALLOW_RENDER_TARGET;
  if (r.flags & D3D12_RES_ALLOW_DEPTH_STENCIL) d.Flags |= D3D12_RESOURCE_FLAG_ALLOW_DEPTH_STENCIL;
  // Stencil stays 0 from the initialiser. A clear that uses exactly this depth and stencil is the
  // fast one; other values still work.
  D3D12_CLEAR_VALUE clear{};
  clear.Format = DXGI_FORMAT_D24_UNORM_S8_UINT;
  clear.DepthStencil.Depth = 1.0f;
  ID3D12Resource* res = nullptr;
  // create_committed_resource passes device 0, which means the last device created.
  ID3D12Device* dev = device != 0 ? as<ID3D12Device>(device) : g_device;
  const HRESULT hr = dev->CreateCommittedResource(&hp, D3D12_HEAP_FLAG_NONE, &d, static_cast<D3D12_RESOURCE_STATES>(r.state),
                                                  r.depth_clear ? &clear : nullptr, __uuidof(ID3D12Resource),
                                                  reinterpret_cast<void**>(&res));
  *out = SUCCEEDED(hr) ? handle(res) : 0;
  return hr_of(hr);
}

u32 create_texture(d3d12_handle device, const d3d12_texture_desc& t, d3d12_handle* out) {
  D3D12_HEAP_PROPERTIES hp{};
  hp.Type = D3D12_HEAP_TYPE_DEFAULT;
  D3D12_RESOURCE_DESC d{};
  d.Dimension = D3D12_RESOURCE_DIMENSION_TEXTURE2D;
  d.Width = t.width;
  d.Height = t.height;
  d.DepthOrArraySize = static_cast<UINT16>(t.array_size ? t.array_size : 1);
  // Direct3D reads 0 levels as a request for the full mip chain, so 0 has to be turned into 1
  // before it gets there. An array size of 0 would be refused.
  d.MipLevels = static_cast<UINT16>(t.mip_levels ? t.mip_levels : 1);
  d.Format = static_cast<DXGI_FORMAT>(t.format);
  d.SampleDesc.Count = 1;
  d.Layout = D3D12_TEXTURE_LAYOUT_UNKNOWN;
  if (t.flags & D3D12_RES_ALLOW_RENDER_TARGET) d.Flags |= D3D12_RESOURCE_FLAG_ALLOW_RENDER_TARGET;
  if (t.flags & D3D12_RES_ALLOW_DEPTH_STENCIL) d.Flags |= D3D12_RESOURCE_FLAG_ALLOW_DEPTH_STENCIL;
  D3D12_CLEAR_VALUE clear{};
  if (t.clear == D3D12_CLEAR_DEPTH_ONE) {
    clear.Format = DXGI_FORMAT_D24_UNORM_S8_UINT;
    clear.DepthStencil.Depth = 1.0f;
  } else {
    // The colour stays all zeros from the initialiser. With D3D12_CLEAR_NONE this value is filled
    // in but not passed on.
    clear.Format = static_cast<DXGI_FORMAT>(t.format);
  }
  ID3D12Resource* res = nullptr;
  ID3D12Device* dev = device != 0 ? as<ID3D12Device>(device) : g_device;
  const HRESULT hr = dev->CreateCommittedResource(&hp, D3D12_HEAP_FLAG_NONE, &d, static_cast<D3D12_RESOURCE_STATES>(t.state),
                                                  t.clear != D3D12_CLEAR_NONE ? &clear : nullptr, __uuidof(ID3D12Resource),
                                                  reinterpret_cast<void**>(&res));
  *out = SUCCEEDED(hr) ? handle(res) : 0;
  return hr_of(hr);
}

u32 create_committed_resource(d3d12_heap_kind heap, u64 bytes, d3d12_handle* out) {
  // Upload and readback heaps accept just one starting state each: generic read and copy
  // destination. A default-heap buffer starts in state 0, which is both "present" and "common".
  const d3d12_state st = heap == D3D12_HEAP_READBACK ? D3D12_ST_COPY_DEST
                         : heap == D3D12_HEAP_UPLOAD ? D3D12_ST_GENERIC_READ
                                                     : D3D12_ST_PRESENT;
  return create_resource(0, {heap, false, bytes, 1, D3D12_FMT_UNKNOWN, 0, st, false}, out);
}

// The allocator owns the memory of recorded commands, so it has to outlive the GPU's work on lists
// recorded from it. Its type must match the list's.
u32 create_allocator(d3d12_handle device, d3d12_handle* out) {
  ID3D12CommandAllocator* a = nullptr;
  const HRESULT hr = as<ID3D12Device>(device)->CreateCommandAllocator(D3D12_COMMAND_LIST_TYPE_DIRECT, __uuidof(ID3D12CommandAllocator),
                                                                      reinterpret_cast<void**>(&a));
  *out = SUCCEEDED(hr) ? handle(a) : 0;
  return hr_of(hr);
}

// A new list is already open for recording on this allocator. It must be closed once before
// reset_list may be called on it. No initial pipeline is set.
u32 create_list(d3d12_handle device, d3d12_handle alloc, d3d12_handle* out) {
  ID3D12GraphicsCommandList* l = nullptr;
  const HRESULT hr = as<ID3D12Device>(device)->CreateCommandList(0, D3D12_COMMAND_LIST_TYPE_DIRECT, as<ID3D12CommandAllocator>(alloc),
                                                                 nullptr, __uuidof(ID3D12GraphicsCommandList),
                                                                 reinterpret_cast<void**>(&l));
  *out = SUCCEEDED(hr) ? handle(l) : 0;
  return hr_of(hr);
}

u32 create_fence(u64 initial, d3d12_handle* out) {
  ID3D12Fence* f = nullptr;
  // The table entry has no device argument, so create_device must have succeeded first.
  const HRESULT hr = g_device->CreateFence(initial, D3D12_FENCE_FLAG_NONE, __uuidof(ID3D12Fence), reinterpret_cast<void**>(&f));
  *out = SUCCEEDED(hr) ? handle(f) : 0;
  return hr_of(hr);
}

u32 create_event(d3d12_handle* out) {
  // Auto-reset and initially unsignalled: a wait that succeeds also clears the event, so the next
  // wait needs a new trigger.
  HANDLE e = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  *out = handle(e);
  // The last error is read at once, before another system call can replace it.
  return e != nullptr ? D3D12_OK : hr_of(HRESULT_FROM_WIN32(GetLastError()));
}

// Translates the parameter list, serialises it, then creates the object from the bytes.
// *ser_failed separates a bad description, for which error may hold text, from a device that
// refuses a valid one.
u32 create_root_signature(d3d12_handle device, const d3d12_root_signature_desc& desc, d3d12_handle* out, bool* ser_failed,
                          char* error, u32 error_size) {
  *out = 0;
  D3D12_ROOT_PARAMETER params[32] = {};
  // Table parameters point into this array, so it must live until the serialiser has run. Range i
  // belongs to parameter i, and the entries of other kinds stay unused.
  D3D12_DESCRIPTOR_RANGE ranges[32] = {};
  for (u32 i = 0; i < desc.param_count && i < 32; ++i) {
    const d3d12_root_param& p = desc.params[i];
    D3D12_ROOT_PARAMETER& r = params[i];
    r.ShaderVisibility = static_cast<D3D12_SHADER_VISIBILITY>(p.visibility);
    switch (p.kind) {
      case D3D12_RP_CONSTANTS:
        r.ParameterType = D3D12_ROOT_PARAMETER_TYPE_32BIT_CONSTANTS;
        r.Constants.ShaderRegister = p.shader_register;
        // Counted in 32-bit values, not bytes: a 4x4 float matrix takes 16.
        r.Constants.Num32BitValues = p.count;
        break;
      case D3D12_RP_CBV:
      // A root CBV or SRV is a bare GPU address, so it has a register but no count; p.count is not
      // read here.
      case D3D12_RP_SRV:
        r.ParameterType = p.kind == D3D12_RP_CBV ? D3D12_ROOT_PARAMETER_TYPE_CBV : D3D12_ROOT_PARAMETER_TYPE_SRV;
        r.Descriptor.ShaderRegister = p.shader_register;
        break;
      case D3D12_RP_SRV_TABLE:
      case D3D12_RP_SAMPLER_TABLE:
        ranges[i].RangeType =
            p.kind == D3D12_RP_SRV_TABLE ? D3D12_DESCRIPTOR_RANGE_TYPE_SRV : D3D12_DESCRIPTOR_RANGE_TYPE_SAMPLER;
        ranges[i].NumDescriptors = p.count;
        ranges[i].BaseShaderRegister = p.shader_register;
        // Appending the first range puts it at offset 0, so both table kinds start at the slot
        // given to set_root_table.
        ranges[i].OffsetInDescriptorsFromTableStart =
            p.kind == D3D12_RP_SRV_TABLE ? D3D12_DESCRIPTOR_RANGE_OFFSET_APPEND : 0;
        r.ParameterType = D3D12_ROOT_PARAMETER_TYPE_DESCRIPTOR_TABLE;
        r.DescriptorTable.NumDescriptorRanges = 1;
        r.DescriptorTable.pDescriptorRanges = &ranges[i];
        break;
    }
  }
  // A static sampler is part of the root signature and takes no heap slot. Register and space stay
  // 0 from the initialiser, which makes it s0.
  D3D12_STATIC_SAMPLER_DESC sampler{};
  sampler.Filter = D3D12_FILTER_MIN_MAG_MIP_LINEAR;
  sampler.AddressU = sampler.AddressV = sampler.AddressW = D3D12_TEXTURE_ADDRESS_MODE_CLAMP;
  sampler.MaxLOD = FLT_MAX;
  sampler.ShaderVisibility = D3D12_SHADER_VISIBILITY_PIXEL;
  D3D12_ROOT_SIGNATURE_DESC d{};
  d.NumParameters = desc.param_count;
  d.pParameters = params;
  d.NumStaticSamplers = desc.linear_static_sampler_s0 ? 1 : 0;
  d.pStaticSamplers = desc.linear_static_sampler_s0 ? &sampler : nullptr;
  d.Flags = D3D12_ROOT_SIGNATURE_FLAG_ALLOW_INPUT_ASSEMBLER_INPUT_LAYOUT;
  // These stages are not used by such a signature, and denying them lets the driver skip passing
  // the root arguments to them.
  if (desc.deny_hull_domain_geometry)
    d.Flags |= D3D12_ROOT_SIGNATURE_FLAG_DENY_HULL_SHADER_ROOT_ACCESS | D3D12_ROOT_SIGNATURE_FLAG_DENY_DOMAIN_SHADER_ROOT_ACCESS |
               D3D12_ROOT_SIGNATURE_FLAG_DENY_GEOMETRY_SHADER_ROOT_ACCESS;
  ID3DBlob* blob = nullptr;
  ID3DBlob* err = nullptr;
  HRESULT hr = D3D12SerializeRootSignature(&d, D3D_ROOT_SIGNATURE_VERSION_1, &blob, &err);
  // Done before the failure test, so the serialiser's text reaches the caller on the failing path
  // too.
  copy_error(err, error, error_size);
  *ser_failed = FAILED(hr);
  if (FAILED(hr)) return hr_of(hr);
  ID3D12RootSignature* root = nullptr;
  hr = as<ID3D12Device>(device)->CreateRootSignature(0, blob->GetBufferPointer(), blob->GetBufferSize(),
                                                     __uuidof(ID3D12RootSignature), reinterpret_cast<void**>(&root));
  // The runtime has its own copy by now, whether or not the creation worked.
  blob->Release();
  *out = SUCCEEDED(hr) ? handle(root) : 0;
  return hr_of(hr);
}

// Source must be zero-terminated. The name only labels the compiler's messages, and with no
// include handler given, an #include in the text fails to compile.
u32 compile(const char* source, const char* name, const char* profile, d3d12_handle* out, char* error, u32 error_size) {
  ID3DBlob* code = nullptr;
  ID3DBlob* err = nullptr;
  const HRESULT hr = D3DCompile(source, std::strlen(source), name, nullptr, nullptr, "main", profile, 0, 0, &code, &err);
  // Warnings also arrive here, so error can hold text although the compile succeeded; the result
  // code decides.
  copy_error(err, error, error_size);
  *out = SUCCEEDED(hr) ? handle(code) : 0;
  // The handle is 0 on failure, so nobody else could release the code.
  if (FAILED(hr) && code != nullptr) code->Release();
  return hr_of(hr);
}

u32 create_blob(u64 bytes, d3d12_handle* out) {
  ID3DBlob* blob = nullptr;
  const HRESULT hr = D3DCreateBlob(static_cast<SIZE_T>(bytes), &blob);
  *out = SUCCEEDED(hr) ? handle(blob) : 0;
  return hr_of(hr);
}

// The pointer leads into the blob itself: writes change its contents, and it is valid until the
// blob is released.
u8* blob_data(d3d12_handle blob) {
  return blob == 0 ? nullptr : static_cast<u8*>(as<ID3DBlob>(blob)->GetBufferPointer());
}

u64 blob_size(d3d12_handle blob) { return blob == 0 ? 0 : as<ID3DBlob>(blob)->GetBufferSize(); }

u32 create_pipeline(d3d12_handle device, const d3d12_pipeline_desc& p, d3d12_handle* out) {
  // The offsets follow from the sizes: 3 floats end at 12, 4 more at 28, 2 more at 36. The vertex
  // buffer bound for these pipelines therefore needs a stride of 36.
  static const D3D12_INPUT_ELEMENT_DESC k_layout[] = {
      {"POSITION", 0, DXGI_FORMAT_R32G32B32_FLOAT, 0, 0, D3D12_INPUT_CLASSIFICATION_PER_VERTEX_DATA, 0},
      {"COLOR", 0, DXGI_FORMAT_R32G32B32A32_FLOAT, 0, 12, D3D12_INPUT_CLASSIFICATION_PER_VERTEX_DATA, 0},
      {"TEXCOORD", 0, DXGI_FORMAT_R32G32_FLOAT, 0, 28, D3D12_INPUT_CLASSIFICATION_PER_VERTEX_DATA, 0},
  };
  D3D12_GRAPHICS_PIPELINE_STATE_DESC d{};
  d.pRootSignature = as<ID3D12RootSignature>(p.root_signature);
  ID3DBlob* vs = as<ID3DBlob>(p.vs);
  ID3DBlob* ps = as<ID3DBlob>(p.ps);
  // The bytecode is borrowed from the blobs, which must stay alive until the creation call
  // returns; the pipeline does not need them afterwards.
  d.VS = {vs->GetBufferPointer(), vs->GetBufferSize()};
  d.PS = {ps->GetBufferPointer(), ps->GetBufferSize()};
  D3D12_RENDER_TARGET_BLEND_DESC& b = d.BlendState.RenderTarget[0];
  // A zeroed mask would write no colour channel at all, so it has to be set even with blending
  // off.
  b.RenderTargetWriteMask = D3D12_COLOR_WRITE_ENABLE_ALL;
  b.LogicOp = D3D12_LOGIC_OP_NOOP;
  if (p.alpha_blend) {
    b.BlendEnable = TRUE;
    b.SrcBlend = D3D12_BLEND_SRC_ALPHA;
    b.DestBlend = D3D12_BLEND_INV_SRC_ALPHA;
    b.BlendOp = D3D12_BLEND_OP_ADD;
    b.SrcBlendAlpha = D3D12_BLEND_ONE;
    b.DestBlendAlpha = D3D12_BLEND_INV_SRC_ALPHA;
    b.BlendOpAlpha = D3D12_BLEND_OP_ADD;
  } else {
    // One times source plus zero times destination: the source replaces what was there. Zero is
    // not a valid blend factor number, so the fields are filled even when blending is off.
    b.SrcBlend = b.SrcBlendAlpha = D3D12_BLEND_ONE;
    b.DestBlend = b.DestBlendAlpha = D3D12_BLEND_ZERO;
    b.BlendOp = b.BlendOpAlpha = D3D12_BLEND_OP_ADD;
  }
  // A zeroed sample mask would discard every sample and nothing would be drawn.
  d.SampleMask = UINT_MAX;
  d.RasterizerState.FillMode = D3D12_FILL_MODE_SOLID;
  d.RasterizerState.CullMode = D3D12_CULL_MODE_NONE;
  d.RasterizerState.DepthClipEnable = TRUE;
  d.DepthStencilState.DepthEnable = p.depth_test ? TRUE : FALSE;
  d.DepthStencilState.DepthWriteMask = p.depth_test ? D3D12_DEPTH_WRITE_MASK_ALL : D3D12_DEPTH_WRITE_MASK_ZERO;
  // Without the depth test the function is "always" and writes are off, so drawing leaves the
  // depth buffer as it was.
  d.DepthStencilState.DepthFunc = p.depth_test ? D3D12_COMPARISON_FUNC_LESS_EQUAL : D3D12_COMPARISON_FUNC_ALWAYS;
  d.InputLayout = {k_layout, 3};
  d.PrimitiveTopologyType = static_cast<D3D12_PRIMITIVE_TOPOLOGY_TYPE>(p.topology);
  d.NumRenderTargets = 1;
  // The formats are baked into the pipeline and must equal those of the views bound when it draws.
  d.RTVFormats[0] = DXGI_FORMAT_R8G8B8A8_UNORM;
  d.DSVFormat = DXGI_FORMAT_D24_UNORM_S8_UINT;
  d.SampleDesc.Count = 1;
  ID3D12PipelineState* pso = nullptr;
  const HRESULT hr = as<ID3D12Device>(device)->CreateGraphicsPipelineState(&d, __uuidof(ID3D12PipelineState),
                                                                           reinterpret_cast<void**>(&pso));
  *out = SUCCEEDED(hr) ? handle(pso) : 0;
  return hr_of(hr);
}

// Builds the state for guest shaders from values already in Direct3D terms: they are cast, not
// checked, so an invalid one shows up as a failed creation.
u32 create_graphics_pipeline(d3d12_handle device, const d3d12_graphics_pipeline_desc& p, d3d12_handle* out) {
  static const D3D12_INPUT_ELEMENT_DESC k_guest_layout[16] = {
#define ATTR(i) {"ATTR", i, DXGI_FORMAT_R32G32B32A32_FLOAT, 0, 16 * (i), D3D12_INPUT_CLASSIFICATION_PER_VERTEX_DATA, 0}
      ATTR(0), ATTR(1), ATTR(2),  ATTR(3),  ATTR(4),  ATTR(5),  ATTR(6),  ATTR(7),
      ATTR(8), ATTR(9), ATTR(10), ATTR(11), ATTR(12), ATTR(13), ATTR(14), ATTR(15),
#undef ATTR
  };
  D3D12_GRAPHICS_PIPELINE_STATE_DESC d{};
  d.pRootSignature = as<ID3D12RootSignature>(p.root_signature);
  ID3DBlob* vs = as<ID3DBlob>(p.vs);
  ID3DBlob* ps = as<ID3DBlob>(p.ps);
  d.VS = {vs->GetBufferPointer(), vs->GetBufferSize()};
  d.PS = {ps->GetBufferPointer(), ps->GetBufferSize()};
  D3D12_RENDER_TARGET_BLEND_DESC b{};
  b.BlendEnable = p.blend.enable ? TRUE : FALSE;
  b.SrcBlend = static_cast<D3D12_BLEND>(p.blend.src);
  b.DestBlend = static_cast<D3D12_BLEND>(p.blend.dest);
  b.BlendOp = static_cast<D3D12_BLEND_OP>(p.blend.op);
  b.SrcBlendAlpha = static_cast<D3D12_BLEND>(p.blend.src_alpha);
  b.DestBlendAlpha = static_cast<D3D12_BLEND>(p.blend.dest_alpha);
  b.BlendOpAlpha = static_cast<D3D12_BLEND_OP>(p.blend.op_alpha);
  b.LogicOp = D3D12_LOGIC_OP_NOOP;
  b.RenderTargetWriteMask = p.blend.write_mask;
  // Independent blending stays off, so the hardware reads target 0 for all targets; the copies
  // keep the description uniform.
  for (UINT i = 0; i < 4; ++i) d.BlendState.RenderTarget[i] = b;
  d.SampleMask = UINT_MAX;
  d.RasterizerState.FillMode = D3D12_FILL_MODE_SOLID;
  d.RasterizerState.CullMode = static_cast<D3D12_CULL_MODE>(p.cull_mode);
  d.RasterizerState.FrontCounterClockwise = p.front_counter_clockwise ? TRUE : FALSE;
  // DepthBiasClamp stays 0, which means the bias is not limited.
  d.RasterizerState.DepthBias = p.depth_bias;
  d.RasterizerState.SlopeScaledDepthBias = p.slope_scaled_depth_bias;
  d.RasterizerState.DepthClipEnable = p.depth_clip ? TRUE : FALSE;
  D3D12_DEPTH_STENCIL_DESC& z = d.DepthStencilState;
  z.DepthEnable = p.depth_enable ? TRUE : FALSE;
  z.DepthWriteMask = p.depth_write ? D3D12_DEPTH_WRITE_MASK_ALL : D3D12_DEPTH_WRITE_MASK_ZERO;
  z.DepthFunc = static_cast<D3D12_COMPARISON_FUNC>(p.depth_func);
  z.StencilEnable = p.stencil_enable ? TRUE : FALSE;
  z.StencilReadMask = p.stencil_read_mask;
  z.StencilWriteMask = p.stencil_write_mask;
  // The two arrays pair source and destination faces, so front and back go through the same four
  // assignments and cannot drift apart.
  const d3d12_stencil_face* faces[2] = {&p.front, &p.back};
  D3D12_DEPTH_STENCILOP_DESC* out_faces[2] = {&z.FrontFace, &z.BackFace};
  for (int i = 0; i < 2; ++i) {
    out_faces[i]->StencilFailOp = static_cast<D3D12_STENCIL_OP>(faces[i]->fail);
    out_faces[i]->StencilDepthFailOp = static_cast<D3D12_STENCIL_OP>(faces[i]->depth_fail);
    out_faces[i]->StencilPassOp = static_cast<D3D12_STENCIL_OP>(faces[i]->pass);
    out_faces[i]->StencilFunc = static_cast<D3D12_COMPARISON_FUNC>(faces[i]->func);
  }
  // Without the layout the vertex shader gets no input-assembler attributes and must fetch its
  // data itself, for example from a buffer by vertex index.
  if (p.guest_attributes) d.InputLayout = {k_guest_layout, 16};
  // The triangle type covers lists and strips alike; which of them is drawn is chosen by
  // set_topology. Points and lines cannot be drawn with this pipeline.
  d.PrimitiveTopologyType = D3D12_PRIMITIVE_TOPOLOGY_TYPE_TRIANGLE;
  d.NumRenderTargets = p.render_targets;
  // Slots past render_targets stay at the unknown format from the initialiser, as Direct3D
  // requires of unused targets.
  for (UINT i = 0; i < p.render_targets && i < 4; ++i) d.RTVFormats[i] = static_cast<DXGI_FORMAT>(p.rt_format);
  d.DSVFormat = static_cast<DXGI_FORMAT>(p.dsv_format);
  d.SampleDesc.Count = 1;
  ID3D12PipelineState* pso = nullptr;
  const HRESULT hr = as<ID3D12Device>(device)->CreateGraphicsPipelineState(&d, __uuidof(ID3D12PipelineState),
                                                                           reinterpret_cast<void**>(&pso));
  *out = SUCCEEDED(hr) ? handle(pso) : 0;
  return hr_of(hr);
}

u32 map(d3d12_handle res, void** data) {
  D3D12_RANGE none = {0, 0};
  const HRESULT hr = as<ID3D12Resource>(res)->Map(0, &none, data);
  // Gives the caller a null pointer on failure, so testing either the result or the pointer works.
  if (FAILED(hr)) *data = nullptr;
  return hr_of(hr);
}
// The null range says that the whole resource may have been written while it was mapped.
void unmap(d3d12_handle res) { as<ID3D12Resource>(res)->Unmap(0, nullptr); }
// Meaningful for buffers only: textures have no GPU virtual address and yield 0.
u64 gpu_address(d3d12_handle res) { return as<ID3D12Resource>(res)->GetGPUVirtualAddress(); }

void set_name(d3d12_handle obj, const char* name) {
  // Widened with the system code page, as debuggers show the name.
  wchar_t w[161];
  // The length -1 includes the terminator, so 160 characters fit. A longer name makes the
  // conversion return 0, and the object then stays unnamed.
  const int n = MultiByteToWideChar(CP_ACP, 0, name, -1, w, 161);
  if (n > 0) as<ID3D12Object>(obj)->SetName(w);
}

// Queued behind the work already submitted, so the fence reaches the value only once that work is
// done. Values should rise from one signal to the next, since waiters test for "at least".
u32 signal(d3d12_handle queue, d3d12_handle fence, u64 value) {
  return hr_of(as<ID3D12CommandQueue>(queue)->Signal(as<ID3D12Fence>(fence), value));
}
// After a device removal this returns the largest 64-bit value, so every wait looks finished;
// device_removed_reason tells the two cases apart.
u64 fence_completed(d3d12_handle fence) { return as<ID3D12Fence>(fence)->GetCompletedValue(); }
// Fires at once when the fence has already reached the value, so there is no gap between testing
// the fence and arming the event.
u32 set_event_on_completion(d3d12_handle fence, u64 value, d3d12_handle event) {
  return hr_of(as<ID3D12Fence>(fence)->SetEventOnCompletion(value, reinterpret_cast<HANDLE>(event)));
}
// A timeout and a failed wait both give false. A true result resets the event, as create_event
// makes it auto-reset.
bool wait_event(d3d12_handle event, u32 ms) { return WaitForSingleObject(reinterpret_cast<HANDLE>(event), ms) == WAIT_OBJECT_0; }
// Answers 0 before the first device exists, so it may be called during bring-up.
u32 device_removed_reason() { return g_device != nullptr ? hr_of(g_device->GetDeviceRemovedReason()) : 0; }

// Frees the memory of the commands recorded from it. The GPU must have finished them, so wait on
// the fence first.
u32 reset_allocator(d3d12_handle a) { return hr_of(as<ID3D12CommandAllocator>(a)->Reset()); }
// Reopens a closed list. It may still be executing, because its commands live in the allocator,
// not in the list. Bindings are lost: pipeline, root signature, heaps and targets must be set
// again.
u32 reset_list(d3d12_handle list, d3d12_handle a) {
  return hr_of(as<ID3D12GraphicsCommandList>(list)->Reset(as<ID3D12CommandAllocator>(a), nullptr));
}
// The caller tracks states: before must be the state the resource really has, and it must differ
// from after. All mips, slices and planes change together, so none may have been moved on its own.
void barrier(d3d12_handle list, d3d12_handle res, d3d12_state before, d3d12_state after) {
  D3D12_RESOURCE_BARRIER b{};
  b.Type = D3D12_RESOURCE_BARRIER_TYPE_TRANSITION;
  b.Transition.pResource = as<ID3D12Resource>(res);
  b.Transition.Subresource = D3D12_RESOURCE_BARRIER_ALL_SUBRESOURCES;
  b.Transition.StateBefore = static_cast<D3D12_RESOURCE_STATES>(before);
  b.Transition.StateAfter = static_cast<D3D12_RESOURCE_STATES>(after);
  as<ID3D12GraphicsCommandList>(list)->ResourceBarrier(1, &b);
}
// Both views are needed here; set_render_targets is the variant that can leave the depth view out.
void set_targets(d3d12_handle list, d3d12_handle rtv_heap, u32 rtv, d3d12_handle dsv_heap, u32 dsv) {
  const D3D12_CPU_DESCRIPTOR_HANDLE r = slot(rtv_heap, D3D12_DH_RTV, rtv);
  const D3D12_CPU_DESCRIPTOR_HANDLE d = slot(dsv_heap, D3D12_DH_DSV, dsv);
  // FALSE: the handles are given one by one and not as the start of a contiguous range.
  as<ID3D12GraphicsCommandList>(list)->OMSetRenderTargets(1, &r, FALSE, &d);
}
void set_render_targets(d3d12_handle list, u32 count, const d3d12_handle* heaps, const u32* slots, d3d12_handle dsv_heap,
                        u32 dsv) {
  D3D12_CPU_DESCRIPTOR_HANDLE r[8] = {};
  // Eight is the Direct3D limit on simultaneous render targets and the size of r.
  if (count > 8) count = 8;
  // Each target names its own heap and slot, so the views need not be neighbours, nor share a
  // heap.
  for (u32 i = 0; i < count; ++i) r[i] = slot(heaps[i], D3D12_DH_RTV, slots[i]);
  const D3D12_CPU_DESCRIPTOR_HANDLE d = dsv_heap != 0 ? slot(dsv_heap, D3D12_DH_DSV, dsv) : D3D12_CPU_DESCRIPTOR_HANDLE{};
  // With count 0 and no depth heap, null pointers go in and all targets are unbound.
  as<ID3D12GraphicsCommandList>(list)->OMSetRenderTargets(count, count ? r : nullptr, FALSE, dsv_heap != 0 ? &d : nullptr);
}
// Clears just the planes named in flags, so stencil can survive a depth clear. The resource must
// be in the depth-write state; no rectangles means the whole view.
void clear_depth_stencil(d3d12_handle list, d3d12_handle heap, u32 dsv, u32 flags, f32 depth, u8 stencil) {
  as<ID3D12GraphicsCommandList>(list)->ClearDepthStencilView(slot(heap, D3D12_DH_DSV, dsv), static_cast<D3D12_CLEAR_FLAGS>(flags),
                                                             depth, stencil, 0, nullptr);
}
// Needs the resource in the render-target state. The clear ignores the scissor and the bound
// targets.
void clear_rtv(d3d12_handle list, d3d12_handle heap, u32 rtv, const f32 rgba[4]) {
  as<ID3D12GraphicsCommandList>(list)->ClearRenderTargetView(slot(heap, D3D12_DH_RTV, rtv), rgba, 0, nullptr);
}
// Depth and stencil together, for callers that need no choice of planes.
void clear_dsv(d3d12_handle list, d3d12_handle heap, u32 dsv, f32 depth, u8 stencil) {
  as<ID3D12GraphicsCommandList>(list)->ClearDepthStencilView(slot(heap, D3D12_DH_DSV, dsv),
                                                             D3D12_CLEAR_FLAG_DEPTH | D3D12_CLEAR_FLAG_STENCIL, depth, stencil, 0,
                                                             nullptr);
}
void set_viewport(d3d12_handle list, u32 w, u32 h) {
  const D3D12_VIEWPORT v = {0.0f, 0.0f, static_cast<float>(w), static_cast<float>(h), 0.0f, 1.0f};
  const D3D12_RECT r = {0, 0, static_cast<LONG>(w), static_cast<LONG>(h)};
  ID3D12GraphicsCommandList* l = as<ID3D12GraphicsCommandList>(list);
  l->RSSetViewports(1, &v);
  // Direct3D 12 has no switch to turn the scissor off, and a freshly reset list has an empty one
  // that clips everything away. So the two are set as a pair.
  l->RSSetScissorRects(1, &r);
}
// Describes texels laid out in a buffer from offset 0. Direct3D wants the row pitch to be a
// multiple of 256: a row of 100 RGBA8 texels is 400 bytes and takes a pitch of 512.
D3D12_TEXTURE_COPY_LOCATION footprint_location(d3d12_handle buffer, const d3d12_footprint& fp) {
  D3D12_TEXTURE_COPY_LOCATION l{};
  l.pResource = as<ID3D12Resource>(buffer);
  l.Type = D3D12_TEXTURE_COPY_TYPE_PLACED_FOOTPRINT;
  l.PlacedFootprint.Footprint.Format = static_cast<DXGI_FORMAT>(fp.format);
  l.PlacedFootprint.Footprint.Width = fp.width;
  l.PlacedFootprint.Footprint.Height = fp.height;
  l.PlacedFootprint.Footprint.Depth = 1;
  l.PlacedFootprint.Footprint.RowPitch = fp.row_pitch;
  return l;
}
// Subresource 0 is the first mip of the first slice, and for a depth-stencil texture the depth
// plane.
D3D12_TEXTURE_COPY_LOCATION subresource0(d3d12_handle texture) {
  D3D12_TEXTURE_COPY_LOCATION l{};
  l.pResource = as<ID3D12Resource>(texture);
  l.Type = D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX;
  l.SubresourceIndex = 0;
  return l;
}
// The texture must be in the copy-destination state, while an upload buffer's generic read already
// allows copying from it. The null box copies the whole footprint.
void copy_to_texture(d3d12_handle list, d3d12_handle tex, d3d12_handle buf, const d3d12_footprint& fp) {
  const D3D12_TEXTURE_COPY_LOCATION dst = subresource0(tex), src = footprint_location(buf, fp);
  as<ID3D12GraphicsCommandList>(list)->CopyTextureRegion(&dst, 0, 0, 0, &src, nullptr);
}
// The mirror of copy_to_texture: the texture must be in the copy-source state. The data is there
// for the CPU only after the list has run and its fence was reached.
void copy_to_buffer(d3d12_handle list, d3d12_handle buf, d3d12_handle tex, const d3d12_footprint& fp) {
  const D3D12_TEXTURE_COPY_LOCATION dst = footprint_location(buf, fp), src = subresource0(tex);
  as<ID3D12GraphicsCommandList>(list)->CopyTextureRegion(&dst, 0, 0, 0, &src, nullptr);
}
void copy_to_buffer_at(d3d12_handle list, d3d12_handle buf, u64 offset, d3d12_handle tex, const d3d12_footprint& fp) {
  D3D12_TEXTURE_COPY_LOCATION dst = footprint_location(buf, fp);
  // Lets several images share one buffer. The offset must be a multiple of 512, so a first image
  // of 1,000 bytes puts the next one at 1,024.
  dst.PlacedFootprint.Offset = offset;
  const D3D12_TEXTURE_COPY_LOCATION src = subresource0(tex);
  as<ID3D12GraphicsCommandList>(list)->CopyTextureRegion(&dst, 0, 0, 0, &src, nullptr);
}
// For buffers only, and without alignment rules. Source and destination must be in their copy
// states.
void copy_buffer(d3d12_handle list, d3d12_handle dst, u64 dst_offset, d3d12_handle src, u64 src_offset, u64 bytes) {
  as<ID3D12GraphicsCommandList>(list)->CopyBufferRegion(as<ID3D12Resource>(dst), dst_offset, as<ID3D12Resource>(src),
                                                        src_offset, bytes);
}
// The viewport holds a position and a size, the scissor two corners, with right and bottom
// exclusive. So x 10 and width 20 match left 10 and right 30.
void set_viewport_scissor(d3d12_handle list, const f32 v[6], const i32 r[4]) {
  const D3D12_VIEWPORT vp = {v[0], v[1], v[2], v[3], v[4], v[5]};
  const D3D12_RECT rect = {r[0], r[1], r[2], r[3]};
  ID3D12GraphicsCommandList* l = as<ID3D12GraphicsCommandList>(list);
  l->RSSetViewports(1, &vp);
  l->RSSetScissorRects(1, &rect);
}
// Changing to another root signature drops all root arguments, so this comes before the tables,
// constants and addresses of a draw.
void set_root_signature(d3d12_handle list, d3d12_handle root) {
  as<ID3D12GraphicsCommandList>(list)->SetGraphicsRootSignature(as<ID3D12RootSignature>(root));
}
// The pipeline must have been created with the root signature that is bound when the draw is
// recorded.
void set_pipeline(d3d12_handle list, d3d12_handle pipeline) {
  as<ID3D12GraphicsCommandList>(list)->SetPipelineState(as<ID3D12PipelineState>(pipeline));
}
void set_topology(d3d12_handle list, u32 topology) {
  // Must belong to the pipeline's topology type: a triangle pipeline takes lists or strips of
  // triangles, not lines.
  as<ID3D12GraphicsCommandList>(list)->IASetPrimitiveTopology(static_cast<D3D12_PRIMITIVE_TOPOLOGY>(topology));
}
// bytes is the size of the whole view and stride the distance between vertices. Reads past the
// view return zeros, so a size that is too small gives collapsed vertices rather than an error.
void set_vertex_buffer(d3d12_handle list, u64 address, u32 bytes, u32 stride) {
  const D3D12_VERTEX_BUFFER_VIEW v = {address, bytes, stride};
  as<ID3D12GraphicsCommandList>(list)->IASetVertexBuffers(0, 1, &v);
}
void set_index_buffer(d3d12_handle list, u64 address, u32 bytes, d3d12_format format) {
  const D3D12_INDEX_BUFFER_VIEW v = {address, bytes, static_cast<DXGI_FORMAT>(format)};
  as<ID3D12GraphicsCommandList>(list)->IASetIndexBuffer(&v);
}
// One call binds both, because each SetDescriptorHeaps replaces the whole earlier set and makes
// the tables set before it invalid. With both handles 0 nothing is called and the earlier heaps
// stay bound.
void set_descriptor_heaps(d3d12_handle list, d3d12_handle srv_heap, d3d12_handle sampler_heap) {
  ID3D12DescriptorHeap* heaps[2] = {};
  UINT n = 0;
  if (srv_heap != 0) heaps[n++] = as<ID3D12DescriptorHeap>(srv_heap);
  if (sampler_heap != 0) heaps[n++] = as<ID3D12DescriptorHeap>(sampler_heap);
  if (n > 0) as<ID3D12GraphicsCommandList>(list)->SetDescriptorHeaps(n, heaps);
}
void set_root_table(d3d12_handle list, u32 param, d3d12_handle heap, d3d12_heap_type type, u32 index) {
  // Shaders use the GPU address of a descriptor, which is unrelated to the CPU address slot()
  // gives. The heap must be shader visible and already bound through set_descriptor_heaps.
  D3D12_GPU_DESCRIPTOR_HANDLE h = as<ID3D12DescriptorHeap>(heap)->GetGPUDescriptorHandleForHeapStart();
  h.ptr += static_cast<UINT64>(index) * g_device->GetDescriptorHandleIncrementSize(static_cast<D3D12_DESCRIPTOR_HEAP_TYPE>(type));
  as<ID3D12GraphicsCommandList>(list)->SetGraphicsRootDescriptorTable(param, h);
}
// Both count and first are in 32-bit values. They allow a partial update: first 4 and count 2
// change values 4 and 5 and leave the rest.
void set_root_constants(d3d12_handle list, u32 param, u32 count, const void* values, u32 first) {
  as<ID3D12GraphicsCommandList>(list)->SetGraphicsRoot32BitConstants(param, count, values, first);
}
// The address must be a multiple of 256, so constant blocks that share a buffer are spaced by
// that.
void set_root_cbv(d3d12_handle list, u32 param, u64 address) {
  as<ID3D12GraphicsCommandList>(list)->SetGraphicsRootConstantBufferView(param, address);
}
// Works for raw and structured buffers only; a texture has to go through a descriptor table. A
// bare address carries no size, so reads are not bounds-checked.
void set_root_srv(d3d12_handle list, u32 param, u64 address) {
  as<ID3D12GraphicsCommandList>(list)->SetGraphicsRootShaderResourceView(param, address);
}
void set_stencil_ref(d3d12_handle list, u32 ref) { as<ID3D12GraphicsCommandList>(list)->OMSetStencilRef(ref); }
// Has an effect only for pipelines whose blend factors refer to the constant blend factor.
void set_blend_factor(d3d12_handle list, const f32 rgba[4]) { as<ID3D12GraphicsCommandList>(list)->OMSetBlendFactor(rgba); }
void draw(d3d12_handle list, u32 vertices, u32 instances, u32 first_vertex, u32 first_instance) {
  as<ID3D12GraphicsCommandList>(list)->DrawInstanced(vertices, instances, first_vertex, first_instance);
}
// base_vertex is added to each index after it is read: index 5 with base 100 fetches vertex 105.
// It is signed, so it can also shift downwards.
void draw_indexed(d3d12_handle list, u32 indices, u32 instances, u32 first_index, i32 base_vertex, u32 first_instance) {
  as<ID3D12GraphicsCommandList>(list)->DrawIndexedInstanced(indices, instances, first_index, base_vertex, first_instance);
}
// Mistakes made while recording are reported here, as the recording calls return nothing. A list
// that failed to close must not be executed.
u32 close_list(d3d12_handle list) { return hr_of(as<ID3D12GraphicsCommandList>(list)->Close()); }
// Returns before the GPU has done the work. Resources and the allocator must stay alive until a
// later signal on this queue is reached.
void execute(d3d12_handle queue, d3d12_handle list) {
  ID3D12CommandList* lists[] = {as<ID3D12CommandList>(list)};
  as<ID3D12CommandQueue>(queue)->ExecuteCommandLists(1, lists);
}
// Tearing needs sync interval 0 together with the matching flag, and a chain created with tearing
// allowed.
u32 present(d3d12_handle sc, u32 sync, u32 flags) { return hr_of(as<IDXGISwapChain3>(sc)->Present(sync, flags)); }
// Changes with each present, so it has to be asked again afterwards and not counted by the caller.
u32 current_back_buffer(d3d12_handle sc) { return as<IDXGISwapChain3>(sc)->GetCurrentBackBufferIndex(); }

void release(d3d12_handle object) {
  // The event is a kernel handle, not a COM object, and is recognised only by comparing it with
  // g_d3d12.fence_event. That field must still hold it at this point; cleared first, the handle
  // would be treated as an interface pointer.
  if (object == g_d3d12.fence_event && object != 0) {
    CloseHandle(reinterpret_cast<HANDLE>(object));
    return;
  }
  if (object != 0) as<IUnknown>(object)->Release();
}

// The initialisers must keep the order of the struct's fields, as C++ demands, and an entry left
// out would be a null pointer. A new operation therefore needs its line at the same place in both.
const d3d12_device_ops k_device = {
    .enable_debug_layer = enable_debug_layer,
    .create_factory = create_factory,
    .enum_adapter = enum_adapter,
    .adapter_desc = adapter_desc,
    .enum_warp_adapter = enum_warp_adapter,
    .create_device = create_device,
    .device_adapter_desc = device_adapter_desc,
    .create_queue = create_queue,
    .tearing_supported = tearing_supported,
    .create_swap_chain = create_swap_chain,
    .swap_chain3 = swap_chain3,
    .get_buffer = get_buffer,
    .create_heap = create_heap,
    .descriptor_size = descriptor_size,
    .create_rtv = create_rtv,
    .create_dsv = create_dsv,
    .create_null_srvs = create_null_srvs,
    .create_srv = create_srv,
    .create_sampler = create_sampler,
    .create_sampler_state = create_sampler_state,
    .create_resource = create_resource,
    .create_texture = create_texture,
    .create_committed_resource = create_committed_resource,
    .create_allocator = create_allocator,
    .create_list = create_list,
    .create_fence = create_fence,
    .create_event = create_event,
    .create_root_signature = create_root_signature,
    .compile = compile,
    .create_blob = create_blob,
    .blob_data = blob_data,
    .blob_size = blob_size,
    .create_pipeline = create_pipeline,
    .create_graphics_pipeline = create_graphics_pipeline,
    .map = map,
    .unmap = unmap,
    .gpu_address = gpu_address,
    .set_name = set_name,
    .signal = signal,
    .fence_completed = fence_completed,
    .set_event_on_completion = set_event_on_completion,
    .wait_event = wait_event,
    .device_removed_reason = device_removed_reason,
    .reset_allocator = reset_allocator,
    .reset_list = reset_list,
    .barrier = barrier,
    .set_targets = set_targets,
    .set_render_targets = set_render_targets,
    .clear_rtv = clear_rtv,
    .clear_depth_stencil = clear_depth_stencil,
    .clear_dsv = clear_dsv,
    .set_viewport = set_viewport,
    .copy_to_texture = copy_to_texture,
    .copy_to_buffer = copy_to_buffer,
    .copy_to_buffer_at = copy_to_buffer_at,
    .copy_buffer = copy_buffer,
    .set_viewport_scissor = set_viewport_scissor,
    .set_root_signature = set_root_signature,
    .set_pipeline = set_pipeline,
    .set_topology = set_topology,
    .set_vertex_buffer = set_vertex_buffer,
    .set_index_buffer = set_index_buffer,
    .set_descriptor_heaps = set_descriptor_heaps,
    .set_root_table = set_root_table,
    .set_root_constants = set_root_constants,
    .set_root_cbv = set_root_cbv,
    .set_root_srv = set_root_srv,
    .set_stencil_ref = set_stencil_ref,
    .set_blend_factor = set_blend_factor,
    .draw = draw,
    .draw_indexed = draw_indexed,
    .close_list = close_list,
    .execute = execute,
    .present = present,
    .current_back_buffer = current_back_buffer,
    .release = release,
};

}  // namespace

// The table is constant and lives as long as the program, so the pointer can be kept and is never
// released.
const d3d12_device_ops* d3d12_platform_device() { return &k_device; }
