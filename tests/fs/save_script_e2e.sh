#!/usr/bin/env bash
# The game-identity, save-data, file-system system-call and cellFsUtil calls driven by
# hle_script as a game drives them, natively or under the Wine runner: the boot check
# and the title parameter (no PARAM.SFO: the defaults), the scratch region's refusals,
# an auto save whose status callback sees its records in the scratch region, a file
# callback whose empty file set is refused, the user form's override row, 801/802/804
# over a file cellFsUtilWriteFile wrote, and util paths outside the roots refused. No
# call reaches the transitional handler, and no file appears outside the save root.
#   save_script_e2e.sh RUNNER HLE_SCRIPT   (RUNNER empty natively)
. "$(dirname "$0")/../support/script_e2e.sh" "$@"
unset PS3_HLE_UNRESOLVED PS3_VFS_ROOT PS3_ARGV PS3_SAVEDATA_ARG9_OFF
mkdir -p "$work/run/hdd0" "$work/run/gd"
cat >"$work/save.txt" <<'SCRIPT'
call cellGameBootCheck 0x20000 0x20004 0x20010 0x20020
load32 0x20000
dump 0x20020 10
call cellGameGetParamString 0 0x20100 4
dump 0x20100 4
call cellSaveData_set_scratch_region 0 0x20000
call cellSaveData_set_scratch_region 0x30000008 0x20000
func 0x300000 0
func 0x300100 0
str 0x20200 SAVE1
call cellSaveDataAutoSave2 0 0x20200 0 0x20400 0x300000 0 0 7
call cellSaveDataAutoSave2 0 0x20200 0 0x20400 0x300000 0x300100 0 7
str 0x20300 ..
call cellSaveDataAutoSave2 0 0x20300 0 0x20400 0x300000 0 0 7
call cellSaveDataUserAutoLoad 0 1 0x20200 0 0x20400 0x300000 0 0
str 0x21000 /dev_hdd0/u/f.bin
str 0x21080 /dev_hdd0/u
call cellFsUtilMkdirAll 0x21080
fill 0x22000 68656c6c6f
call cellFsUtilWriteFile 0x21000 0x22000 5 0x20500
load64 0x20500
sc 801 0x21000 0 0x20600 0 0 0
load32 0x20600
sc 802 3 0x23000 100 0x20608
load64 0x20608
dump 0x23000 5
sc 804 3
str 0x21100 /dev_hdd0/../../outside.bin
call cellFsUtilWriteFile 0x21100 0x22000 5 0x20500
call cellFsUtilExists 0x21100
SCRIPT
cd "$work/run"
if [ -n "$runner" ]; then hdd0='hdd0' gd='gd'; else hdd0=$work/run/hdd0 gd=$work/run/gd; fi
PS3_HDD0_ROOT=$hdd0 PS3_GAMEDATA_ROOT=$gd run_hle "$work/save.txt"
[ "$rc" = 0 ] || fail "exit code $rc"
no_transitional "a call"
# The answers, without the tagged log lines and the stack listings some of them carry.
grep -v -e '^\[' -e '^    SP+' "$out" >"$work/answers"
mapfile -t results < <(grep -E '^r3 ' "$work/answers" | cut -d' ' -f2)
z=0x0000000000000000
e=0x000000008002b404
want=($z $z $e $e $z $e $e $z $z $z $z $z $z 0x0000000080010005 $z)
[ "${#results[@]}" = ${#want[@]} ] || fail "expected ${#want[@]} call results, got ${#results[@]}"
for i in "${!want[@]}"; do
  [ "${results[$i]}" = "${want[$i]}" ] || fail "call $((i + 1)) answered ${results[$i]}, expected ${want[$i]}"
done
grep -q -x 'mem 0x00020000 0x1' "$work/answers" || fail "the boot check's type is not 1"
grep -q -x 'bytes 0x00020020 424c4553303030303000' "$work/answers" || fail "the boot check's title id is not BLES00000"
grep -q -x 'bytes 0x00020100 556e6b00' "$work/answers" || fail "GetParamString with size 4 is not 'Unk'"
# The status callback: result, status get and status set in the default scratch region
# with the user data 7; the user form once more from the stack (0 there).
mapfile -t stat < <(grep '^callback 0x00300000 ' "$work/answers")
[ "${#stat[@]}" = 3 ] || fail "expected 3 status callbacks, got ${#stat[@]}"
case "${stat[0]}" in
  *'r3=0x00000000024e0000 r4=0x00000000024e0020 r5=0x00000000024e06d0 '*) ;;
  *) fail "status callback records: ${stat[0]}" ;;
esac
grep -c '^callback 0x00300100 ' "$work/answers" | grep -q -x 1 || fail "expected one file callback"
grep -q -x 'mem 0x00020500 0x5' "$work/answers" || fail "cellFsUtilWriteFile did not report 5 bytes"
grep -q -x 'mem 0x00020600 0x3' "$work/answers" || fail "801 did not give descriptor 3"
grep -q -x 'mem 0x00020608 0x5' "$work/answers" || fail "802 did not read 5 bytes"
grep -q -x 'bytes 0x00023000 68656c6c6f' "$work/answers" || fail "802 did not read what was written"
[ -e "$work/outside.bin" ] && fail "a util path wrote outside the roots"
[ -e "$work/run/gd/dev_hdd0/home/00000001/savedata/SAVE1" ] && fail "a save without system parameters made its folder"
ls "$work/run/gd/dev_hdd0/home/00000001" | grep -v -x savedata && fail "something was made beside the save root"
echo "save script: ok"
