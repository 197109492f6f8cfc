// The SPURS attribute calls: initialisation, the name prefix, and the settings the
// runtime accepts without storing them.
#include <cstdio>
#include <cstring>

#include "spurs/cellSpurs.h"
#include "spurs/spurs_attribute.h"
#include "spurs/spurs_internal.h"

namespace {

// Stores the value in host byte order, unlike the guest's big-endian words. spurs_attribute_read
// copies the field back the same way, so both sides must change together.
template <typename T>
void put_host(u32 ea, T value) {
  std::memcpy(spurs_ptr(ea), &value, sizeof value);
}

u32 attribute_initialize(u32 attr, i32 nspus, i32 spu_priority) {
  if (attr == 0) return SPURS_ERR_NULL;
  std::memset(spurs_ptr(attr), 0, SPURS_ATTR_SIZE);
  // A count outside the range becomes 1 instead of failing the call, so 0 or -3 gives a one-SPU
  // attribute; the log line still shows the count as passed.
  const bool fits = nspus >= 1 && nspus <= static_cast<i32>(SPURS_ATTR_MAX_SPUS);
  put_host<i32>(attr + SPURS_ATTR_NSPUS, fits ? nspus : 1);
  for (u32 k = 0; k < 8; k++) put_host<i32>(attr + SPURS_ATTR_PRIORITIES + 4 * k, spu_priority);
  std::printf("[cellSpurs] AttributeInitialize(nSpus=%d)\n", nspus);
  return 0;
}

}  // namespace

spurs_attribute spurs_attribute_read(u32 attr) {
  spurs_attribute a{};
  std::memcpy(&a.nspus, spurs_ptr(attr + SPURS_ATTR_NSPUS), sizeof a.nspus);
  std::memcpy(a.name, spurs_ptr(attr + SPURS_ATTR_NAME), SPURS_NAME_MAX);
  a.name[SPURS_NAME_MAX] = '\0';
  return a;
}

i32 cellSpursAttributeInitialize(u32 attr, i32 nspus, i32 spu_priority, i32, u32) {
  return attribute_initialize(attr, nspus, spu_priority);
}

i32 _cellSpursAttributeInitialize(u32 attr, u32, u32, i32 nspus, i32 spu_priority, i32, u32) {
  return attribute_initialize(attr, nspus, spu_priority);
}

i32 cellSpursAttributeSetNamePrefix(u32 attr, u32 name, u32 length) {
  if (attr == 0) return SPURS_ERR_NULL;
  // Succeeds without touching a name set earlier.
  if (name == 0 || length == 0) return 0;
  // A length of 20 keeps 15 bytes, while the length field still records 20. The zero-filled buffer
  // is copied whole, so the name always ends in NUL and no tail of a longer earlier name survives.
  const u32 kept = length < SPURS_NAME_MAX ? length : SPURS_NAME_MAX;
  u8 bytes[SPURS_NAME_MAX + 1] = {};
  std::memcpy(bytes, spurs_ptr(name), kept);
  std::memcpy(spurs_ptr(attr + SPURS_ATTR_NAME), bytes, sizeof bytes);
  put_host<i32>(attr + SPURS_ATTR_NAME_LENGTH, static_cast<i32>(length));
  return 0;
}

i32 cellSpursAttributeAccept(u32 attr) { return attr == 0 ? SPURS_ERR_NULL : 0; }

i32 cellSpursAttributeEnableSystemWorkload(u32 attr, u32 priority_table) {
  if (attr == 0 || priority_table == 0) return SPURS_ERR_NULL;
  // Checked after null, so a misaligned attribute with a null table reports the null error.
  if ((attr & 7) != 0) return SPURS_ERR_ALIGN;
  return 0;
}
