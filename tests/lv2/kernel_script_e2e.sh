#!/usr/bin/env bash
# The kernel's threads, time, events and timers driven by hle_script as a game drives
# them, natively or under the Wine runner:   kernel_script_e2e.sh RUNNER HLE_SCRIPT
# A thread created through the firmware runs the script's function and is joined with
# its status; a port sends into a queue; a flag waits and clears; a timer ticks exactly
# one period apart; the current time agrees with `date +%s`.
. "$(dirname "$0")/../support/script_e2e.sh" "$@"
unset PS3_ARGV PS3_VERBOSE QOPH_EVT_LENIENT QOPH_NO_PORTROUTE PPU_THREADGATE PS3_PRIO_START

cat >"$work/kernel.txt" <<'SCRIPT'
call sys_time_get_system_time
sc 147
sc 145 0x20000 0
load64 0x20000
# a thread: created through the firmware, it runs the script's function, whose return is its status
func 0x21000 0x51
call sys_ppu_thread_create 0x20020 0x21000 7 1000 0x10000 1 0
sc 44 2 0x20028
load64 0x20028
sc 44 2 0x20028
sc 48 200 0x20030
load32 0x20030
call sys_interrupt_tag_create 0x20034 0 2
load32 0x20034
# a port into a queue, a short receive on the empty queue, destroy while empty
sc 128 0x20040 0 0x1234 0
sc 134 0x20044 1 0xAB
sc 136 1 1
sc 138 1 11 22 33
sc 130 1 0x20100 0
dump 0x20100 32
sc 130 1 0x20100 500
# a flag: AND with clear on bits 0x6 of 0x7 leaves 0x1; trywait then fails
sc 82 0x20048 0 0x7
sc 85 1 0x6 0x11 0x20050 0
load64 0x20050
sc 86 1 0x6 0x01 0x20050
load64 0x20050
# a 2000 us timer on the queue: two ticks, their fourth words one period apart
sc 70 0x20060
sc 75 1 1 0x99 1 2
sc 73 1 0 2000
sc 130 1 0x20100 1000000
load64 0x20118
sc 130 1 0x20100 1000000
load64 0x20118
sc 71 1
sc 129 1 0
sc 129 1 0
SCRIPT

run_hle "$work/kernel.txt"
[ "$rc" = 0 ] || fail "exit code $rc"
untagged "$out" >"$work/answers"
now=$(date +%s)

line() { sed -n "${1}p" "$work/answers"; }
R0='r3 0x0000000000000000'
expect() {  # expect N TEXT: line N is exactly TEXT
  [ "$(line "$1")" = "$2" ] || fail "line $1 is '$(line "$1")', expected '$2'"
}
[[ "$(line 1)" =~ ^r3\ 0x[0-9a-f]{16}$ ]] || fail "no system time"
expect 2 'r3 0x0000000004c1a6c0'  # 79,800,000
expect 3 "$R0"
seconds=$(( $(line 4 | cut -d' ' -f3) ))
[ $((now - seconds)) -le 1 ] && [ $((seconds - now)) -le 1 ] || fail "current time $seconds, date says $now"
# The new thread's callback line may come before or after the creation's result.
cb='callback 0x00021000 r3=0x0000000000000007 r4=0x0000000000000000 r5=0x0000000000000000 r6=0x0000000000000000 thread=other'
pair="$(line 5)|$(line 6)"
[ "$pair" = "$R0|$cb" ] || [ "$pair" = "$cb|$R0" ] || fail "lines 5-6 are '$pair'"
expect 7 "$R0"
expect 8 'mem 0x00020028 0x51'
expect 9 'r3 0xffffffff80010005'  # joined: the slot is free
expect 10 "$R0"
expect 11 'mem 0x00020030 0x3e8'
expect 12 "$R0"
expect 13 'mem 0x00020034 0x0'
for n in 14 15 16 17 18; do expect $n "$R0"; done
expect 19 'bytes 0x00020100 00000000000000ab000000000000000b00000000000000160000000000000021'
expect 20 'r3 0xffffffff8001000b'
expect 21 "$R0"
expect 22 "$R0"
expect 23 'mem 0x00020050 0x7'
expect 24 'r3 0xffffffff8001000a'
expect 25 'mem 0x00020050 0x1'
for n in 26 27 28 29; do expect $n "$R0"; done
first=$(( $(line 30 | cut -d' ' -f3) ))
expect 31 "$R0"
second=$(( $(line 32 | cut -d' ' -f3) ))
[ $((second - first)) = 2000 ] || fail "ticks $first and $second are not 2000 us apart"
expect 33 "$R0"
expect 34 "$R0"
expect 35 'r3 0xffffffff80010005'
[ "$(wc -l <"$work/answers")" = 35 ] || fail "$(wc -l <"$work/answers") lines, expected 35"
echo "kernel calls through hle_script: thread, time, port, queue, flag and timer as expected"
