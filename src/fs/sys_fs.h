// The file-system system calls 801-809, 811-814, 818 and 820, over file rows
// (descriptors 3-258, one number space with the file calls) and directory rows
// (descriptors 1-64).
#pragma once
#include "lv2/lv2.h"

// The installer of lv2_init: clears both tables and enters the 15 handlers.
void sys_fs_register_syscalls(lv2_syscall_fn* table);
// True for 3-258 when a file row of the system calls holds the number (the file
// calls' allocator asks it with fs_fd_mutex held).
bool sys_fs_fd_in_use(i32 fd);
// Closes every row. Tests only.
void sys_fs_reset();
