// The SPURS job-chain firmware handlers: the job-chain attribute, creating, running,
// kicking, shutting down and joining a chain, its id and error, and job guards.
// Arguments are the firmware function's own (guest addresses as u32); each returns its
// CELL result. The registry rows reach them through hle_typed.
#pragma once
#include "guest_types.h"

inline constexpr u32 SPURS_JC_ERR_NULL = 0x80410911;      // a null argument
inline constexpr u32 SPURS_JC_ERR_NO_GUARD = 0x80410901;  // every guard record is in use
inline constexpr u32 SPURS_JC_ERR_UNKNOWN_GUARD = 0x80410902;

i32 _cellSpursJobChainAttributeInitialize(u32 revision, u32 sdk_version, u32 attr, u32 list, u32 desc_size,
                                          u32 max_grab, u32 priorities, u32 max_contention);
i32 cellSpursJobChainAttributeSetName(u32 attr, u32 name);
i32 cellSpursCreateJobChainWithAttribute(u32 spurs, u32 chain, u32 attr);
i32 cellSpursCreateJobChain(u32 spurs, u32 chain, u32 list, u32 desc_size, u32 max_grab, u32 priorities,
                            u32 max_contention, u32 auto_request);
i32 cellSpursRunJobChain(u32 chain);
i32 cellSpursKickJobChain(u32 chain);
i32 cellSpursShutdownJobChain(u32 chain);
i32 cellSpursJoinJobChain(u32 chain);
i32 cellSpursJobChainGetError(u32 chain, u32 cause_out);
i32 cellSpursGetJobChainId(u32 chain, u32 id_out);
i32 cellSpursJobGuardInitialize(u32 chain, u32 guard, u32 notify_count, u32 spu_count, u32 auto_reset);
i32 cellSpursJobGuardNotify(u32 guard);
i32 cellSpursJobGuardReset(u32 guard);
