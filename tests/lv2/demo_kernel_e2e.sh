#!/usr/bin/env bash
# The demo title's kernel steps end to end, natively or under Wine: memory (one block of
# each allocator), locks (three counters under three locks with the default workers=4
# and iters=20000, then a smaller run, and the first-come order of three waiters),
# fibers (the scheduling order and an exit status) and printf (formats against their
# expected texts and counts). The start code sets TLS up first whatever only= selects.
#   demo_kernel_e2e.sh RUNNER VELMORA DISC   (RUNNER empty for a native build)
set -u
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
. "$here/../boot/run_velmora.sh" "$1" "$2"
disc=$3
cd "$work"

f1='%d %u %llx %.2f %s %d %X|'
t1='42 4294967295 1ffffffff 3.25 demo 7 10000|'
f2='[%5d] [%-6d] %08x %n|'
t2='[   42] [-1    ] ffffffff %n|'
PS3_ARGV="only=memory,locks,fibers,printf;printf=$f1;printf=$f2" velmora_run --game "$(host_path "$disc")"
[ "$rc" = 0 ] || fail "exit code $rc, expected 0"
tr -d '\r' <"$out_file" >"$work/out.txt"
expected=(
  '^\[demo\] memory: user 0x10000000 mapper 0x40000000 vm 0x60000000 heap 0x5[0-7][0-9A-F]{6}$'
  '^\[demo\] locks: lwmutex 80000 mutex 80000 semaphore 80000 expected 80000$'
  '^\[demo\] locks: fifo ABC$'
  '^\[demo\] fibers: order 2 3 2 1, F1 status 7$'
)
line=0
for pattern in "${expected[@]}"; do
  found=$(tail -n +"$((line + 1))" "$work/out.txt" | grep -n -m1 -E "$pattern" | cut -d: -f1)
  [ -n "$found" ] || fail "no line matching '$pattern' after line $line of standard output"
  line=$((line + found))
done
for t in "$t1" "$t2"; do
  grep -q -F "[PS3] $t[demo] printf: ${#t}" "$work/out.txt" || fail "no printf text '$t' with count ${#t}"
done
grep -q -x '\[demo\] done' "$work/out.txt" || fail "no [demo] done"
tls='[crt] sys_initialize_tls: block 0x0E000000, r13=0x0E007000 (seg 0x20100+8, mem 128)'
tr -d '\r' <"$err_file" | grep -q -x -F "$tls" || fail "the start code did not set TLS up first"

# Other sizes, and a step that needs no TLS still gets it from the start code.
PS3_ARGV="only=locks;workers=3;iters=500" velmora_run --game "$(host_path "$disc")"
[ "$rc" = 0 ] || fail "workers=3: exit code $rc, expected 0"
tr -d '\r' <"$out_file" | grep -q -x '\[demo\] locks: lwmutex 1500 mutex 1500 semaphore 1500 expected 1500' ||
  fail "workers=3;iters=500: no counter line of 1500"
PS3_ARGV="only=hello" velmora_run --game "$(host_path "$disc")"
tr -d '\r' <"$err_file" | grep -q -x -F "$tls" || fail "only=hello: the start code did not set TLS up"
echo "demo kernel steps: memory, locks, fibers and printf print their lines in both builds"
