#!/usr/bin/env bash
# The file calls driven by hle_script as a game drives them, natively or under the Wine
# runner: a folder made, a file written, read back through the same descriptor after a
# seek, its status, an escaping path refused without touching the host, and the file
# deleted. No call reaches the transitional handler.
#   files_script_e2e.sh RUNNER HLE_SCRIPT   (RUNNER empty natively)
. "$(dirname "$0")/../support/script_e2e.sh" "$@"
unset PS3_HLE_UNRESOLVED PS3_VFS_ROOT PS3_ARGV
mkdir -p "$work/run/hdd0"
cat >"$work/files.txt" <<'SCRIPT'
str 0x20000 /dev_hdd0/s/a.txt
str 0x20100 /dev_hdd0/s
call cellFsMkdir 0x20100 0x1ff
call cellFsOpen 0x20000 0x242 0x20200
load32 0x20200
fill 0x21000 68656c6c6f
call cellFsWrite 3 0x21000 5 0x20300
load64 0x20300
call cellFsLseek 3 0 0 0x20308
call cellFsRead 3 0x22000 100 0x20310
load64 0x20310
dump 0x22000 5
call cellFsFstat 3 0x20400
load32 0x20400
load64 0x20424
call cellFsClose 3
str 0x20500 /dev_hdd0/../../escape.txt
call cellFsOpen 0x20500 0x242 0x20200
call cellFsUnlink 0x20000
call cellFsStat 0x20000 0x20400
SCRIPT
cd "$work/run"
if [ -n "$runner" ]; then hdd0='hdd0'; else hdd0=$work/run/hdd0; fi
PS3_HDD0_ROOT=$hdd0 run_hle "$work/files.txt"
[ "$rc" = 0 ] || fail "exit code $rc"
no_transitional "a file call"
mapfile -t results < <(grep '^r3 ' "$out" | cut -d' ' -f2)
want=(0 0 0 0 0 0 0 0x0000000080010006 0 0x0000000080010006)
[ "${#results[@]}" = ${#want[@]} ] || fail "expected ${#want[@]} call results, got ${#results[@]}"
for i in "${!want[@]}"; do
  w=${want[$i]}; [ "$w" = 0 ] && w=0x0000000000000000
  [ "${results[$i]}" = "$w" ] || fail "call $((i + 1)) answered ${results[$i]}, expected $w"
done
mapfile -t mem < <(grep '^mem ' "$out" | cut -d' ' -f3)
[ "${mem[0]}" = 0x3 ] || fail "descriptor ${mem[0]}, expected 0x3"
[ "${mem[1]}" = 0x5 ] || fail "written ${mem[1]}"
[ "${mem[2]}" = 0x5 ] || fail "read ${mem[2]}"
[ "${mem[3]}" = 0x81b6 ] || fail "mode ${mem[3]}"
[ "${mem[4]}" = 0x5 ] || fail "size ${mem[4]}"
grep '^bytes ' "$out" | grep -q ' 68656c6c6f$' || fail "read back other bytes"
[ -d "$work/run/hdd0/s" ] || fail "the folder was not made"
[ ! -e "$work/run/hdd0/s/a.txt" ] || fail "the file was not deleted"
[ ! -e "$work/escape.txt" ] && [ ! -e "$work/run/escape.txt" ] || fail "the escaping path created a file"
echo "file calls through hle_script: ok"
