#!/usr/bin/env bash
# Start-up's exit codes, seen from outside the process.
#   exit_codes_e2e.sh RUNNER VELMORA   (RUNNER empty for a native build)
set -u
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
. "$here/run_velmora.sh" "$1" "$2"
cd "$work"
unset TESSELLAUNCHER PS3_VFS_ROOT PS3_ISO_PATH

# A disc whose EBOOT.ELF is a 32-bit ELF (class 1), and a disc without one.
mkdir -p disc32/PS3_GAME/USRDIR empty/PS3_GAME/USRDIR
{ printf '\177ELF\001\002\001'; head -c 57 /dev/zero; } >disc32/PS3_GAME/USRDIR/EBOOT.ELF

expect() {  # expect CODE TEXT ARGS...
  local want=$1 text=$2; shift 2
  velmora_run "$@"
  [ "$rc" = "$want" ] || fail "velmora $*: exit code $rc, expected $want"
  grep -q -F -- "$text" "$err_file" || fail "velmora $*: no '$text' on standard error"
}
expect 3 "ERROR: Game path does not exist: " --game "$(host_path "$work/missing")"
expect 3 "ERROR: Game path does not exist: " --game=
expect 2 "ERROR: EBOOT.ELF was not found" --game "$(host_path "$work/empty")"
expect 2 "ERROR: could not load" --game "$(host_path "$work/disc32")"
TESSELLAUNCHER=1 expect 3 "ERROR: No valid game ISO or extracted PS3_GAME folder was provided." 
# Interactive (a chosen folder, so no dialog is needed): the same refusal gives 1.
PS3_VFS_ROOT=$(host_path "$work/disc32") expect 1 "ERROR: could not load" \
  --eboot "$(host_path "$work/disc32/PS3_GAME/USRDIR/EBOOT.ELF")"
echo "exit codes 3, 2 and 1 as start-up gives them"
