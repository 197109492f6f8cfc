#!/usr/bin/env bash
# hle_script from outside, natively or under the Wine runner:
#   hle_script_e2e.sh RUNNER HLE_SCRIPT   (RUNNER empty for a native build)
# One script with every line kind, given as a file and on standard input with CR LF
# line ends; a table of bad scripts (exit code 2, the line number, nothing run); and
# the script's own process-exit call.
. "$(dirname "$0")/../support/script_e2e.sh" "$@"
unset PS3_SDK_VERSION PS3_HLE_UNRESOLVED PS3_VFS_ROOT PS3_ARGV

# ---- Every line kind ---------------------------------------------------------------
cat >"$work/good.txt" <<'EOF'
# cellSysmodule: the load flag set, reported and cleared; an unknown id
call cellSysmoduleIsLoaded 0x0011
call cellSysmoduleLoadModule 0x0011
call cellSysmoduleIsLoaded	0x0011
call cellSysmoduleUnloadModule 17
call cellSysmoduleIsLoaded 0x0011
call cellSysmoduleLoadModule 0xBEEF

# a stub row's fixed answer, a transitional row, a name no table holds
call cellCameraGetBufferInfoEx 0 0
call TRANSITIONAL_ROW 0 0 0
call hle_script_no_such_function 1
# system calls: the process id, the SDK version into guest memory, the console write
sc 1
sc 25 0 0x10200
load32 0x10200
str 0x10000 hello from the script
store8 0x10015 10
sc 403 0 0x10000 22 0x10100
load32 0x10100
# stores of every width, read back big-endian
store8 0x20000 -1
store16 0x20002 0x1234
store32 0x20004 -0x76543211
store64 0x20008 0x0123456789ABCDEF
store16 0x20010 -2
dump 0x20000 18
load8 0x20000
load16 0x20002
load32 0x20004
load64 0x20008
load16 0x20010
fill 0x30000 DEADbeef00
dump 0x30000 5
dump 0x30000 0
# a function of the script's own, called back on the script thread
func 0x40000 0x55
gcall 0x40000 1 2 3 -4
func 0x40010
gcall 0x40010 7
clock
sleep 50
clock
EOF
cat >"$work/want.txt" <<'EOF'
r3 0x0000000080012003
r3 0x0000000000000000
r3 0x0000000000000000
r3 0x0000000000000000
r3 0x0000000080012003
r3 0x0000000080012002
r3 0x0000000080140805
r3 0x0000000000000000
r3 0x0000000000000000
r3 0x00000000000003e9
r3 0x0000000000000000
mem 0x00010200 0x350001
hello from the script
r3 0x0000000000000000
mem 0x00010100 0x16
bytes 0x00020000 ff00123489abcdef0123456789abcdeffffe
mem 0x00020000 0xff
mem 0x00020002 0x1234
mem 0x00020004 0x89abcdef
mem 0x00020008 0x123456789abcdef
mem 0x00020010 0xfffe
bytes 0x00030000 deadbeef00
bytes 0x00030000 
callback 0x00040000 r3=0x0000000000000001 r4=0x0000000000000002 r5=0x0000000000000003 r6=0xfffffffffffffffc thread=script
r3 0x0000000000000055
callback 0x00040010 r3=0x0000000000000007 r4=0x0000000000000000 r5=0x0000000000000000 r6=0x0000000000000000 thread=script
r3 0x0000000000000000
EOF

# The transitional example is the first row of the registry still without its handler;
# once every subsystem has landed there is none, and its call and result line go.
rows_file="$(dirname "$0")/../../src/hle/hle_rows_main.inc"
transitional=$(grep -o -m1 '"[^"]*", hle_transitional)' "$rows_file" | cut -d'"' -f2)
if [ -n "$transitional" ]; then
  sed -i "s/TRANSITIONAL_ROW/$transitional/" "$work/good.txt"
else
  sed -i '/TRANSITIONAL_ROW/d' "$work/good.txt"
  sed -i '8d' "$work/want.txt"  # its r3 line
fi

check_good() {  # check_good HOW
  [ "$rc" = 0 ] || fail "$1: exit code $rc, expected 0"
  # Result lines and the console text; the modules' own tagged log lines are left out.
  grep -v -e '^\[' -e '^clock ' "$out" >"$work/got.txt"
  diff "$work/want.txt" "$work/got.txt" >"$work/diff.txt" || { cat "$work/diff.txt"; fail "$1: results differ"; }
  if [ -n "$transitional" ]; then
    grep -q -F "$transitional: not implemented yet (transitional handler)" "$err" || fail "$1: no transitional report"
  fi
  grep -q "UNRESOLVED NID" "$err" || fail "$1: no unresolved report"
  local clocks
  clocks=$(grep '^clock ' "$out" | awk '{print $2}' | tr '\n' ' ')
  set -- $clocks
  [ $# = 2 ] || fail "expected two clock lines, got: $clocks"
  # The sleep of 50 ms lies between the two readings (a lower bound, with 10% slack for
  # a coarse host timer).
  [ $(($2 - $1)) -ge 45000 ] || fail "clock lines $1 and $2 are less than 45 ms apart across sleep 50"
}

run_hle "$(host_path "$work/good.txt")" </dev/null
check_good "script file"
sed 's/$/\r/' "$work/good.txt" >"$work/good_crlf.txt"
run_hle <"$work/good_crlf.txt"
check_good "standard input with CR LF"
run_hle - <"$work/good_crlf.txt"
check_good "standard input named -"

# ---- Bad scripts: exit code 2, the line's number, nothing run ----------------------------
# Each case: the expected line number, a TAB, the script (printf escapes).
bad_cases=$(cat <<'EOF'
2	sc 1\nfrobnicate 1\n
4	sc 1\n\n# a comment\nsc\n
1	clock 5\n
1	load32 0x1 0x2\n
1	store8 0 256\n
1	store16 0 -32769\n
1	store32 0 0x1g\n
1	store64 0 18446744073709551616\n
1	load64 -8\n
1	sc -1\n
1	sleep 0x100000000\n
1	fill 0 abc\n
1	fill 0 0g\n
1	fill 0xffffffff 0000\n
1	dump 0xfffffff0 0x11\n
1	dump 0 0x1000001\n
1	str 0xffffffff x\n
1	str 0x10\n
1	call\n
1	call f f0=1\n
1	call f f14=1\n
1	call f f1=abc\n
1	call f 1 2 3 4 5 6 7 8 9\n
1	gcall\n
1	func 0xfffffffc\n
1	sleep 1.5\n
2	store8 0x20000 1\r\nstore8 0x20000 x\r\n
3	sc 1\nsc 1\nsc 3 0 extra\n
EOF
)
while IFS=$'\t' read -r line script; do
  printf "$script" >"$work/bad.txt"
  run_hle <"$work/bad.txt"
  [ "$rc" = 2 ] || fail "bad script '$script': exit code $rc, expected 2"
  grep -q "^hle_script: line $line: " "$err" || fail "bad script '$script': no report for line $line"
  [ ! -s "$out" ] || fail "bad script '$script': something ran"
  ! grep -q '^\[ppu\] run:' "$err" || fail "bad script '$script': the runtime started"
done <<<"$bad_cases"

run_hle "$(host_path "$work/missing.txt")" </dev/null
[ "$rc" = 2 ] || fail "unreadable script file: exit code $rc, expected 2"
grep -q "^hle_script: cannot read the script file" "$err" || fail "unreadable script file: no report"

# ---- A line of megabytes: a 2 MiB fill ---------------------------------------------------
{ printf 'fill 0x01000000 '; head -c 4194304 /dev/zero | tr '\0' 'c'; printf '\ndump 0x011FFFFE 2\nload8 0x01200000\n'; } \
  >"$work/big.txt"
run_hle <"$work/big.txt"
[ "$rc" = 0 ] || fail "2 MiB fill: exit code $rc, expected 0"
printf 'bytes 0x011ffffe cccc\nmem 0x01200000 0x0\n' >"$work/want_big.txt"
grep -v '^\[' "$out" >"$work/got_big.txt"
diff "$work/want_big.txt" "$work/got_big.txt" || fail "2 MiB fill: its last bytes or the byte after it differ"

# ---- The game's own exit call ----------------------------------------------------------
printf 'sc 1\nload8 0x20000\nsc 3 42\nsc 1\n' >"$work/exit.txt"
run_hle <"$work/exit.txt"
[ "$rc" = 42 ] || fail "process exit: exit code $rc, expected 42"
printf 'r3 0x00000000000003e9\nmem 0x00020000 0x0\n' >"$work/want_exit.txt"
grep -v '^\[' "$out" >"$work/got_exit.txt"
diff "$work/want_exit.txt" "$work/got_exit.txt" || fail "process exit: the lines before it were not all printed"

echo "hle_script: every line kind from a file and from standard input, bad scripts, the exit call"
