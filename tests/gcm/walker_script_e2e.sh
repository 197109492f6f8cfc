#!/usr/bin/env bash
# The command-buffer walker driven by hle_script's `drain` as the render loop drives it,
# natively or under the Wine runner:   walker_script_e2e.sh RUNNER HLE_SCRIPT
# A ring written word by word through the store path, put stored, one drain per line:
# each stop reason the script can reach, with get, put and the back jumps.
. "$(dirname "$0")/../support/script_e2e.sh" "$@"
unset GCM_FIFO_SEGMENT GCM_GET_EQ_PUT GCM_SEMA_ACQUIRE_MS GCM_REPORT_SPU_HOLD_MS GCM_FIFO_CIRCLE_PASSES

# run SCRIPT: the script on standard input; the answers without tagged log lines in $work/answers.
run() { run_hle - <"$1"; untagged "$out" >"$work/answers"; }

# The ring is the default context's, at IO 0 (guest 0x30000000); put is at 0x20002000.
cat >"$work/walk.txt" <<'SCRIPT'
drain
call _cellGcmInitBody 0x21000 0x100000 0x100000 0x30000000
call cellGcmSetDisplayBuffer 0 0 5120 1280 720
drain
# a flip marker with 4 bytes behind it
store32 0x30000000 0xFEAD0100
store32 0x20002000 0x8
drain
drain
# a jump to itself, then the word cleared
store32 0x30000008 0x20000008
store32 0x20002000 0x10
drain
store32 0x30000008 0
drain
# a call and a jump to unmapped IO: not taken, resync to put
store32 0x30000010 0x00500002
store32 0x20002000 0x20
drain
store32 0x30000020 0x20500000
store32 0x20002000 0x30
drain
# an acquire of label 1 for 5 (GCM_SEMA_ACQUIRE=1): waits, then passes once met
store32 0x30000030 0x00040064
store32 0x30000034 0x10
store32 0x30000038 0x00040068
store32 0x3000003C 5
store32 0x20002000 0x40
drain
store32 0x20000010 5
drain
# get without IO mapping: skipped to put
call cellGcm_syscall_set_fifo 0x40 0x00500000
drain
# 5 MiB of zero words: one drain walks 0x100000 of them
call cellGcmMapEaIoAddress 0x30100000 0x100000 0x400000
store32 0x20002000 0x4FFFF0
drain
# a wrapping jump back to the ring's start counts one back jump
store32 0x304FFFF0 0x20000000
store32 0x30000000 0x00040310
store32 0x30000004 1
store32 0x20002000 0x8
drain
SCRIPT
cat >"$work/walk.want" <<'WANT'
drain stop=none get=0x00000000 put=0x00000000 backjumps=0
r3 0x0000000000000000
r3 0x0000000000000000
drain stop=caught-up get=0x00000000 put=0x00000000 backjumps=0
drain stop=flip get=0x00000004 put=0x00000008 backjumps=0
drain stop=caught-up get=0x00000008 put=0x00000008 backjumps=0
drain stop=parked get=0x00000008 put=0x00000010 backjumps=0
drain stop=caught-up get=0x00000010 put=0x00000010 backjumps=0
drain stop=unmapped-CALL get=0x00000020 put=0x00000020 backjumps=0
drain stop=unmapped-JUMP get=0x00000030 put=0x00000030 backjumps=0
drain stop=semaphore get=0x00000038 put=0x00000040 backjumps=0
drain stop=caught-up get=0x00000040 put=0x00000040 backjumps=0
r3 0x0000000000000000
drain stop=no-io-mapping get=0x00000040 put=0x00000040 backjumps=0
r3 0x0000000000000000
drain stop=budget get=0x00400040 put=0x004FFFF0 backjumps=0
drain stop=caught-up get=0x00000008 put=0x00000008 backjumps=1
WANT
GCM_SEMA_ACQUIRE=1 run "$work/walk.txt"
[ "$rc" -eq 0 ] || fail "walk: exit code $rc"
diff -u "$work/walk.want" "$work/answers" || fail "walk: the drains stopped otherwise"
grep -q -F "[cellGcmSys] FIFO CALL to unmapped IO 0x00500000 (word 0x00500002)" "$err" || fail "no unmapped-call line"
grep -q -F "[cellGcmSys] FIFO resync (unmapped-JUMP) 0x00000020 -> put 0x00000030" "$err" || fail "no resync line"
grep -q -F "[cellSpurs] diag (unmapped-JUMP get=0x00000020 put=0x00000030)" "$err" || fail "resync hook not called"
grep -q -F "[cellGcmSys] FIFO get=0x00500000 has no IO mapping -- resyncing to put=0x00000040" "$err" ||
  fail "no no-io-mapping line"

# The ring reaches the method state and the recording back end: a clear, one primitive
# of two merged draws, a reference value flushed before it is published.
cat >"$work/backend.txt" <<'SCRIPT'
backend
call _cellGcmInitBody 0x21000 0x100000 0x100000 0x30000000
store32 0x30000000 0x00041D90
store32 0x30000004 0xFF336699
store32 0x30000008 0x00041D94
store32 0x3000000C 0xF0
store32 0x30000010 0x00041808
store32 0x30000014 5
store32 0x30000018 0x40081814
store32 0x3000001C 0x02000000
store32 0x30000020 0x02000003
store32 0x30000024 0x00041808
store32 0x30000028 0
store32 0x3000002C 0x00040050
store32 0x30000030 7
store32 0x20002000 0x34
drain
load32 0x20002008
SCRIPT
cat >"$work/backend.want" <<'WANT'
r3 0x0000000000000000
backend clear mask=0xF0 colour=0xFF336699 depth=0.000000 stencil=0
backend set_render_target
backend viewport
backend set_blend
backend set_depth_stencil
backend colour_mask
backend alpha_test
backend set_shader
backend set_vertex_attribs
backend draw_arrays prim=5 first=0 count=6
backend flush
drain stop=caught-up get=0x00000034 put=0x00000034 backjumps=0
mem 0x20002008 0x7
WANT
run "$work/backend.txt"
[ "$rc" -eq 0 ] || fail "backend: exit code $rc"
diff -u "$work/backend.want" "$work/answers" || fail "backend: the back end saw otherwise"
echo "walker script: ok"
