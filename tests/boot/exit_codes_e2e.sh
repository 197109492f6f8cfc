#!/usr/bin/env bash
# Start-up's exit codes, seen from outside the process.
#   exit_codes_e2e.sh RUNNER VELMORA BAD_ELF_DIR   (RUNNER empty for a native build;
#   BAD_ELF_DIR holds the files of tools/fixtures/bad_elf.py)
set -u
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
. "$here/run_velmora.sh" "$1" "$2"
bad_elf=$3
cd "$work"
unset TESSELLAUNCHER PS3_VFS_ROOT PS3_ISO_PATH

# A disc whose EBOOT.ELF is a 32-bit ELF (class 1), and a disc without one.
mkdir -p disc32/PS3_GAME/USRDIR empty/PS3_GAME/USRDIR
{ printf '\177ELF\001\002\001'; head -c 57 /dev/zero; } >disc32/PS3_GAME/USRDIR/EBOOT.ELF
# Discs of the loader's hostile and start-refusing executables.
for name in entry_unregistered image_over_stack huge_memsz phentsize_zero; do
  mkdir -p "$name/PS3_GAME/USRDIR"
  cp "$bad_elf/$name.elf" "$name/PS3_GAME/USRDIR/EBOOT.ELF" || fail "no fixture $bad_elf/$name.elf"
done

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

# Loaded, but the entry function never ran: a failed start, never 0.
expect 2 "[ppu] entry code 0x00FF0000 not registered" --game "$(host_path "$work/entry_unregistered")"
grep -q -F "ERROR: could not start the game's entry function" "$err_file" || fail "no start refusal line"
expect 2 "[ppu] entry argument stack overlaps loaded image" --game "$(host_path "$work/image_over_stack")"
PS3_VFS_ROOT=$(host_path "$work/entry_unregistered") expect 1 "ERROR: could not start the game's entry function" \
  --eboot "$(host_path "$work/entry_unregistered/PS3_GAME/USRDIR/EBOOT.ELF")"

# Hostile headers of 120-byte files: refused or loaded at once, in little memory (the
# peak resident size of the run, natively, beyond that of a run refused at the header:
# 4 GiB zeroed would show here, the shared libraries and sanitizer shadow of both runs
# do not).
expect 2 "[ppu] program header size 0 is below 56" --game "$(host_path "$work/phentsize_zero")"
expect 2 "[ppu] loaded 1 PT_LOAD segments" --game "$(host_path "$work/huge_memsz")"
if [ -z "$runner" ]; then
  peak() {
    python3 -c 'import resource, subprocess, sys
subprocess.run(sys.argv[1:], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)' "$velmora" --game "$1"
  }
  base_kib=$(peak "$work/phentsize_zero")
  peak_kib=$(peak "$work/huge_memsz")
  [ $((peak_kib - base_kib)) -lt 65536 ] ||
    fail "huge_memsz: peak resident size ${peak_kib} KiB, ${base_kib} KiB when refused at once; expected under 64 MiB more"
fi
echo "exit codes 3, 2 and 1 as start-up gives them"
