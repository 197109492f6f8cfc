// The kernel's NID of a firmware name: the registries' SHA-1 rule, one implementation.
#include "hle/nid_sha1.h"
#include "lv2/lv2.h"

u32 lv2_nid_from_name(const char* name) { return nid_of_name(name); }
