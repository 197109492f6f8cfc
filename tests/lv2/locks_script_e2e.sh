#!/usr/bin/env bash
# The kernel's locks and the lightweight firmware calls driven by hle_script as a game
# drives them, natively or under the Wine runner:   locks_script_e2e.sh RUNNER HLE_SCRIPT
# Each step below is "script line|the output line it must print" (no output: nothing
# after the bar); the run's standard error must hold the TLS line and the refused
# destroy of a held mutex.
. "$(dirname "$0")/../support/script_e2e.sh" "$@"
unset PS3_ARGV PS3_VERBOSE SEMTID PS3_SEMTRACE PS3_LWMUTEX_TRACE LWM_COUNT PS3_COND_SPURIOUS_MS PS3_COND_PEEK
R0='r3 0x0000000000000000'
EBUSY='r3 0xffffffff8001000a'
steps=(
  # a recursive mutex (attribute word +4 = 0x10) three deep, a condition that times out
  "store32 0x20104 0x10|"
  "sc 100 0x20000 0x20100|$R0"
  "load32 0x20000|mem 0x00020000 0x1"
  "sc 102 1 0|$R0"
  "sc 102 1 0|$R0"
  "sc 103 1|$R0"
  "sc 105 0x20004 1 0|$R0"
  "sc 107 1 3000|r3 0xffffffff8001000b"
  "sc 101 1|$EBUSY"
  "sc 104 1|$R0"
  "sc 104 1|$R0"
  "sc 104 1|$R0"
  "sc 104 1|r3 0xffffffff80010009"
  # a plain mutex: relock is refused at once
  "sc 100 0x20008 0|$R0"
  "sc 102 2 0|$R0"
  "sc 102 2 500|r3 0xffffffff80010008"
  "sc 104 2|$R0"
  "sc 106 1|$R0"
  "sc 101 1|$R0"
  # a semaphore: create refusals, post refusals, value
  "sc 90 0x2000c 0 0 0|r3 0xffffffff80010002"
  "sc 90 0x2000c 0 2 1|r3 0xffffffff80010002"
  "sc 90 0x2000c 0 1 2|$R0"
  "sc 94 1 0|r3 0xffffffff80010002"
  "sc 94 1 2|$EBUSY"
  "sc 94 1 1|$R0"
  "sc 114 1 0x20010|$R0"
  "load32 0x20010|mem 0x00020010 0x2"
  "sc 92 1 0|$R0"
  "sc 93 1|$R0"
  "sc 93 1|$EBUSY"
  "sc 92 1 2000|r3 0xffffffff8001000b"
  "sc 91 1|$R0"
  # a reader-writer lock
  "sc 120 0x20014 0|$R0"
  "sc 122 1 0|$R0"
  "sc 123 1|$R0"
  "sc 148 1|$EBUSY"
  "sc 121 1|$EBUSY"
  "sc 124 1|$R0"
  "sc 124 1|$R0"
  "sc 124 1|r3 0xffffffff80010009"
  "sc 125 1 0|$R0"
  "sc 125 1 0|r3 0xffffffff80010008"
  "sc 127 1|$R0"
  "sc 121 1|$R0"
  # a lightweight mutex and condition
  "call sys_lwmutex_create 0x20200 0|$R0"
  "call sys_lwmutex_lock 0x20200 0|$R0"
  "call sys_lwmutex_lock 0x20200 0|$R0"
  "load32 0x2020c|mem 0x0002020c 0x2"
  "call sys_lwcond_create 0x20220 0x20200|$R0"
  "load32 0x20224|mem 0x00020224 0x4d"
  "call sys_lwcond_signal_to 0x20220 5|r3 0xffffffff80010002"
  "call sys_lwcond_wait 0x20220 1500|r3 0xffffffff8001000b"
  "load32 0x2020c|mem 0x0002020c 0x2"
  "call sys_lwmutex_unlock 0x20200|$R0"
  "call sys_lwmutex_unlock 0x20200|$R0"
  "load32 0x20200|mem 0x00020200 0x0"
  "call sys_lwmutex_trylock 0x20200|$R0"
  "call sys_lwmutex_lock 0 0|r3 0xffffffff80010002"
  # a spinlock, the stack test, TLS
  "call sys_spinlock_initialize 0x20300|r3 0x0000000000020300"
  "call sys_spinlock_trylock 0x20300|$R0"
  "call sys_spinlock_trylock 0x20300|$EBUSY"
  "call sys_spinlock_unlock 0x20300|r3 0x0000000000020300"
  "call sys_process_is_stack 0x0fffffff|r3 0x0000000000000001"
  "call sys_process_is_stack 0xd0001000|r3 0x0000000000000001"
  "call sys_process_is_stack 0x10000000|$R0"
  "call sys_initialize_tls 0 0 0 0x100|$R0"
)
: >"$work/locks.txt"
expected=()
for s in "${steps[@]}"; do
  echo "${s%%|*}" >>"$work/locks.txt"
  [ -n "${s#*|}" ] && expected+=("${s#*|}")
done

run_hle "$work/locks.txt"
[ "$rc" = 0 ] || fail "exit code $rc"
untagged "$out" >"$work/answers"
for i in "${!expected[@]}"; do
  got=$(sed -n "$((i + 1))p" "$work/answers")
  [ "$got" = "${expected[$i]}" ] || fail "output line $((i + 1)) is '$got', expected '${expected[$i]}'"
done
[ "$(wc -l <"$work/answers")" = "${#expected[@]}" ] || fail "$(wc -l <"$work/answers") lines, expected ${#expected[@]}"
grep -q "^\[crt\] sys_initialize_tls: block 0x0E000000, r13=0x0E007000 (seg 0x0+0, mem 256)" "$err" ||
  fail "no TLS line on standard error"
grep -q "^\[mutex\] destroy of mutex 1 '' refused: owner tid=1 count=3 waiters=0 (EBUSY)" "$err" ||
  fail "no refused-destroy line on standard error"
echo "kernel locks and lightweight calls through hle_script: ${#expected[@]} answers as expected"
