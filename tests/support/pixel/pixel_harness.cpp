// The pixel harness: glslang (HLSL to SPIR-V) and Vulkan on lavapipe.
#include "pixel_harness.h"

#include <vulkan/vulkan.h>

#include <glslang/Public/ResourceLimits.h>
#include <glslang/Public/ShaderLang.h>
#include <glslang/SPIRV/GlslangToSpv.h>

#include <cstring>
#include <map>
#include <memory>
#include <mutex>

namespace {

constexpr u32 k_units = 16;
// Bindings as the descriptor layout uses them. The samplers are one array at binding 16, not
// sixteen bindings, which is what leaves 20 free for the raw buffer.
constexpr u32 k_sampler_base = 16, k_raw = 20, k_b0 = 32, k_b1 = 33, k_b2 = 34;

// The one exception type the harness throws itself. It does not derive from std::exception, so a
// handler must name it, as context() and pixel_harness_draw do.
struct failure {
  std::string text;
};
// Turns any result other than VK_SUCCESS into a failure that quotes the call. That includes
// positive codes such as VK_TIMEOUT, which the fence wait relies on. The do/while makes it one
// statement, and the long variable name keeps clear of names used inside `call`.
#define VK_CHECK(call)                                                     \
  do {                                                                     \
    VkResult vk_check_result_ = (call);                                    \
    if (vk_check_result_ != VK_SUCCESS)                                    \
      throw failure{std::string(#call) + " failed: " + std::to_string(vk_check_result_)}; \
  } while (0)

// ---- HLSL to SPIR-V ----------------------------------------------------------------

std::vector<u32> compile_hlsl(const std::string& text, EShLanguage stage) {
  // Parses, links, maps bindings and then emits SPIR-V, in that order; each step needs the result
  // of the one before. A failed step throws with glslang's log. The process-wide setup must happen
  // once before the first shader, hence the once_flag.
  static std::once_flag once;
  std::call_once(once, [] { glslang::InitializeProcess(); });
  glslang::TShader shader(stage);
  const char* source = text.c_str();
  // glslang keeps this pointer rather than a copy of the text, so `source` and `text` must stay
  // alive until parse has run.
  shader.setStrings(&source, 1);
  shader.setEntryPoint("main");
  shader.setSourceEntryPoint("main");
  shader.setEnvInput(glslang::EShSourceHlsl, stage, glslang::EShClientVulkan, 100);
  // The Vulkan 1.1 client and SPIR-V 1.3 go together, and match the API version that context()
  // asks for.
  shader.setEnvClient(glslang::EShClientVulkan, glslang::EShTargetVulkan_1_1);
  shader.setEnvTarget(glslang::EShTargetSpv, glslang::EShTargetSpv_1_3);
  shader.setEnvTargetHlslFunctionality1();  // semantics in the SPIR-V, for the pairing check
  // A shift is added to the register number: t5 stays at binding 5, s0 becomes 16 and b1 becomes
  // 33. These values must agree with the descriptor layout in draw_vulkan, or the shader reads
  // bindings that aren't there.
  shader.setShiftBinding(glslang::EResTexture, 0);
  shader.setShiftBinding(glslang::EResSampler, k_sampler_base);
  shader.setShiftBinding(glslang::EResUbo, k_b0);
  shader.setShiftBinding(glslang::EResSsbo, 0);  // gf_raw keeps t20
  EShMessages messages = static_cast<EShMessages>(EShMsgReadHlsl | EShMsgSpvRules | EShMsgVulkanRules);
  if (!shader.parse(GetDefaultResources(), 100, false, messages))
    throw failure{std::string(stage == EShLangVertex ? "vertex" : "pixel") + " compile: " + shader.getInfoLog()};
  glslang::TProgram program;
  program.addShader(&shader);
  if (!program.link(messages)) throw failure{std::string("link: ") + program.getInfoLog()};
  if (!program.mapIO()) throw failure{std::string("binding map: ") + program.getInfoLog()};  // applies the shifts
  std::vector<u32> spirv;
  glslang::GlslangToSpv(*program.getIntermediate(stage), spirv);
  return spirv;
}

// Location -> semantic of the interface variables of one storage class (1 input, 3 output).
std::map<u32, std::string> semantics(const std::vector<u32>& spv, u32 storage_class) {
  // Decorations come before the variables in a SPIR-V module, so location, semantic and storage
  // class are gathered by id first and joined after the walk. The walk starts at word 5, behind
  // the module header.
  std::map<u32, u32> location;          // id -> location
  std::map<u32, std::string> semantic;  // id -> semantic
  std::map<u32, u32> storage;           // id -> storage class
  for (size_t i = 5; i < spv.size();) {
    // The first word of an instruction holds its length in words in the high half and the opcode
    // in the low half: 0x00040047 is four words of opcode 71.
    u32 count = spv[i] >> 16, op = spv[i] & 0xFFFF;
    // A zero length would leave `i` where it is and loop forever.
    if (count == 0) break;
    if (op == 71 && count >= 4 && spv[i + 2] == 30) location[spv[i + 1]] = spv[i + 3];  // Location
    // The string literal is packed into the words from the fourth on and ends with a zero byte, so
    // it can be read in place as a C string.
    if (op == 5632 && count >= 4 && spv[i + 2] == 5635)                                  // UserSemantic
      semantic[spv[i + 1]] = reinterpret_cast<const char*>(&spv[i + 3]);
    if (op == 59 && count >= 4) storage[spv[i + 2]] = spv[i + 3];                         // OpVariable
    i += count;
  }
  std::map<u32, std::string> out;
  for (auto& [id, loc] : location) {
    // Drops ids that are not variables and those of the other direction. Built-ins such as the
    // position carry no Location and so never get into `location`.
    if (storage.count(id) == 0 || storage[id] != storage_class) continue;
    // A variable without a semantic becomes "?", which matches just another "?" in check_pairing.
    std::string s = semantic.count(id) ? semantic[id] : "?";
    // HLSL semantics ignore case, so both stages are compared in upper case.
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    out[loc] = s;
  }
  return out;
}

// glslang gives locations in declaration order: each pixel input must meet the vertex
// output of the same semantic at its location.
void check_pairing(const std::vector<u32>& vs, const std::vector<u32>& ps) {
  // The check goes from pixel inputs to vertex outputs, so an output the pixel shader doesn't
  // declare is fine. If the vertex shader puts TEXCOORD0 at location 0 and the pixel shader
  // declares COLOR0 first, COLOR0 also lands on 0 and the draw is refused instead of showing wrong
  // colours.
  std::map<u32, std::string> out = semantics(vs, 3), in = semantics(ps, 1);
  for (auto& [loc, sem] : in) {
    auto it = out.find(loc);
    if (it == out.end() || it->second != sem)
      throw failure{"pixel input " + sem + " at location " + std::to_string(loc) + " meets vertex output " +
                    (it == out.end() ? std::string("nothing") : it->second)};
  }
}

// ---- Vulkan ------------------------------------------------------------------------

struct vk_context {
  VkInstance instance = VK_NULL_HANDLE;
  VkPhysicalDevice physical = VK_NULL_HANDLE;
  VkDevice device = VK_NULL_HANDLE;
  VkQueue queue = VK_NULL_HANDLE;
  u32 queue_family = 0;
  VkCommandPool pool = VK_NULL_HANDLE;
  // Read once at setup; vk_scope::memory_type searches it for each allocation.
  VkPhysicalDeviceMemoryProperties memory{};
};

// Creates the instance, device, queue and command pool on the first call and shares them between
// later draws. A setup failure is remembered too: the lambda doesn't run again, and each later
// call throws the same text.
vk_context& context() {
  static vk_context ctx;
  static std::string error;
  static std::once_flag once;
  std::call_once(once, [] {
    try {
      VkApplicationInfo app{VK_STRUCTURE_TYPE_APPLICATION_INFO};
      app.pApplicationName = "pixel_harness";
      app.apiVersion = VK_API_VERSION_1_1;
      VkInstanceCreateInfo ici{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
      ici.pApplicationInfo = &app;
      VK_CHECK(vkCreateInstance(&ici, nullptr, &ctx.instance));
      u32 n = 0;
      // Vulkan lists are read in two calls, first for the count and then for the entries. The
      // queue families below go the same way.
      VK_CHECK(vkEnumeratePhysicalDevices(ctx.instance, &n, nullptr));
      if (n == 0) throw failure{"no Vulkan device (is mesa-vulkan-drivers installed?)"};
      std::vector<VkPhysicalDevice> devices(n);
      VK_CHECK(vkEnumeratePhysicalDevices(ctx.instance, &n, devices.data()));
      for (VkPhysicalDevice d : devices) {  // the software device, when there is one
        VkPhysicalDeviceProperties p;
        vkGetPhysicalDeviceProperties(d, &p);
        // The first device is taken as a fallback, and a CPU device replaces it wherever it stands
        // in the list. A later device of another type can't replace either.
        if (p.deviceType == VK_PHYSICAL_DEVICE_TYPE_CPU || ctx.physical == VK_NULL_HANDLE) ctx.physical = d;
      }
      vkGetPhysicalDeviceMemoryProperties(ctx.physical, &ctx.memory);
      u32 qn = 0;
      vkGetPhysicalDeviceQueueFamilyProperties(ctx.physical, &qn, nullptr);
      std::vector<VkQueueFamilyProperties> families(qn);
      vkGetPhysicalDeviceQueueFamilyProperties(ctx.physical, &qn, families.data());
      // Family 0 is valid, so ~0u marks "none found".
      ctx.queue_family = ~0u;
      for (u32 i = 0; i < qn; ++i)
        if (families[i].queueFlags & VK_QUEUE_GRAPHICS_BIT) {
          ctx.queue_family = i;
          break;
        }
      if (ctx.queue_family == ~0u) throw failure{"no graphics queue"};
      float priority = 1.0f;
      VkDeviceQueueCreateInfo qci{VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO};
      qci.queueFamilyIndex = ctx.queue_family;
      qci.queueCount = 1;
      qci.pQueuePriorities = &priority;
      VkDeviceCreateInfo dci{VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO};
      dci.queueCreateInfoCount = 1;
      dci.pQueueCreateInfos = &qci;
      VK_CHECK(vkCreateDevice(ctx.physical, &dci, nullptr, &ctx.device));
      vkGetDeviceQueue(ctx.device, ctx.queue_family, 0, &ctx.queue);
      VkCommandPoolCreateInfo pci{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
      pci.queueFamilyIndex = ctx.queue_family;
      pci.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
      VK_CHECK(vkCreateCommandPool(ctx.device, &pci, nullptr, &ctx.pool));
    } catch (const failure& f) {
      // The failure is caught inside the lambda because an exception leaving call_once would make
      // the next call run the setup again.
      error = f.text;
      // A null device is the sign of failure tested below. It has to be cleared here because the
      // command pool can fail after the device was made.
      ctx.device = VK_NULL_HANDLE;
    }
  });
  if (ctx.device == VK_NULL_HANDLE) throw failure{"Vulkan: " + error};
  return ctx;
}

// Everything one draw creates, destroyed in reverse order.
struct vk_scope {
  // Refers to the shared context, which outlives the scope; the destructor needs its device and
  // command pool.
  vk_context& ctx;
  // Each buffer or image is kept with the memory bound to it, so both are released together.
  std::vector<std::pair<VkBuffer, VkDeviceMemory>> buffers;
  std::vector<std::pair<VkImage, VkDeviceMemory>> images;
  std::vector<VkImageView> views;
  std::vector<VkSampler> samplers;
  std::vector<VkShaderModule> modules;
  VkDescriptorSetLayout set_layout = VK_NULL_HANDLE;
  VkPipelineLayout pipeline_layout = VK_NULL_HANDLE;
  VkDescriptorPool descriptor_pool = VK_NULL_HANDLE;
  VkRenderPass render_pass = VK_NULL_HANDLE;
  VkFramebuffer framebuffer = VK_NULL_HANDLE;
  VkPipeline pipeline = VK_NULL_HANDLE;
  VkCommandBuffer cmd = VK_NULL_HANDLE;
  VkFence fence = VK_NULL_HANDLE;

  explicit vk_scope(vk_context& c) : ctx(c) {}
  // Runs on normal return and when a failure unwinds draw_vulkan, so each single handle may still
  // be null and is tested first.
  ~vk_scope() {
    VkDevice d = ctx.device;
    // After a fence timeout the GPU may still be using these objects, and nothing may be destroyed
    // while it does.
    vkDeviceWaitIdle(d);
    if (fence) vkDestroyFence(d, fence, nullptr);
    // Goes back to the shared pool, which stays for the next draw.
    if (cmd) vkFreeCommandBuffers(d, ctx.pool, 1, &cmd);
    if (pipeline) vkDestroyPipeline(d, pipeline, nullptr);
    if (framebuffer) vkDestroyFramebuffer(d, framebuffer, nullptr);
    if (render_pass) vkDestroyRenderPass(d, render_pass, nullptr);
    if (descriptor_pool) vkDestroyDescriptorPool(d, descriptor_pool, nullptr);
    if (pipeline_layout) vkDestroyPipelineLayout(d, pipeline_layout, nullptr);
    if (set_layout) vkDestroyDescriptorSetLayout(d, set_layout, nullptr);
    for (VkShaderModule m : modules) vkDestroyShaderModule(d, m, nullptr);
    for (VkSampler s : samplers) vkDestroySampler(d, s, nullptr);
    // Views go before the images they look into, and below each image goes before its memory.
    for (VkImageView v : views) vkDestroyImageView(d, v, nullptr);
    for (auto& [img, mem] : images) {
      vkDestroyImage(d, img, nullptr);
      vkFreeMemory(d, mem, nullptr);
    }
    for (auto& [buf, mem] : buffers) {
      vkDestroyBuffer(d, buf, nullptr);
      vkFreeMemory(d, mem, nullptr);
    }
  }

  // Returns the lowest memory type that the resource permits and that has all the wanted
  // properties. With bits 0b110, type 0 is never considered; if type 1 lacks a wanted flag, the
  // result is 2. A `want` of 0 takes the first permitted type.
  u32 memory_type(u32 bits, VkMemoryPropertyFlags want) {
    for (u32 i = 0; i < ctx.memory.memoryTypeCount; ++i)
      if ((bits & (1u << i)) && (ctx.memory.memoryTypes[i].propertyFlags & want) == want) return i;
    throw failure{"no memory type"};
  }

  // A host-visible buffer holding `data` (or `size` zero bytes).
  VkBuffer buffer(VkBufferUsageFlags usage, const void* data, size_t size, VkDeviceMemory* memory_out = nullptr) {
    VkBufferCreateInfo bci{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    // Vulkan doesn't allow a buffer of size zero, so empty data gets 16 zero bytes. A fetch draw
    // without `vertices` comes through here.
    bci.size = size ? size : 16;
    bci.usage = usage;
    VkBuffer b;
    VK_CHECK(vkCreateBuffer(ctx.device, &bci, nullptr, &b));
    VkMemoryRequirements req;
    vkGetBufferMemoryRequirements(ctx.device, b, &req);
    VkMemoryAllocateInfo mai{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
    mai.allocationSize = req.size;
    // Host-coherent memory needs no flush after the write below and no invalidate before
    // draw_vulkan reads the pixels back.
    mai.memoryTypeIndex = memory_type(req.memoryTypeBits, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
    VkDeviceMemory m;
    VK_CHECK(vkAllocateMemory(ctx.device, &mai, nullptr, &m));
    // Recorded before the bind and the map, so the destructor still frees both if one of those
    // fails.
    buffers.push_back({b, m});
    VK_CHECK(vkBindBufferMemory(ctx.device, b, m, 0));
    void* p;
    VK_CHECK(vkMapMemory(ctx.device, m, 0, bci.size, 0, &p));
    std::memset(p, 0, bci.size);
    if (data && size) std::memcpy(p, data, size);
    vkUnmapMemory(ctx.device, m);
    // The readback needs the memory to map it again later. The scope still owns it, so the caller
    // must not free it.
    if (memory_out) *memory_out = m;
    return b;
  }

  // Makes a one-mip, one-layer image and its view, both owned by the scope. It starts in the
  // UNDEFINED layout with no contents, so the caller must move it to a usable layout first, by
  // barrier() or a render pass.
  VkImage image(u32 w, u32 h, VkFormat format, VkImageUsageFlags usage, VkImageView* view) {
    VkImageCreateInfo ici{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
    ici.imageType = VK_IMAGE_TYPE_2D;
    ici.format = format;
    ici.extent = {w, h, 1};
    ici.mipLevels = 1;
    ici.arrayLayers = 1;
    ici.samples = VK_SAMPLE_COUNT_1_BIT;
    ici.tiling = VK_IMAGE_TILING_OPTIMAL;
    ici.usage = usage;
    ici.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    VkImage img;
    VK_CHECK(vkCreateImage(ctx.device, &ici, nullptr, &img));
    VkMemoryRequirements req;
    vkGetImageMemoryRequirements(ctx.device, img, &req);
    VkMemoryAllocateInfo mai{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
    mai.allocationSize = req.size;
    // No host access is asked for: texels enter and leave through buffer copies.
    mai.memoryTypeIndex = memory_type(req.memoryTypeBits, 0);
    VkDeviceMemory m;
    VK_CHECK(vkAllocateMemory(ctx.device, &mai, nullptr, &m));
    images.push_back({img, m});
    VK_CHECK(vkBindImageMemory(ctx.device, img, m, 0));
    VkImageViewCreateInfo vci{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
    vci.image = img;
    vci.viewType = VK_IMAGE_VIEW_TYPE_2D;
    vci.format = format;
    vci.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    VK_CHECK(vkCreateImageView(ctx.device, &vci, nullptr, view));
    views.push_back(*view);
    return img;
  }

  VkShaderModule module(const std::vector<u32>& spirv) {
    VkShaderModuleCreateInfo sci{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
    // codeSize is in bytes, while the vector counts 32-bit words.
    sci.codeSize = spirv.size() * 4;
    sci.pCode = spirv.data();
    VkShaderModule m;
    VK_CHECK(vkCreateShaderModule(ctx.device, &sci, nullptr, &m));
    modules.push_back(m);
    return m;
  }
};

// Records a layout change together with the memory dependency around it: `src_access` in
// `src_stage` finishes before `dst_access` in `dst_stage` starts. It covers the single mip and
// layer that vk_scope::image creates.
void barrier(VkCommandBuffer cmd, VkImage image, VkImageLayout from, VkImageLayout to, VkAccessFlags src_access,
             VkAccessFlags dst_access, VkPipelineStageFlags src_stage, VkPipelineStageFlags dst_stage) {
  VkImageMemoryBarrier b{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
  b.oldLayout = from;
  b.newLayout = to;
  b.srcAccessMask = src_access;
  b.dstAccessMask = dst_access;
  // IGNORED on both sides means no change of queue family; the harness uses one queue.
  b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  b.image = image;
  b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
  vkCmdPipelineBarrier(cmd, src_stage, dst_stage, 0, 0, nullptr, 0, nullptr, 1, &b);
}

// Records texture uploads, the draw and the copy back into one command buffer, submits it once and
// waits. `out` is filled at the end, after the last call that can throw a failure.
void draw_vulkan(const pixel_draw& d, const std::vector<u32>& vs, const std::vector<u32>& ps, pixel_result& out) {
  vk_context& ctx = context();
  // Owns what the draw creates, staging buffers included. Those must live until the GPU has
  // finished, because the copies recorded below run at submission, not when they are recorded.
  vk_scope s(ctx);
  VkDevice dev = ctx.device;
  VkFormat target_format = d.float_target ? VK_FORMAT_R32G32B32A32_SFLOAT : VK_FORMAT_R8G8B8A8_UNORM;
  // Bytes per target pixel: four floats or four bytes.
  u32 texel = d.float_target ? 16 : 4;

  VkCommandBufferAllocateInfo cai{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
  cai.commandPool = ctx.pool;
  cai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
  cai.commandBufferCount = 1;
  VK_CHECK(vkAllocateCommandBuffers(dev, &cai, &s.cmd));
  VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
  begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
  VK_CHECK(vkBeginCommandBuffer(s.cmd, &begin));

  // Textures: unit n from d.textures[n], a black texel elsewhere.
  VkImageView tex_views[k_units];
  VkSampler tex_samplers[k_units];
  for (u32 n = 0; n < k_units; ++n) {
    pixel_texture black;
    black.width = black.height = 1;
    black.rgba = {0, 0, 0, 0};
    // A unit past the end of the list or with width 0 gets the black texel, so each of the 16
    // descriptors has a valid image and sampler. Its alpha is 0 too.
    const pixel_texture& t = n < d.textures.size() && d.textures[n].width ? d.textures[n] : black;
    VkImage img = s.image(t.width, t.height, VK_FORMAT_R8G8B8A8_UNORM,
                          VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT, &tex_views[n]);
    // `rgba` must hold width * height * 4 bytes: the buffer is sized from the data, but the copy
    // takes its extent from the texture's dimensions.
    VkBuffer staging = s.buffer(VK_BUFFER_USAGE_TRANSFER_SRC_BIT, t.rgba.data(), t.rgba.size());
    // UNDEFINED as the old layout discards the contents, which is fine as the copy fills the whole
    // image. There is no earlier access to wait for.
    barrier(s.cmd, img, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 0, VK_ACCESS_TRANSFER_WRITE_BIT,
            VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT);
    // The zeroed row length and image height mean tightly packed rows.
    VkBufferImageCopy copy{};
    copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    copy.imageExtent = {t.width, t.height, 1};
    vkCmdCopyBufferToImage(s.cmd, staging, img, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &copy);
    // Makes the copied texels visible to the fragment shader and moves the image to the layout
    // that the descriptors name.
    barrier(s.cmd, img, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
            VK_ACCESS_TRANSFER_WRITE_BIT, VK_ACCESS_SHADER_READ_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
            VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT);
    VkSamplerCreateInfo sci{VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
    sci.magFilter = sci.minFilter = t.linear ? VK_FILTER_LINEAR : VK_FILTER_NEAREST;
    sci.mipmapMode = VK_SAMPLER_MIPMAP_MODE_NEAREST;
    sci.addressModeU = sci.addressModeV = sci.addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    sci.maxLod = 0;
    VK_CHECK(vkCreateSampler(dev, &sci, nullptr, &tex_samplers[n]));
    s.samplers.push_back(tex_samplers[n]);
  }

  // Constant blocks (at least 16 bytes each; PSConstants is sized by the shader).
  std::vector<float> b0 = d.b0, b1 = d.b1;
  // Blocks are padded with zeros to a minimum, so a test can give just the constants it cares
  // about; longer ones keep their length. Here the minimum is 4096 floats, or 16384 bytes.
  b0.resize(std::max<size_t>(b0.size(), 4096));
  // 4 * 2049 + 4 is 8200 floats, or 32800 bytes.
  b1.resize(std::max<size_t>(b1.size(), 4 * 2049 + 4));
  VkBuffer ub0 = s.buffer(VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT, b0.data(), b0.size() * 4);
  VkBuffer ub1 = s.buffer(VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT, b1.data(), b1.size() * 4);
  // This one flag selects the fetch variant. It decides the storage binding, the vertex input
  // state, the vertex buffer bind and the vertex count below, which must stay in step.
  bool fetch = !d.raw_bytes.empty();
  std::vector<u32> b2 = d.b2;
  // Bound in both variants, so an ordinary draw gets 1024 zero words, or 4096 bytes.
  b2.resize(std::max<size_t>(b2.size(), 1024));
  VkBuffer ub2 = s.buffer(VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT, b2.data(), b2.size() * 4);
  VkBuffer raw = fetch ? s.buffer(VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, d.raw_bytes.data(), d.raw_bytes.size()) : VK_NULL_HANDLE;

  // Descriptor layout: the texture array (or 16 single textures), the sampler array, b0, b1.
  std::vector<VkDescriptorSetLayoutBinding> bindings;
  VkShaderStageFlags stages = VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT;
  // An array is one binding with 16 descriptors, single textures are 16 bindings with one each.
  // The layout must have the form the shader declares, and the writes below branch on the same
  // flag.
  if (d.texture_array) {
    bindings.push_back({0, VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, k_units, stages, nullptr});
  } else {
    for (u32 n = 0; n < k_units; ++n) bindings.push_back({n, VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, 1, stages, nullptr});
  }
  bindings.push_back({k_sampler_base, VK_DESCRIPTOR_TYPE_SAMPLER, k_units, stages, nullptr});
  bindings.push_back({k_b0, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 1, stages, nullptr});
  bindings.push_back({k_b1, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 1, stages, nullptr});
  bindings.push_back({k_b2, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 1, stages, nullptr});
  if (fetch) bindings.push_back({k_raw, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1, stages, nullptr});
  VkDescriptorSetLayoutCreateInfo lci{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
  lci.bindingCount = static_cast<u32>(bindings.size());
  lci.pBindings = bindings.data();
  VK_CHECK(vkCreateDescriptorSetLayout(dev, &lci, nullptr, &s.set_layout));
  VkPipelineLayoutCreateInfo plci{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
  plci.setLayoutCount = 1;
  plci.pSetLayouts = &s.set_layout;
  VK_CHECK(vkCreatePipelineLayout(dev, &plci, nullptr, &s.pipeline_layout));
  // The pool counts descriptors, not bindings, so 16 images serve both texture forms. The three
  // uniform buffers are b0, b1 and b2; the storage slot stays unused without fetch.
  VkDescriptorPoolSize sizes[4] = {{VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, k_units},
                                   {VK_DESCRIPTOR_TYPE_SAMPLER, k_units},
                                   {VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 3},
                                   {VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1}};
  VkDescriptorPoolCreateInfo dpci{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
  dpci.maxSets = 1;
  dpci.poolSizeCount = 4;
  dpci.pPoolSizes = sizes;
  VK_CHECK(vkCreateDescriptorPool(dev, &dpci, nullptr, &s.descriptor_pool));
  VkDescriptorSetAllocateInfo dsai{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
  dsai.descriptorPool = s.descriptor_pool;
  dsai.descriptorSetCount = 1;
  dsai.pSetLayouts = &s.set_layout;
  // Not tracked by the scope: destroying the pool frees the set.
  VkDescriptorSet set;
  VK_CHECK(vkAllocateDescriptorSets(dev, &dsai, &set));
  VkDescriptorImageInfo image_infos[k_units], sampler_infos[k_units];
  for (u32 n = 0; n < k_units; ++n) {
    image_infos[n] = {VK_NULL_HANDLE, tex_views[n], VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
    sampler_infos[n] = {tex_samplers[n], VK_NULL_HANDLE, VK_IMAGE_LAYOUT_UNDEFINED};
  }
  // Without fetch the last entry holds a null buffer, and no write refers to it.
  VkDescriptorBufferInfo ub_infos[4] = {
      {ub0, 0, VK_WHOLE_SIZE}, {ub1, 0, VK_WHOLE_SIZE}, {ub2, 0, VK_WHOLE_SIZE}, {raw, 0, VK_WHOLE_SIZE}};
  std::vector<VkWriteDescriptorSet> writes;
  // Queues a write that keeps the pointers it is given, so the info arrays must live until
  // vkUpdateDescriptorSets. Image and sampler writes pass a null `buf`, buffer writes a null
  // `img`.
  auto write = [&](u32 binding, u32 count, VkDescriptorType type, const VkDescriptorImageInfo* img,
                   const VkDescriptorBufferInfo* buf) {
    VkWriteDescriptorSet w{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
    w.dstSet = set;
    w.dstBinding = binding;
    w.descriptorCount = count;
    w.descriptorType = type;
    w.pImageInfo = img;
    w.pBufferInfo = buf;
    writes.push_back(w);
  };
  if (d.texture_array) write(0, k_units, VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, image_infos, nullptr);
  else for (u32 n = 0; n < k_units; ++n) write(n, 1, VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, &image_infos[n], nullptr);
  write(k_sampler_base, k_units, VK_DESCRIPTOR_TYPE_SAMPLER, sampler_infos, nullptr);
  write(k_b0, 1, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, nullptr, &ub_infos[0]);
  write(k_b1, 1, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, nullptr, &ub_infos[1]);
  write(k_b2, 1, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, nullptr, &ub_infos[2]);
  if (fetch) write(k_raw, 1, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, nullptr, &ub_infos[3]);
  // Must come before the set is bound in the command buffer; changing it afterwards would
  // invalidate the recording.
  vkUpdateDescriptorSets(dev, static_cast<u32>(writes.size()), writes.data(), 0, nullptr);

  // Target, render pass, framebuffer.
  VkImageView target_view;
  VkImage target = s.image(d.width, d.height, target_format,
                           VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT, &target_view);
  VkAttachmentDescription att{};
  att.format = target_format;
  att.samples = VK_SAMPLE_COUNT_1_BIT;
  att.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
  att.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
  att.stencilLoadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
  att.stencilStoreOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
  att.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
  // The render pass itself leaves the target in the layout that the readback copy expects, so no
  // barrier() is needed for it.
  att.finalLayout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
  VkAttachmentReference ref{0, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL};
  VkSubpassDescription sub{};
  sub.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
  sub.colorAttachmentCount = 1;
  sub.pColorAttachments = &ref;
  // Makes the copy after the pass wait for the colour writes; without it the copy could read
  // unfinished pixels.
  VkSubpassDependency dep{};
  dep.srcSubpass = 0;
  dep.dstSubpass = VK_SUBPASS_EXTERNAL;
  dep.srcStageMask = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
  dep.dstStageMask = VK_PIPELINE_STAGE_TRANSFER_BIT;
  dep.srcAccessMask = VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
  dep.dstAccessMask = VK_ACCESS_TRANSFER_READ_BIT;
  VkRenderPassCreateInfo rpci{VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO};
  rpci.attachmentCount = 1;
  rpci.pAttachments = &att;
  rpci.subpassCount = 1;
  rpci.pSubpasses = &sub;
  rpci.dependencyCount = 1;
  rpci.pDependencies = &dep;
  VK_CHECK(vkCreateRenderPass(dev, &rpci, nullptr, &s.render_pass));
  VkFramebufferCreateInfo fci{VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO};
  fci.renderPass = s.render_pass;
  fci.attachmentCount = 1;
  fci.pAttachments = &target_view;
  fci.width = d.width;
  fci.height = d.height;
  fci.layers = 1;
  VK_CHECK(vkCreateFramebuffer(dev, &fci, nullptr, &s.framebuffer));

  // Pipeline: 16 float4 attributes of a 256-byte vertex, no culling, no blending.
  VkPipelineShaderStageCreateInfo st[2] = {{VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO},
                                           {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO}};
  st[0].stage = VK_SHADER_STAGE_VERTEX_BIT;
  st[0].module = s.module(vs);
  st[0].pName = "main";
  st[1].stage = VK_SHADER_STAGE_FRAGMENT_BIT;
  st[1].module = s.module(ps);
  st[1].pName = "main";
  VkVertexInputBindingDescription vb{0, 256, VK_VERTEX_INPUT_RATE_VERTEX};
  VkVertexInputAttributeDescription attrs[16];
  // Attribute i is at location i and byte 16 * i: ATTR3 starts at byte 48, and ATTR15 ends at 256,
  // the stride.
  for (u32 i = 0; i < 16; ++i) attrs[i] = {i, 0, VK_FORMAT_R32G32B32A32_SFLOAT, 16 * i};
  VkPipelineVertexInputStateCreateInfo vi{VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO};
  // In the fetch variant the state stays empty, as the vertex shader finds its data through
  // SV_VertexID.
  if (!fetch) {
    vi.vertexBindingDescriptionCount = 1;
    vi.pVertexBindingDescriptions = &vb;
    vi.vertexAttributeDescriptionCount = 16;
    vi.pVertexAttributeDescriptions = attrs;
  }
  VkPipelineInputAssemblyStateCreateInfo ia{VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO};
  ia.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
  // Direct3D's clip space has y up: a negative-height viewport keeps the image upright.
  VkViewport viewport{0, float(d.height), float(d.width), -float(d.height), 0, 1};
  VkRect2D scissor{{0, 0}, {d.width, d.height}};
  VkPipelineViewportStateCreateInfo vp{VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO};
  vp.viewportCount = 1;
  vp.pViewports = &viewport;
  vp.scissorCount = 1;
  vp.pScissors = &scissor;
  VkPipelineRasterizationStateCreateInfo rs{VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO};
  rs.polygonMode = VK_POLYGON_MODE_FILL;
  // Negative height also reverses the winding on screen; without culling that can't drop a
  // triangle.
  rs.cullMode = VK_CULL_MODE_NONE;
  rs.lineWidth = 1;
  VkPipelineMultisampleStateCreateInfo ms{VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO};
  ms.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
  VkPipelineColorBlendAttachmentState blend{};
  // Enables the four colour channels. The zeroed default would write none.
  blend.colorWriteMask = 0xF;
  VkPipelineColorBlendStateCreateInfo cb{VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO};
  cb.attachmentCount = 1;
  cb.pAttachments = &blend;
  VkGraphicsPipelineCreateInfo gpci{VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO};
  gpci.stageCount = 2;
  gpci.pStages = st;
  gpci.pVertexInputState = &vi;
  gpci.pInputAssemblyState = &ia;
  gpci.pViewportState = &vp;
  gpci.pRasterizationState = &rs;
  gpci.pMultisampleState = &ms;
  gpci.pColorBlendState = &cb;
  gpci.layout = s.pipeline_layout;
  gpci.renderPass = s.render_pass;
  VK_CHECK(vkCreateGraphicsPipelines(dev, VK_NULL_HANDLE, 1, &gpci, nullptr, &s.pipeline));

  // Draw, then copy the target into a readable buffer.
  VkBuffer vertices = s.buffer(VK_BUFFER_USAGE_VERTEX_BUFFER_BIT, d.vertices.data(), d.vertices.size() * 4);
  VkDeviceMemory readback_memory;
  // Widened before the multiplication so that it isn't done in 32 bits. An 8x8 target takes 256
  // bytes, or 1024 with floats.
  size_t readback_size = size_t(d.width) * d.height * texel;
  VkBuffer readback = s.buffer(VK_BUFFER_USAGE_TRANSFER_DST_BIT, nullptr, readback_size, &readback_memory);
  // Pixels the triangles don't cover read back as 0, 0, 0, 0.
  VkClearValue clear{};
  VkRenderPassBeginInfo rpbi{VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO};
  rpbi.renderPass = s.render_pass;
  rpbi.framebuffer = s.framebuffer;
  rpbi.renderArea = scissor;
  rpbi.clearValueCount = 1;
  rpbi.pClearValues = &clear;
  // Copies aren't allowed inside a render pass, so the uploads were recorded before this and the
  // readback follows its end.
  vkCmdBeginRenderPass(s.cmd, &rpbi, VK_SUBPASS_CONTENTS_INLINE);
  vkCmdBindPipeline(s.cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, s.pipeline);
  vkCmdBindDescriptorSets(s.cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, s.pipeline_layout, 0, 1, &set, 0, nullptr);
  VkDeviceSize zero = 0;
  if (!fetch) vkCmdBindVertexBuffers(s.cmd, 0, 1, &vertices, &zero);
  // A vertex is 64 floats, so 192 floats draw 3 vertices; an incomplete vertex at the end is
  // dropped.
  vkCmdDraw(s.cmd, fetch ? d.vertex_count : static_cast<u32>(d.vertices.size() / 64), 1, 0, 0);
  vkCmdEndRenderPass(s.cmd);
  VkBufferImageCopy copy{};
  copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
  copy.imageExtent = {d.width, d.height, 1};
  vkCmdCopyImageToBuffer(s.cmd, target, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, readback, 1, &copy);
  VK_CHECK(vkEndCommandBuffer(s.cmd));
  VkFenceCreateInfo fnci{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
  VK_CHECK(vkCreateFence(dev, &fnci, nullptr, &s.fence));
  VkSubmitInfo submit{VK_STRUCTURE_TYPE_SUBMIT_INFO};
  submit.commandBufferCount = 1;
  submit.pCommandBuffers = &s.cmd;
  VK_CHECK(vkQueueSubmit(ctx.queue, 1, &submit, s.fence));
  // Waits up to 10 seconds, given in nanoseconds. A timeout isn't VK_SUCCESS, so it ends as a
  // failure with the call's text.
  VK_CHECK(vkWaitForFences(dev, 1, &s.fence, VK_TRUE, 10ull * 1000 * 1000 * 1000));

  void* mapped;
  VK_CHECK(vkMapMemory(dev, readback_memory, 0, readback_size, 0, &mapped));
  out.width = d.width;
  out.height = d.height;
  // Four floats per pixel whatever the target format, so pixel_result::at works the same for both.
  out.rgba.resize(size_t(d.width) * d.height * 4);
  if (d.float_target) {
    // The float target already has the layout of `rgba`, so its 16 bytes per pixel are copied as
    // they are.
    std::memcpy(out.rgba.data(), mapped, readback_size);
  } else {
    const u8* bytes = static_cast<const u8*>(mapped);
    // Undoes the UNORM encoding: 255 gives 1.0 and 51 gives 0.2.
    for (size_t i = 0; i < out.rgba.size(); ++i) out.rgba[i] = bytes[i] / 255.0f;
  }
  vkUnmapMemory(dev, readback_memory);
}

}  // namespace

// Compiles both stages, checks that they fit together and only then touches Vulkan, so a shader
// error is reported even where no device exists. A failure from any step comes back as ok = false
// with its text; other exceptions, such as bad_alloc, pass through to the caller.
pixel_result pixel_harness_draw(const pixel_draw& draw) {
  pixel_result out;
  try {
    std::vector<u32> vs = compile_hlsl(draw.vertex_hlsl, EShLangVertex);
    std::vector<u32> ps = compile_hlsl(draw.pixel_hlsl, EShLangFragment);
    check_pairing(vs, ps);
    draw_vulkan(draw, vs, ps, out);
    out.ok = true;
  } catch (const failure& f) {
    out.ok = false;
    out.error = f.text;
  }
  return out;
}

// Builds three 64-float vertices for the vertex layout above. `attrs[i]` belongs to vertex i and
// is a flat run of floats starting at ATTR1, so its fifth float is ATTR2.x. Values can differ
// between vertices and are then interpolated: ATTR1.x of 0, 2, 0 runs from 0 at the left edge to 1
// at the right.
std::vector<float> pixel_fullscreen_triangle(const std::vector<std::vector<float>>& attrs) {
  // Clip-space corners (-1,-1), (3,-1), (-1,3) cover the square [-1,1]^2.
  const float corners[3][2] = {{-1, -1}, {3, -1}, {-1, 3}};
  // Zero-filled, so attributes that aren't given, and vertices past the end of `attrs`, read as 0.
  std::vector<float> v(3 * 64, 0.0f);
  for (u32 i = 0; i < 3; ++i) {
    float* vert = &v[i * 64];
    vert[0] = corners[i][0];
    vert[1] = corners[i][1];
    vert[2] = 0;
    // With w = 1 the corners are also the positions after the divide, and interpolation is linear
    // across the screen.
    vert[3] = 1;
    // Takes at most 60 floats, the room left behind the position; more are ignored, so one vertex
    // can't spill into the next.
    if (i < attrs.size())
      for (size_t k = 0; k < attrs[i].size() && k + 4 < 64; ++k) vert[4 + k] = attrs[i][k];
  }
  return v;
}

// Under the sanitizers: the software Vulkan driver keeps a few small allocations past
// its device's end; they are the driver's, not ours.
extern "C" const char* __lsan_default_suppressions() { return "leak:libvulkan_lvp.so\n"; }
