#!/usr/bin/env bash
# The demo title's SPU steps beside the DMA one, natively or under Wine: the mailbox
# step's 16 user events and group exit; the raw SPU step; the interp step's untranslated program with and
# without the interpreter (and the interp=1 setting that requires its word); and the
# whole demo with the lockstep scheduler armed.
#   demo_spu_steps_e2e.sh RUNNER VELMORA DISC   (RUNNER empty for a native build)
set -u
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
. "$here/../boot/run_velmora.sh" "$1" "$2"
disc=$(host_path "$3")
cd "$work"
# The program leaves (1 + ... + 1000) XOR 0x15A.
word=$(printf '0x%08X' $(( (1000 * 1001 / 2) ^ 0x15A )))

# The four steps with no switch set: the mailbox step's events and group exit, the
# untranslated program not run, the raw SPU's answer through its registers, and only
# always-on lines of the SPU runtime on standard error.
spu_tags='^\[(spu|SPU|ch-|mfc|irq|lockstep|gate1|pchist|dspdesc|ibranch|rwh|argwatch|step\]|spurs-job|spurs-pm)'
grep -v '^#' "$here/spu_stderr_allow.txt" >"$work/allow.txt"
allowed() { tr -d '\r' <"$err_file" | grep -E -- "$spu_tags" | grep -v -E -f "$work/allow.txt"; }

PS3_ARGV="only=spu,mailbox,interp,rawspu" velmora_run --game "$disc"
[ "$rc" = 0 ] || fail "mailbox: exit code $rc, expected 0"
unexpected=$(allowed)
[ -z "$unexpected" ] || fail "standard error lines outside tests/spu/spu_stderr_allow.txt: $unexpected"
expect_in_order "$out_file" '^\[demo\] spu: dma sum ' '^\[demo\] interp: not interpreted$' \
  '^\[SPU\] thread_connect_event tid=0x[0-9A-F]+ queue=0x[0-9A-F]+ et=0x1 spup=0x1$' \
  '^\[SPU\] write_spu_mb tid=0x[0-9A-F]+ val=0x00000100 -> live worker$' \
  '^\[SPU\] tid=0x[0-9A-F]+ stopped \(status=0x2 pc=0x02000 code=0x101\) -> status=0 group-exit$' \
  '^\[demo\] mailbox: 16 events, join cause 1 status 16$' \
  '^\[spu-raw\] spu0 proxy-loaded LS 0x00000\.\.0x00010 fp=0x[0-9A-F]{16} npc=0x00000 -> lifted entry registered$' \
  '^\[demo\] rawspu: sent 0x0000BEE5, answer 0x0000BEE6$' '^\[demo\] done$'

PS3_ARGV="only=interp" velmora_run --game "$disc"
[ "$rc" = 0 ] || fail "without the interpreter: exit code $rc, expected 0"
expect_in_order "$out_file" '^\[SPU\] group_start id=0x[0-9A-F]+ \(1 thread\(s\), none spawned: 0 ran synchronously, 1 had no fallback\)$' \
  '^\[demo\] interp: not interpreted$' '^\[demo\] done$'

RD_SPU_INTERP=1 PS3_ARGV="only=interp;interp=1" velmora_run --game "$disc"
[ "$rc" = 0 ] || fail "interpreted: exit code $rc, expected 0"
expect_in_order "$out_file" \
  '^\[SPU-INTERP\] tid=0x2000 entry=0x01000 img=0x[0-9A-F]{8} args=0x[0-9A-F]{8} -> interpreting$' \
  "^\[SPU->PPU\] mbox deliver spu=0x2000 intr=1 val=$word -> q=[0-9]+$" \
  '^\[SPU-INTERP\] tid=0x2000 done \(stop=0x102, 4006 insns, last pc=0x01020\)$' \
  "^\[demo\] interp: word $word$" '^\[demo\] done$'

PS3_ARGV="only=interp;interp=1" velmora_run --game "$disc"
[ "$rc" = 1 ] || fail "interp=1 without the interpreter: exit code $rc, expected 1"
expect_in_order "$out_file" '^\[demo\] interp: failed at no word arrived$' '^\[demo\] failed: interp$'

sum=0
for ((i = 0; i < 16384; i++)); do sum=$((sum + ((i * 7 + 3) % 256 + 1) % 256)); done
# The whole demo (30 frames) under the lockstep scheduler: every step still succeeds.
SPU_LOCKSTEP=1 RD_SPU_INTERP=1 PS3_ARGV="frames=30" velmora_run --game "$disc"
[ "$rc" = 0 ] || fail "under the lockstep scheduler: exit code $rc, expected 0"
expect_in_order "$err_file" '^\[lockstep\] ARMED quantum=65536 '
expect_in_order "$out_file" "^\[demo\] spu: dma sum $sum$" "^\[demo\] interp: word $word$" '^\[demo\] frames: ok$' \
  '^\[demo\] done$'
echo "demo mailbox, interp and lockstep runs: word $word, dma sum $sum in this build"
