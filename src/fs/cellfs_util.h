// Main-registry file calls without an override row (arguments in the firmware
// function's order; kernel result codes).
#pragma once
#include "guest_types.h"

u32 cellFsTruncate(u32 path, u64 size);
u32 cellFsRename(u32 from, u32 to);
u32 cellFsUtilMkdirAll(u32 path);
u32 cellFsUtilGetFileSize(u32 path, u32 size_out);
u32 cellFsUtilReadFile(u32 path, u32 buf, u32 length, u32 count);
u32 cellFsUtilWriteFile(u32 path, u32 buf, u32 length, u32 count);
u32 cellFsUtilCopyFile(u32 source, u32 destination);
u32 cellFsUtilExists(u32 path);
