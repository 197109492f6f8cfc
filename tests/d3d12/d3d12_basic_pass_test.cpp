// The basic pass on the stand-in device after a real bring-up: root signature "basic",
// the matrix, the pipeline by topology or the textured one for atlas records, binds only
// on change, one DrawInstanced per record, and the D3D12_IQ listing.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "d3d12/d3d12.h"
#include "d3d12/d3d12_standin_device.h"
#include "d3d12/d3d12_state.h"
#include "d3d12/d3d12_vertex.h"
#include "gcm/rsx_state.h"
#include "guest_kit.h"
#include "host/host.h"
#include "shaders/rsx_vp_cache.h"

namespace {

u32 zero() { return 0; }
// Stands in for the real window: it reports success and a non-zero handle without opening
// anything, so bring-up can run without a display.
bool open_headless(u32, u32, const char*, u64* w) {
  *w = 7;
  return true;
}
void no_destroy() {}
void no_title(const char*) {}

// At namespace scope because the capture state keeps a pointer to it while frames are rendered.
rsx_state g_state;

// The pass's own calls, in order, from the trace.
std::vector<std::string> pass_calls() {
  static const char* const k_names[] = {"SetGraphicsRootSignature", "SetPipelineState", "IASetPrimitiveTopology",
                                        "IASetVertexBuffers", "SetDescriptorHeaps", "SetGraphicsRootDescriptorTable",
                                        "SetGraphicsRoot32BitConstants", "DrawInstanced"};
  std::vector<std::string> out;
  // A name has to start the call and be followed by a bracket, so a longer call name with the same
  // beginning is not taken. Indexing a std::string at its length gives a null character, so an
  // entry that is only a name is passed over.
  for (const std::string& c : d3d12_standin_calls())
    for (const char* n : k_names)
      if (c.rfind(n, 0) == 0 && c[std::strlen(n)] == '(') out.push_back(c);
  return out;
}

// Copies the bits instead of converting the value, since the trace prints root constants as raw
// words: 1.0f becomes 3F800000.
u32 f2u(f32 f) {
  u32 u;
  std::memcpy(&u, &f, 4);
  return u;
}

const char* const k_identity =
    "SetGraphicsRoot32BitConstants(0, 16, [3F800000 00000000 00000000 00000000 00000000 3F800000 00000000 00000000 "
    "00000000 00000000 3F800000 00000000 00000000 00000000 00000000 3F800000], 0)";

struct BasicPass : ::testing::Test {
  d3d12_window_ops saved_window{};
  d3d12_gcm_view saved_gcm{};
  void SetUp() override {
    kit_guest_space();
    rsx_vp_cache_test_reset();  // a vertex-program path left ready by another case would run pass 2
    saved_window = g_d3d12_window;
    saved_gcm = g_d3d12_gcm;
    // Has to be in place before rsx_backend_init, which opens the window through this table.
    g_d3d12_window = {open_headless, no_destroy, no_title};
    d3d12_standin_install({});
    d3d12_switches_test_reset();
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    ASSERT_EQ(rsx_backend_init(1280, 720, "t"), 0);
    ::testing::internal::GetCapturedStderr();
    ::testing::internal::GetCapturedStdout();
    // The counters read as zero and the other entries are null, so nothing from a live gcm side
    // reaches the frames.
    g_d3d12_gcm = {zero, zero, nullptr, nullptr, nullptr};
    rsx_state_reset(&g_state);
    // Without a state pointer the pass falls back to the identity matrix; the matrix case sets the
    // pointer itself.
    g_d3d12.capture.rsx_state_ptr = nullptr;
    // Drops the calls made by bring-up, so the trace a case reads begins with its own frame.
    d3d12_standin_clear_calls();
  }
  void TearDown() override {
    g_d3d12_window = saved_window;
    g_d3d12_gcm = saved_gcm;
    // Unset before the switches are reset, so that switches read from here on no longer see it.
    host_env_unset("D3D12_IQ");
    d3d12_switches_test_reset();
    d3d12_state_reset();
  }
  // A basic record of count vertices after the ones before it.
  void record(u32 topology, u32 count, bool atlas = false, bool guest = false) {
    d3d12_backend_state& s = g_d3d12;
    // Takes the next free record and counts it in one step. The record is cleared below because an
    // earlier frame may have left values in it.
    rsx_draw_record& r = s.records[s.record_count++];
    r = {};
    r.topology = topology;
    r.vertex_count = count;
    r.vertex_offset = s.basic_vb_offset;
    r.atlas_textured = atlas ? 1 : 0;
    r.guest_shaders = guest ? 1 : 0;
    // Guest-shader records take no room in the basic vertex buffer, so they do not move the start
    // of the record after them.
    if (!guest) s.basic_vb_offset += count * D3D12_BASIC_VERTEX_BYTES;
  }
  // The buffer is bound once from offset 0, and each record is then reached by its start vertex,
  // which is its byte offset divided by the stride of 36.
  std::string vertex_buffer() const {
    return "IASetVertexBuffers(0, buffer=" + std::to_string(g_d3d12.basic_vb) + "+0, " +
           std::to_string(D3D12_BASIC_VB_BYTES) + " bytes, stride 36)";
  }
};

TEST_F(BasicPass, PipelinesByTopologyBoundOnlyOnChange) {
  record(4, 6);
  record(4, 3);
  record(2, 2);
  record(3, 4);
  record(1, 5);
  record(5, 4);
  record(4, 6, true);    // an atlas record while no atlas is on the GPU: the triangle pipeline
  record(4, 3, false, true);  // guest shaders: not this pass's
  record(9, 3);          // no table topology: triangle pipeline, topology 0
  render_frame();
  // The third number of each draw is the sum of the earlier vertex counts: 0, 6, 9, 11, 15, 20,
  // 24, 30. The guest-shader record's 3 vertices are not in it. Topologies 2 and 3 share the line
  // pipeline, so only the topology is set between them, and the second record repeats neither
  // bind.
  const std::vector<std::string> want = {
      "SetGraphicsRootSignature(basic)",
      vertex_buffer(),
      k_identity,
      "SetPipelineState(triangle)",
      "IASetPrimitiveTopology(4)",
      "DrawInstanced(6, 1, 0, 0)",
      "DrawInstanced(3, 1, 6, 0)",
      "SetPipelineState(line)",
      "IASetPrimitiveTopology(2)",
      "DrawInstanced(2, 1, 9, 0)",
      "IASetPrimitiveTopology(3)",
      "DrawInstanced(4, 1, 11, 0)",
      "SetPipelineState(point)",
      "IASetPrimitiveTopology(1)",
      "DrawInstanced(5, 1, 15, 0)",
      "SetPipelineState(triangle)",
      "IASetPrimitiveTopology(5)",
      "DrawInstanced(4, 1, 20, 0)",
      "IASetPrimitiveTopology(4)",
      "DrawInstanced(6, 1, 24, 0)",
      "IASetPrimitiveTopology(0)",
      "DrawInstanced(3, 1, 30, 0)",
  };
  EXPECT_EQ(pass_calls(), want);
  // The frame uses up its records, so the next one starts from an empty list.
  EXPECT_EQ(g_d3d12.record_count, 0u);
}

TEST_F(BasicPass, TheMatrixComesFromTransformConstantsUnlessAllAreZero) {
  struct row {
    const char* name;
    bool state;
    bool constants;
  };
  // A state whose constants are all zero has to give the same matrix as no state at all; otherwise
  // every vertex would collapse to zero.
  for (const row& w : {row{"no state", false, false}, row{"all zero", true, false}, row{"constants", true, true}}) {
    SCOPED_TRACE(w.name);
    rsx_state_reset(&g_state);
    // Gives sixteen different values, so a transposed or shifted matrix shows up. For k = 6, row 1
    // column 2 holds 3.0, printed as 40400000.
    if (w.constants)
      for (u32 k = 0; k < 16; ++k) g_state.constants.values[k / 4][k % 4] = f2u(static_cast<f32>(k) * 0.5f);
    g_d3d12.capture.rsx_state_ptr = w.state ? &g_state : nullptr;
    record(4, 3);
    d3d12_standin_clear_calls();
    render_frame();
    std::string m = k_identity;
    if (w.constants) {
      m = "SetGraphicsRoot32BitConstants(0, 16, [";
      for (u32 k = 0; k < 16; ++k) {
        // Room for a space, eight hex digits and the terminating null.
        char word[10];
        std::snprintf(word, sizeof word, "%s%08X", k ? " " : "", f2u(static_cast<f32>(k) * 0.5f));
        m += word;
      }
      m += "], 0)";
    }
    const std::vector<std::string> calls = pass_calls();
    // The matrix is the third call, after the root signature and the vertex buffer; this guards
    // the index below.
    ASSERT_GE(calls.size(), 3u);
    EXPECT_EQ(calls[2], m);
  }
}

TEST_F(BasicPass, AtlasRecordsUseTheTexturedPipelineOnceTheAtlasIsOnTheGpu) {
  // A 16x8 B8 atlas in guest memory, bound and uploaded at the next frame begin.
  d3d12_atlas_texture& a = g_d3d12.capture.atlas;
  a = {};
  a.address = 0x300000;
  a.width = 16;
  a.height = 8;
  a.bound = true;
  a.dirty = true;
  record(4, 6, true);
  record(4, 6, false);
  render_frame();
  ASSERT_TRUE(a.uploaded);
  // Handles are given out at run time, so the expected text is built from the one in use.
  const std::string heap = std::to_string(g_d3d12.srv_heap);
  // Both records are triangles, so only the pipeline changes between them and the topology is set
  // once. The heap and its table are bound before the first draw.
  const std::vector<std::string> want = {
      "SetGraphicsRootSignature(basic)",
      vertex_buffer(),
      "SetDescriptorHeaps(" + heap + ", 0)",
      "SetGraphicsRootDescriptorTable(1, heap=" + heap + ", slot=0)",
      k_identity,
      "SetPipelineState(textured)",
      "IASetPrimitiveTopology(4)",
      "DrawInstanced(6, 1, 0, 0)",
      "SetPipelineState(triangle)",
      "DrawInstanced(6, 1, 6, 0)",
  };
  EXPECT_EQ(pass_calls(), want);
}

TEST_F(BasicPass, NothingWithoutRecordsOrWithoutAReadyPipeline) {
  render_frame();
  EXPECT_TRUE(pass_calls().empty());
  // Set after a successful bring-up to show that the flag alone stops the pass: not even the root
  // signature is set, although a record is waiting.
  g_d3d12.pipeline_ready = false;
  record(4, 3);
  render_frame();
  EXPECT_TRUE(pass_calls().empty());
}

TEST_F(BasicPass, InfoQueueListsTheFirstThreeReplays) {
  host_env_set("D3D12_IQ", "1");
  // The switches were already reset in SetUp, before the variable existed, so they have to be
  // reset again for it to count.
  d3d12_switches_test_reset();
  auto* v = static_cast<basic_vertex*>(g_d3d12.basic_vb_map);
  ASSERT_NE(v, nullptr);
  std::string all;
  // One frame more than the limit, so that the fourth shows the listing has stopped.
  for (u32 frame = 0; frame < 4; ++frame) {
    record(4, 6);
    record(5, 4);
    // record() sets only counts and offsets, so the vertex is written straight into the mapped
    // buffer: three position values, four colour values and two more, nine floats or 36 bytes.
    v[0] = {0.5f, -0.25f, 0, 1, 0, 0, 1, 0, 0};
    ::testing::internal::CaptureStderr();
    render_frame();
    const std::string err = ::testing::internal::GetCapturedStderr();
    if (frame == 0) {
      // Ten vertices of 36 bytes give the offset 360. The second draw starts after the first six,
      // at byte 216 and vertex 6.
      EXPECT_NE(err.find("[D3D12-DBG] have_mvp=0 draw_count=2 vb_offset=360\n"), std::string::npos) << err;
      EXPECT_NE(err.find("[D3D12-DBG] mvp rows: [1.00 0.00 0.00 0.00][0.00 1.00 0.00 0.00][0.00 0.00 1.00 0.00][0.00 "
                         "0.00 0.00 1.00]\n"),
                std::string::npos);
      EXPECT_NE(err.find("[D3D12-DBG]  hostvert[0] pos=(0.500,-0.250,0.000) col=(1.00,0.00,0.00,1.00)\n"), std::string::npos);
      EXPECT_NE(err.find("[D3D12-DBG]  draw[1] is_vp=0 is_clear=0 topo=5 cnt=4 vbofs=216 startv=6 rt=0\n"),
                std::string::npos);
      EXPECT_EQ(err.find("draw[2]"), std::string::npos);
    }
    all += err;
  }
  std::size_t listings = 0;
  // Each listing has one have_mvp= field, so counting that text counts the listed frames.
  for (std::size_t at = all.find("have_mvp="); at != std::string::npos; at = all.find("have_mvp=", at + 1)) ++listings;
  EXPECT_EQ(listings, 3u);
}

}  // namespace
