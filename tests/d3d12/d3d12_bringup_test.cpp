// Renderer bring-up on the stand-in device: sizes, adapter choice, the fatal and the
// non-fatal failures, and the VP-path buffers as the recorded calls show them.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "d3d12/d3d12.h"
#include "d3d12/d3d12_standin_device.h"
#include "d3d12/d3d12_state.h"
#include "host/host.h"

namespace {

// The switches the cases set or depend on. They are unset before and after each case, so a new
// switch used here has to be added or it would leak into the next case.
constexpr const char* k_env[] = {"HALYARD_RES_SCALE", "HALYARD_RENDER_WIDTH", "RSX_D3D12_WARP", "VP_NO_GPU_FETCH",
                                 "VP_NO_VRAM_STAGE",  "VP_NO_STATIC_CACHE",   "D3D12_VSYNC",    "TOLVANE_DUMP",
                                 "RENDERDOC_DLL"};

// What one bring-up leaves behind: its return value, both output streams and the device calls in
// order.
struct run_result {
  i32 result;
  std::string out, err;
  std::vector<std::string> calls;
};

bool g_window_open = false;
u32 g_window_destroyed = 0;
bool headless_open(u32, u32, const char*, u64* window) {
  *window = 7;
  // Sets the flag and returns true in one expression.
  return g_window_open = true;
}
void headless_destroy() {
  if (g_window_open) ++g_window_destroyed;
  g_window_open = false;
}
void headless_title(const char*) {}

// Bring-up runs inside the cases instead of in SetUp, because each case first chooses its
// environment and the failures to inject.
struct D3d12BringUp : ::testing::Test {
  void SetUp() override {
    clear_env();
    saved_window_ = g_d3d12_window;
    g_d3d12_window = {headless_open, headless_destroy, headless_title};
    g_window_destroyed = 0;
  }
  d3d12_window_ops saved_window_{};
  void TearDown() override {
    // Also undoes a window function that a case replaced for itself.
    g_d3d12_window = saved_window_;
    clear_env();
    d3d12_state_reset();
  }
  // The switches are reset after the variables are gone, so no value from an earlier row stays in
  // effect.
  static void clear_env() {
    for (const char* e : k_env) host_env_unset(e);
    d3d12_switches_test_reset();
  }
  // Installs the device and resets the switches before bring-up, so variables set just before the
  // call are the ones it reads. It leaves the environment alone, so a case with several rows has
  // to call clear_env between them. Both streams are collected before returning, which keeps one
  // row's messages out of the next.
  static run_result run(const d3d12_standin_control& control) {
    d3d12_standin_install(control);
    d3d12_switches_test_reset();
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    run_result r;
    r.result = rsx_backend_init(1280, 720, "t");
    r.out = ::testing::internal::GetCapturedStdout();
    r.err = ::testing::internal::GetCapturedStderr();
    r.calls = d3d12_standin_calls();
    return r;
  }
  static bool has_call(const run_result& r, const std::string& prefix) {
    // rfind with position 0 compares only at the start of the call, so the prefix cannot match
    // somewhere in its arguments.
    return std::any_of(r.calls.begin(), r.calls.end(), [&](const std::string& c) { return c.rfind(prefix, 0) == 0; });
  }
};

TEST_F(D3d12BringUp, SizesFollowTheScaleSwitches) {
  struct row {
    const char *res_scale, *render_width;
    const char* ready;
    const char* depth;
    const char* chain;
  };
  // The scale applies to the picture and to the depth buffer: 1.5 turns 1280x720 into 1920x1080
  // and 2048 into 3072. A width of 1920 gives the same, as 1920/1280 is 3/2. In the fourth row the
  // refused scale of 5 gives 1/1 and the width is not used instead, so HALYARD_RES_SCALE decides
  // whenever it is set.
  const row rows[] = {
      {nullptr, nullptr, "Backend ready: 1280x720 (guest 1280x720, scale 1/1)", "(2048x2048 D24S8)", "(1280x720,"},
      {"1.5", nullptr, "Backend ready: 1920x1080 (guest 1280x720, scale 3/2)", "(3072x3072 D24S8)", "(1920x1080,"},
      {nullptr, "1920", "Backend ready: 1920x1080 (guest 1280x720, scale 3/2)", "(3072x3072 D24S8)", "(1920x1080,"},
      {"5", "1920", "Backend ready: 1280x720 (guest 1280x720, scale 1/1)", "(2048x2048 D24S8)", "(1280x720,"},
      {"4", nullptr, "Backend ready: 5120x2880 (guest 1280x720, scale 4/1)", "(8192x8192 D24S8)", "(5120x2880,"},
  };
  for (const row& w : rows) {
    SCOPED_TRACE(std::string(w.res_scale ? w.res_scale : "-") + " " + (w.render_width ? w.render_width : "-"));
    // Rows set different variables, so each has to start with none.
    clear_env();
    if (w.res_scale) host_env_set("HALYARD_RES_SCALE", w.res_scale);
    if (w.render_width) host_env_set("HALYARD_RENDER_WIDTH", w.render_width);
    const run_result r = run({});
    EXPECT_EQ(r.result, 0);
    EXPECT_NE(r.out.find(w.ready), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(std::string("[D3D12] Depth buffer created ") + w.depth), std::string::npos);
    EXPECT_TRUE(has_call(r, std::string("CreateSwapChainForHwnd") + w.chain));
    EXPECT_NE(r.out.find("[D3D12] Initialization complete"), std::string::npos);
    EXPECT_NE(r.out.find("pipeline=ready)"), std::string::npos);
  }
}

TEST_F(D3d12BringUp, AdapterChoiceAndItsFailures) {
  d3d12_standin_control no_device;
  // The text ends at the bracket, so it fits device creation on whichever adapter is tried.
  no_device.failures = {{"D3D12CreateDevice(", D3D12_E_FAIL}};
  d3d12_standin_control no_warp;
  // Here the search for the WARP adapter itself fails, before any device creation.
  no_warp.warp_result = D3D12_E_NOTIMPL;
  d3d12_standin_control software_first;
  // The first adapter is marked as software. The second is not, but has vendor 0x1414 and device
  // 0x8C, the same numbers the WARP row below prints for the Basic Render Driver. Only the third
  // may be picked.
  software_first.adapters = {{"Soft", 0x1234, 1, true, 0}, {"Basic", 0x1414, 0x8C, false, 0}, {"Real", 0x10DE, 7, false, 0}};
  struct row {
    const char* warp;
    const d3d12_standin_control* control;
    i32 result;
    std::vector<const char*> lines;
  };
  // With 0 the adapters and then the default adapter are tried and WARP is left out; unset, WARP
  // is the last resort; with 1 it is the only choice. Any other word is reported and then treated
  // as unset.
  const row rows[] = {
      {"0", &no_device, -1,
       {"[D3D12] D3D12CreateDevice on adapter 0 failed (0x80004005) (d3d12 backend)\n",
        "[D3D12] D3D12CreateDevice on the default adapter failed (0x80004005) (d3d12 backend)\n",
        "[D3D12] ERROR: no D3D12 device on any adapter (d3d12 backend); RSX_D3D12_WARP=0 rules out WARP\n",
        "[D3D12] ERROR: D3D12 initialization failed\n"}},
      {nullptr, &no_device, -1,
       {"[D3D12] D3D12CreateDevice on WARP failed (0x80004005) (d3d12 backend)\n",
        "[D3D12] ERROR: no D3D12 device on any adapter (d3d12 backend)\n"}},
      {"1", &no_warp, -1,
       {"[D3D12] EnumWarpAdapter failed (0x80004001) (d3d12 backend)\n",
        "[D3D12] ERROR: no D3D12 device on any adapter (d3d12 backend)\n"}},
      {"1", nullptr, 0, {"[D3D12] device (d3d12 backend, WARP, RSX_D3D12_WARP=1): \"Microsoft Basic Render Driver\" "
                         "vendor=0x1414 device=0x008C software=1 VRAM 0 MB\n"}},
      {"yes", nullptr, 0,
       {"[D3D12] RSX_D3D12_WARP=yes not understood (1 = WARP only, 0 = never): ignored\n",
        "(d3d12 backend, adapter by GPU preference)"}},
      {nullptr, &software_first, 0,
       {"[D3D12] device (d3d12 backend, adapter by GPU preference): \"Real\" vendor=0x10DE device=0x0007 software=0"}},
  };
  for (const row& w : rows) {
    SCOPED_TRACE(w.warp ? w.warp : "unset");
    clear_env();
    if (w.warp) host_env_set("RSX_D3D12_WARP", w.warp);
    const run_result r = run(w.control ? *w.control : d3d12_standin_control{});
    EXPECT_EQ(r.result, w.result);
    for (const char* l : w.lines) EXPECT_NE(r.out.find(l), std::string::npos) << l << "\n" << r.out;
    // The ready flag has to agree with the return value in every row, failed ones included.
    EXPECT_EQ(g_d3d12.backend_ready, w.result == 0);
  }
  // The software adapters were never tried.
  const run_result r = run(software_first);
  EXPECT_FALSE(has_call(r, "D3D12CreateDevice(adapter=1000"));
  EXPECT_FALSE(has_call(r, "D3D12CreateDevice(adapter=1001"));
  EXPECT_TRUE(has_call(r, "D3D12CreateDevice(adapter=1002"));
}

TEST_F(D3d12BringUp, FatalStepsEndBringUpAndOthersSwitchOffTheirPart) {
  struct row {
    const char* failing_call;
    i32 result;
    const char* line;
  };
  // Rows with -1 stop bring-up; rows with 0 lose one part and go on. Heap types follow D3D12: 0
  // for shader resources, 1 for samplers, 2 for render targets, 3 for depth. Size, format or count
  // are added where the call name alone would fit more than one object, as for the depth buffer
  // and the offscreen heap.
  const row rows[] = {
      {"CreateDXGIFactory1", -1, "[D3D12] ERROR: CreateDXGIFactory1 failed (0x80004005)\n"},
      {"CreateCommandQueue", -1, "[D3D12] ERROR: CreateCommandQueue failed\n"},
      {"CreateSwapChainForHwnd", -1, "[D3D12] ERROR: CreateSwapChainForHwnd failed (0x80004005)\n"},
      {"QueryInterface(IDXGISwapChain3)", -1, "[D3D12] ERROR: QueryInterface for SwapChain3 failed\n"},
      {"CreateDescriptorHeap(type=3", -1, "[D3D12] DSV heap creation failed\n"},
      {"CreateCommittedResource(heap=1, texture 2048x2048, format=45", -1,
       "[D3D12] Depth buffer creation failed (0x80004005)\n"},
      {"CreateFence", -1, "[D3D12] ERROR: D3D12 initialization failed\n"},
      {"D3D12SerializeRootSignature(basic", -1, "[D3D12] Root signature serialization failed: ?\n"},
      {"CreateRootSignature(basic", -1, "[D3D12] Root signature creation failed\n"},
      {"D3DCompile(vs_basic", 0, "[D3D12] VS compile failed: unknown\n"},
      {"D3DCompile(ps_tex", 0, "[D3D12] PS(tex) compile failed: ?\n"},
      {"CreateGraphicsPipelineState(point", 0, "[D3D12] PSO POINT creation failed (0x80004005)\n"},
      {"CreateDescriptorHeap(type=1", 0, "[D3D12] sampler heap creation failed\n"},
      {"CreateDescriptorHeap(type=0", 0, "[D3D12] SRV heap creation failed (0x80004005)\n"},
      {"CreateDescriptorHeap(type=2, count=1024", 0, "[D3D12] offscreen RTV heap creation failed (0x80004005)\n"},
      {"D3D12SerializeRootSignature(VP", 0, "[D3D12] VP root sig: ?\n"},
  };
  for (const row& w : rows) {
    SCOPED_TRACE(w.failing_call);
    d3d12_standin_control c;
    // D3D12_E_FAIL is the 0x80004005 seen in the expected lines.
    c.failures = {{w.failing_call, D3D12_E_FAIL}};
    const run_result r = run(c);
    EXPECT_EQ(r.result, w.result);
    EXPECT_NE(r.out.find(w.line), std::string::npos) << r.out;
    // The closing error line has to appear exactly when the result is not 0, whichever step
    // failed. For CreateFence it is the only line checked.
    EXPECT_EQ(r.out.find("[D3D12] ERROR: D3D12 initialization failed") != std::string::npos, w.result != 0);
    // A failed bring-up leaves no window behind (nobody would pump or close it).
    EXPECT_EQ(g_window_open, w.result == 0);
    // A row that succeeds leaves its window open, so the flag is put back for the next row.
    g_window_open = false;
  }
  // Without the triangle's vertex shader no pipeline exists and bring-up says so.
  d3d12_standin_control c;
  c.failures = {{"D3DCompile(vs_basic", D3D12_E_FAIL}};
  const run_result r = run(c);
  EXPECT_NE(r.out.find("pipeline=NOT ready"), std::string::npos);
  EXPECT_FALSE(g_d3d12.pipeline_ready);
  // Index 3 is the textured pipeline. Its handle is non-zero even though pipeline_ready is false.
  EXPECT_NE(g_d3d12.pipelines[3], 0u);  // the textured one has its own shaders
}

TEST_F(D3d12BringUp, HeapsSamplersAndTheMirror) {
  const run_result r = run({});
  ASSERT_EQ(r.result, 0);
  EXPECT_TRUE(has_call(r, "CreateDescriptorHeap(type=0, count=197792, shader_visible=1)"));
  // 0x1688 is D3D12's default component mapping, each channel to itself: 0, 1, 2 and 3 in three
  // bits each, plus the always-set bit 12, or 8 + 128 + 1536 + 4096.
  EXPECT_TRUE(has_call(r, "CreateShaderResourceView(null, R8G8B8A8_UNORM, 0x1688, heap="));
  EXPECT_TRUE(has_call(r, "CreateDescriptorHeap(type=1, count=2048, shader_visible=1)"));
  EXPECT_TRUE(has_call(r, "CreateDescriptorHeap(type=2, count=1024, shader_visible=0)"));
  // Slot 0 is already taken after bring-up, so the first free one is 1. The two samplers below
  // likewise leave their cursor at 2.
  EXPECT_EQ(g_d3d12.srv_cursor, 1u);
  EXPECT_EQ(g_d3d12.sampler_cursor, 2u);
  // The last entry is checked because a mirror filled only part of the way would differ there.
  const d3d12_srv_mirror_entry& last = g_d3d12.srv_slot_mirror[D3D12_SRV_HEAP_SLOTS - 1];
  EXPECT_EQ(last.format, static_cast<u32>(D3D12_FMT_R8G8B8A8_UNORM));
  EXPECT_EQ(last.mapping, 0x1688u);
  EXPECT_EQ(last.mips, 1u);
  // Finds the first sampler call; the check of the second relies on it being the very next call in
  // the trace.
  const auto at = std::find_if(r.calls.begin(), r.calls.end(), [](const std::string& c) { return c.rfind("CreateSampler", 0) == 0; });
  ASSERT_NE(at, r.calls.end());
  EXPECT_NE(at->find("slot=0, point, clamp"), std::string::npos);
  EXPECT_NE((at + 1)->find("slot=1, linear, wrap"), std::string::npos);
  EXPECT_NE(g_d3d12.basic_vb_map, nullptr);
  // 36864 KB is 37748736 bytes, the size by which the next case recognises this buffer.
  EXPECT_NE(r.out.find("[D3D12] Vertex buffer created (36864 KB)\n"), std::string::npos);
}

TEST_F(D3d12BringUp, VpBuffersFollowTheirSwitches) {
  // Sizes in the order bring-up creates them. The rows below refer to them by index, so an added
  // or moved buffer changes the indices too.
  const std::vector<std::string> all = {"buffer 536870912", "buffer 268435456", "buffer 16777216", "buffer 201326592",
                                        "buffer 16777216",  "buffer 134217728", "buffer 6291456",  "buffer 67108864",
                                        "buffer 33554432",  "buffer 103809024", "buffer 50331648"};
  struct row {
    const char* env;
    std::vector<int> made;  // rows of the table created, in order
    bool gfvb_line, gpu_fetch;
  };
  // Without GPU fetch, entries 5, 6 and 7 are not made; without the VRAM stage, 1 to 4 and 7;
  // without the static cache, 3 and 4. Entry 7 therefore needs both GPU fetch and the VRAM stage.
  const row rows[] = {
      {nullptr, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, true, true},
      {"VP_NO_GPU_FETCH", {0, 1, 2, 3, 4, 8, 9, 10}, false, false},
      {"VP_NO_VRAM_STAGE", {0, 5, 6, 8, 9, 10}, true, true},
      {"VP_NO_STATIC_CACHE", {0, 1, 2, 5, 6, 7, 8, 9, 10}, true, true},
  };
  for (const row& w : rows) {
    SCOPED_TRACE(w.env ? w.env : "default");
    clear_env();
    if (w.env) host_env_set(w.env, "1");
    const run_result r = run({});
    ASSERT_EQ(r.result, 0);
    std::vector<std::string> seen;
    // Resources made before the basic vertex buffer belong to other parts of bring-up and are not
    // counted.
    bool after_vb = false;
    for (const std::string& c : r.calls) {
      if (c.find("buffer 37748736") != std::string::npos) after_vb = true;  // the basic vertex buffer comes first
      // Keeps the text from "buffer" up to the next comma, such as "buffer 536870912". It relies
      // on every later committed resource being a buffer: for another kind find would give npos
      // and substr would throw.
      if (after_vb && c.rfind("CreateCommittedResource(", 0) == 0 && c.find("buffer 37748736") == std::string::npos)
        seen.push_back(c.substr(c.find("buffer"), c.find(',', c.find("buffer")) - c.find("buffer")));
    }
    std::vector<std::string> want;
    for (int i : w.made) want.push_back(all[static_cast<std::size_t>(i)]);
    EXPECT_EQ(seen, want);
    EXPECT_EQ(r.err.find("[GFVB]") != std::string::npos, w.gfvb_line) << r.err;
    EXPECT_EQ(g_d3d12.vp.gpu_fetch, w.gpu_fetch);
  }
}

TEST_F(D3d12BringUp, FailedVpBuffersAreReportedAndBringUpGoesOn) {
  d3d12_standin_control c;
  // Heap type and size together pick the buffers: heap 2 is upload memory and heap 1 is default
  // memory. The three sizes are those of the vertex ring, the index ring and the static index
  // cache.
  c.failures = {{"CreateCommittedResource(heap=2, buffer 536870912", D3D12_E_OUTOFMEMORY},
                {"CreateCommittedResource(heap=2, buffer 33554432", D3D12_E_OUTOFMEMORY},
                {"CreateCommittedResource(heap=1, buffer 16777216", D3D12_E_OUTOFMEMORY}};
  const run_result r = run(c);
  EXPECT_EQ(r.result, 0);
  EXPECT_NE(r.err.find("[VPVB] ALLOCATION FAILED -- no VP geometry will render\n"), std::string::npos);
  EXPECT_NE(r.err.find("[VPIB] allocation failed -- indexed draws are expanded to lists\n"), std::string::npos);
  // A zero handle is how the rest of the state tells that a buffer does not exist.
  EXPECT_EQ(g_d3d12.vp.vertex_ring, 0u);
  EXPECT_EQ(g_d3d12.vp.index_ring, 0u);
  // The static index cache failed, so the static vertex cache went too.
  EXPECT_EQ(g_d3d12.vp.static_vertex, 0u);
  // The vertex cache allocation was not made to fail; it is given up because the two caches are
  // only used as a pair.
  EXPECT_EQ(g_d3d12.vp.static_index, 0u);
  EXPECT_TRUE(g_d3d12.backend_ready);
}

TEST_F(D3d12BringUp, VsyncOffAsksForTearing) {
  host_env_set("D3D12_VSYNC", "0");
  // Both runs ask for tearing. Only the device's answer differs, and the swap chain flag has to
  // follow that answer. run() leaves the environment alone, so the variable set above holds for
  // both.
  for (bool tearing : {false, true}) {
    d3d12_standin_control c;
    c.tearing = tearing;
    const run_result r = run(c);
    ASSERT_EQ(r.result, 0);
    EXPECT_NE(r.out.find(tearing ? "tearing allowed" : "tearing not supported"), std::string::npos);
    EXPECT_TRUE(has_call(r, std::string("CreateSwapChainForHwnd(1280x720, R8G8B8A8_UNORM, 2 buffers, flip-discard, tearing=") +
                                (tearing ? "1" : "0")));
    EXPECT_EQ(g_d3d12.tearing_supported, tearing);
  }
}

TEST_F(D3d12BringUp, RenderDocThatCannotLoadIsReportedOnly) {
  host_env_set("RENDERDOC_DLL", "no-such-renderdoc-library");
  const run_result r = run({});
  EXPECT_EQ(r.result, 0);
  EXPECT_NE(r.out.find("[rdoc] cannot load RenderDoc from no-such-renderdoc-library\n"), std::string::npos);
  // The pointer stays null, so a failed load leaves nothing half set up, and bring-up still
  // returns 0.
  EXPECT_EQ(g_d3d12.rdoc, nullptr);
}

TEST_F(D3d12BringUp, DumpSwitchesAreReadAtBringUp) {
  struct row {
    const char* value;
    u32 count;
  };
  // Only an unset variable gives 0. Both "1" and "0" give the default count of 24, so "0" does not
  // turn dumping off; "5" is taken as the count itself.
  for (const row& w : {row{nullptr, 0}, row{"1", 24}, row{"0", 24}, row{"5", 5}}) {
    clear_env();
    if (w.value) host_env_set("TOLVANE_DUMP", w.value);
    ASSERT_EQ(run({}).result, 0);
    EXPECT_EQ(g_d3d12.dump.count, w.count) << (w.value ? w.value : "unset");
  }
}

}  // namespace

namespace {

// Leaves the handle unwritten and reports failure.
bool refuse_open(u32, u32, const char*, u64*) { return false; }

TEST_F(D3d12BringUp, AWindowThatCannotOpenEndsBringUp) {
  // Replaces only the open function, after SetUp has installed the headless table; TearDown puts
  // the saved table back.
  g_d3d12_window.open = refuse_open;
  const run_result r = run({});
  EXPECT_EQ(r.result, -1);
  EXPECT_NE(r.out.find("[D3D12] ERROR: Window creation failed\n"), std::string::npos);
  EXPECT_TRUE(r.calls.empty());  // nothing of the device was touched
}

}  // namespace
