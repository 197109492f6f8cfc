// Text patches of translated pixel shaders: coordinate scale of unnormalised
// textures, sRGB output, and the alpha test as a discard. They find the exact texts
// the translator writes (rsx_fp_texts.h).
#include <cstdio>
#include <cstring>

#include "shaders/rsx_fp.h"
#include "shaders/rsx_fp_support.h"
#include "shaders/rsx_fp_texts.h"
#include "shaders/text_appender.h"

namespace {

// Edits finished shader text in place, within the caller's capacity. The coordinate patch inserts
// a factor into matching sample calls one by one. The other two replace the final return
// statement: its expression is copied into a local variable, which is then changed or tested
// before being returned. They build the new ending in a separate buffer and check the room before
// the first write, which is why a failure leaves the text as it was.
constexpr size_t k_srgb_fn_chars = sizeof(RSX_FP_SRGB_OUTPUT_FN) - 1;
static_assert(k_srgb_fn_chars == 357, "the sRGB output function's length is part of the patch's contract");

// Length of a text that is NUL-terminated within capacity, or -1.
long text_length(const char* text, u32 capacity) {
  // Checking for the NUL inside the capacity first is what keeps the later strstr searches within
  // the buffer.
  if (!text || capacity == 0) return -1;
  const void* nul = std::memchr(text, 0, capacity);
  return nul ? static_cast<const char*>(nul) - text : -1;
}

// Advances by one character per hit, so overlapping matches are seen too; null when there is none.
const char* last_of(const char* text, const char* needle) {
  const char* last = nullptr;
  for (const char* p = std::strstr(text, needle); p; p = std::strstr(p + 1, needle)) last = p;
  return last;
}

// The last "    return " and its expression up to the next ";\n}\n" (1-95 characters).
bool final_return(const char* text, const char** ret, const char** expr, size_t* expr_len, const char** after) {
  *ret = last_of(text, RSX_FP_RETURN);
  if (!*ret) return false;
  *expr = *ret + std::strlen(RSX_FP_RETURN);
  // The first terminator after the last return ends the expression. The length check below keeps
  // out an empty expression and one beyond the patch's limit.
  const char* end = std::strstr(*expr, RSX_FP_RETURN_END);
  if (!end) return false;
  *expr_len = static_cast<size_t>(end - *expr);
  *after = end + std::strlen(RSX_FP_RETURN_END);
  return *expr_len >= 1 && *expr_len <= RSX_FP_PATCH_EXPRESSION_CHARS;
}

// Both texts must have the same length: only strlen(from) bytes are copied over and nothing is
// shifted.
void replace_all(char* text, const char* from, const char* to) {
  size_t n = std::strlen(from);
  for (char* p = std::strstr(text, from); p; p = std::strstr(p + n, from)) std::memcpy(p, to, n);
}

// The parenthesis that closes the call whose opening parenthesis is at `open`.
char* closing_paren(char* open) {
  // Counts nesting, so calls inside the coordinate are skipped: in "(a, f(b))" the second ")"
  // brings the count to zero and is returned. Null when the text ends first.
  int nesting = 0;
  for (char* p = open; *p; ++p) {
    if (*p == '(') ++nesting;
    if (*p == ')' && --nesting == 0) return p;
  }
  return nullptr;
}

}  // namespace

int rsx_fp_patch_texcoord_scale(char* text, u32 capacity, u32 unit_mask, const rsx_fp_texture_size sizes[16],
                                u32 excluded_mask, u32 volume_mask) {
  long length = text_length(text, capacity);
  if (length < 0 || !sizes) return -1;
  int insertions = 0;
  for (u32 u = 0; u < RSX_FP_TEXTURE_UNITS; ++u) {
    if (!((unit_mask >> u) & 1u) || ((excluded_mask >> u) & 1u)) continue;
    const rsx_fp_texture_size& size = sizes[u];
    bool volume = (volume_mask >> u) & 1u;
    // A unit without a known size is left unscaled, which also avoids dividing by zero; depth
    // matters only for volumes.
    if (size.width == 0 || size.height == 0 || (volume && size.depth == 0)) continue;
    // "%.9g" writes the C locale's decimal point (LC_NUMERIC is never changed).
    char scale[96];
    if (volume)
      text_format(scale, sizeof scale, " * float3(%.9g, %.9g, %.9g)", 1.0 / size.width, 1.0 / size.height,
                  1.0 / size.depth);
    else
      text_format(scale, sizeof scale, " * float2(%.9g, %.9g)", 1.0 / size.width, 1.0 / size.height);
    // A 512 x 256 texture gives " * float2(0.001953125, 0.00390625)", placed just before the
    // call's closing parenthesis.
    size_t scale_len = std::strlen(scale);
    // Both spellings of the texture name are tried, as the header declares either the array or
    // single textures.
    char patterns[2][48];
    text_format(patterns[0], sizeof patterns[0], RSX_FP_SAMPLE_ARRAY, u, u);
    text_format(patterns[1], sizeof patterns[1], RSX_FP_SAMPLE_SINGLE, u, u);
    for (const char* pattern : patterns) {
      for (char* hit = std::strstr(text, pattern); hit; hit = std::strstr(text, pattern)) {
        char* close = closing_paren(std::strchr(hit, '('));
        if (!close) break;
        // length excludes the NUL, hence the + 1. The markers are turned back into the normal name
        // before leaving, so the text keeps its earlier insertions but no altered names.
        if (u64(length) + scale_len + 1 > capacity) {
          replace_all(text, "rsx_TEX", "rsx_tex");
          return -1;
        }
        // memmove because the ranges overlap; the count takes in the NUL.
        std::memmove(close + scale_len, close, static_cast<size_t>(text + length - close) + 1);
        std::memcpy(close, scale, scale_len);
        length += static_cast<long>(scale_len);
        // The capitals stop the same call from matching again, which would scale it twice and
        // never end the loop. They have the same length as the original, so no offset moves.
        std::memcpy(hit, "rsx_TEX", 7);  // handled: the search starts again from the top
        ++insertions;
      }
    }
    replace_all(text, "rsx_TEX", "rsx_tex");
  }
  return insertions;
}

int rsx_fp_patch_srgb_output(char* text, u32 capacity) {
  long length = text_length(text, capacity);
  // Finding the function's name means the text was patched before; a second pass would encode the
  // colours twice.
  if (length < 0 || std::strstr(text, RSX_FP_SRGB_OUTPUT_NAME)) return -1;
  const char *ret, *expr, *after;
  size_t expr_len;
  // The return must also close the whole text, since everything from it onward is replaced.
  if (!final_return(text, &ret, &expr, &expr_len, &after) || *after != 0) return -1;
  bool structure = std::strstr(text, RSX_FP_OUTPUT_STRUCT) != nullptr;
  char tail[RSX_FP_SRGB_TAIL_CHARS + 1];
  text_appender t(tail, sizeof tail);
  t.appendf("    %s _rsx_color_out = %.*s;\n", structure ? "PSOutput" : "float4", static_cast<int>(expr_len), expr);
  // Only members the header declared are encoded, found by their exact declaration text; the depth
  // output is left alone.
  if (structure) {
    bool any = false;
    for (u32 k = 0; k < 4; ++k) {
      char member[48];
      text_format(member, sizeof member, RSX_FP_OUTPUT_MEMBER, k, k);
      if (!std::strstr(text, member)) continue;
      any = true;
      t.appendf("    _rsx_color_out.t%u = _rsx_srgb_output(_rsx_color_out.t%u);\n", k, k);
    }
    if (!any) return -1;
  } else {
    t.append("    _rsx_color_out = _rsx_srgb_output(_rsx_color_out);\n");
  }
  t.append("    return _rsx_color_out;\n}\n");
  if (!t.ok) return -1;
  size_t ret_offset = static_cast<size_t>(ret - text);
  // Room for the kept text, the new ending, the function put in front and the NUL: 1000 + 150 +
  // 357 + 1 needs a capacity of 1508.
  if (u64(ret_offset) + t.length + k_srgb_fn_chars + 1 > capacity) return -1;
  // The order counts: the ending goes in while ret_offset still holds, then the whole text moves
  // up, and the gap at the front takes the function, which must be declared before main.
  std::memcpy(text + ret_offset, tail, t.length + 1);
  std::memmove(text + k_srgb_fn_chars, text, ret_offset + t.length + 1);
  std::memcpy(text, RSX_FP_SRGB_OUTPUT_FN, k_srgb_fn_chars);
  return 1;
}

// The new ending reads fp_alpha, which the header declares only with constants_in_buffer, so the
// shader must have been translated in that form.
int rsx_fp_patch_alpha_test(char* text, u32 capacity, u32 alpha_func) {
  long length = text_length(text, capacity);
  if (length < 0) return -1;
  // Values outside the range add no test, so no pixel is discarded.
  if (alpha_func < 0x200 || alpha_func > 0x206) return 0;
  const char *ret, *expr, *after;
  size_t expr_len;
  if (!final_return(text, &ret, &expr, &expr_len, &after)) return -1;
  bool structure = std::strstr(text, RSX_FP_OUTPUT_STRUCT) != nullptr;
  static const char* const k_ops[6] = {"<", "==", "<=", ">", "!=", ">="};
  char condition[64];
  // 0x200 gives "false", so every pixel is discarded. The others index k_ops from 0x201: 0x204
  // gives ">", and an alpha equal to the reference is discarded. With several outputs only t0's
  // alpha decides.
  if (alpha_func == 0x200)
    text_format(condition, sizeof condition, "false");
  else
    text_format(condition, sizeof condition, "%s.a %s _rsx_alpha_ref", structure ? "_rsx_out.t0" : "_rsx_out",
                k_ops[alpha_func - 0x201]);
  char tail[RSX_FP_ALPHA_TAIL_CHARS + 1];
  int n = text_format(tail, sizeof tail,
                      "    %s _rsx_out = %.*s;\n    const float _rsx_alpha_ref = fp_alpha.x;\n"
                      "    if (!(%s)) discard;\n    return _rsx_out;\n}\n",
                      structure ? "PSOutput" : "float4", static_cast<int>(expr_len), expr, condition);
  if (n < 0) return -1;
  size_t ret_offset = static_cast<size_t>(ret - text);
  // The expression was already copied into tail, so overwriting the old return cannot damage it.
  if (u64(ret_offset) + static_cast<u32>(n) + 1 > capacity) return -1;
  std::memcpy(text + ret_offset, tail, static_cast<size_t>(n) + 1);
  return 1;
}
