// The SPURS firmware handlers: instances and their attributes, workloads and their
// attributes, ready counts and the workload flag, instance and workload information,
// idle requests and shutdown. Arguments are the firmware function's own (guest
// addresses as u32); each returns its CELL result, which goes to r3 sign-extended as
// the PPU calling convention has it. The registry rows reach them through hle_typed.
#pragma once
#include "guest_program.h"

// ---- Instances and attributes -----------------------------------------------------------
i32 cellSpursInitialize(u32 spurs, i32 nspus, i32 spu_priority, i32 ppu_priority, u32 exit_if_no_work);
i32 cellSpursInitializeWithAttribute(u32 spurs, u32 attr);
i32 cellSpursInitializeWithAttribute2(u32 spurs, u32 attr);
i32 cellSpursFinalize(u32 spurs);
i32 cellSpursAttributeInitialize(u32 attr, i32 nspus, i32 spu_priority, i32 ppu_priority, u32 exit_if_no_work);
i32 _cellSpursAttributeInitialize(u32 attr, u32 revision, u32 sdk_version, i32 nspus, i32 spu_priority,
                                  i32 ppu_priority, u32 exit_if_no_work);
i32 cellSpursAttributeSetNamePrefix(u32 attr, u32 name, u32 length);
// cellSpursAttributeSetSpuThreadGroupType and cellSpursAttributeEnableSpuPrintfIfAvailable.
i32 cellSpursAttributeAccept(u32 attr);
i32 cellSpursAttributeEnableSystemWorkload(u32 attr, u32 priority_table);
i32 cellSpursGetNumSpuThread(u32 spurs, u32 out);
i32 cellSpursSetMaxContention(u32 spurs, u32 wid, u32 maximum);
i32 cellSpursSetPriorities(u32 spurs, u32 wid, u32 priorities);
i32 cellSpursAttachLv2EventQueue(u32 spurs, u32 queue, u32 port_addr, u32 dynamic);
i32 cellSpursDetachLv2EventQueue(u32 spurs, u32 port);

// ---- Workloads -------------------------------------------------------------------------
i32 cellSpursAddWorkload(u32 spurs, u32 wid_out, u32 pm, u32 pm_size, u64 data, u32 priorities, u32 min_contention,
                         u32 max_contention);
i32 cellSpursAddWorkloadWithAttribute(u32 spurs, u32 wid_out, u32 attr);
i32 _cellSpursWorkloadAttributeInitialize(u32 attr, u32 revision, u32 sdk_version, u32 pm, u32 pm_size, u64 data,
                                          u32 priorities, u32 min_contention);
i32 cellSpursWorkloadAttributeInitialize(u32 attr, u32 revision, u32 sdk_version, u32 pm, u32 pm_size, u64 data,
                                         u32 priorities, u32 min_contention);
i32 cellSpursWorkloadAttributeSetName(u32 attr, u32 name_class, u32 name_instance);
i32 cellSpursGetWorkloadFlag(u32 spurs, u32 out);
i32 _cellSpursWorkloadFlagReceiver(u32 spurs, u32 wid, u32 set);
i32 cellSpursRemoveWorkload(u32 spurs, u32 wid);
i32 cellSpursReadyCountStore(u32 spurs, u32 wid, u32 value);
i32 cellSpursReadyCountSwap(u32 spurs, u32 wid, u32 old_out, u32 swap);
i32 cellSpursReadyCountCompareAndSwap(u32 spurs, u32 wid, u32 old_out, u32 compare, u32 swap);
i32 cellSpursWakeUp(u32 spurs);

// ---- Information, idle requests and shutdown -----------------------------------------------
i32 cellSpursRequestIdleSpu(u32 spurs, u32 wid, u32 count);
i32 cellSpursGetInfo(u32 spurs, u32 info);
i32 cellSpursSetExceptionEventHandler(u32 spurs, u32 handler);
i32 cellSpursGetWorkloadInfo(u32 spurs, u32 wid, u32 info);
i32 cellSpursShutdownWorkload(u32 spurs, u32 wid);
i32 cellSpursWaitForWorkloadShutdown(u32 spurs, u32 wid);

// ---- Runtime-internal entries ----------------------------------------------------------------
// Registers the context form of _cellSpursWorkloadAttributeInitialize in the override
// table under the NID of its name; start-up's override registration calls it once.
void cellSpurs_register_ctx_handlers();
// _cellSpursWorkloadAttributeInitialize with its ninth argument, the maximum contention,
// from the low word of the big-endian doubleword at r1 + 0x70, stored at attribute +36
// after a successful initialisation. r3 = the result, sign-extended.
void cellSpurs_workload_attribute_ctx_handler(ppu_context* ctx);
// Signal-notification write to a pseudo SPU thread (0x70000000 | index << 4 | spu):
// 0, or 0xFFFFFFFF for an index above 3, a free record or an SPU past the instance's.
u32 cellSpurs_post_snr(u32 id, u32 reg, u32 value);

// Registry rows of the runtime-internal entries, which the runtime itself calls by name
// (arguments are host values, as the profile and scan-out rows of GCM take them): the
// registration (answers 0); the profile counters (host pointers to a double and two
// u64 counts, null skips one); the diagnostic dump (a host text or null, get, put);
// the signal post.
u64 cellSpurs_register_ctx_handlers_row(u64, u64, u64, u64, u64, u64, u64, u64);
u64 cellSpurs_gprof_take_row(u64 seconds, u64 runs, u64 wakes, u64, u64, u64, u64, u64);
u64 cellSpurs_diag_dump_row(u64 reason, u64 get, u64 put, u64, u64, u64, u64, u64);
u64 cellSpurs_post_snr_row(u64 id, u64 reg, u64 value, u64, u64, u64, u64, u64);
