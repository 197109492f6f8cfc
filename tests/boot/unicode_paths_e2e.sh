#!/usr/bin/env bash
# Paths beyond ASCII, end to end: the demo disc copied to a folder named with Latin-1
# and CJK characters boots through --game, through PS3_VFS_ROOT, and through the
# configuration file beside an executable that itself sits in such a folder (dump_dir,
# and eboot_path for an EBOOT.ELF kept elsewhere). The "[boot] VFS root" line names the
# folder in UTF-8. Under Wine the names cross the Win32 boundary as UTF-16.
#   unicode_paths_e2e.sh RUNNER VELMORA DISC   (RUNNER empty for a native build)
set -u
export LANG=C.UTF-8 LC_ALL=C.UTF-8  # how Wine turns the Unix names into UTF-16
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
. "$here/run_velmora.sh" "$1" "$2"
disc=$3
named=$work/"Spiele Jörg"/"游戏 🎮"
mkdir -p "$named"
cp -r "$disc"/. "$named"/

expect_boot() {  # expect_boot WHAT ROOT
  [ "$rc" = 0 ] || fail "$1: exit code $rc, expected 0"
  tr -d '\r' <"$out_file" | grep -q -x -F "[boot] VFS root: $2" || fail "$1: no '[boot] VFS root: $2' line"
  tr -d '\r' <"$out_file" | grep -q -x -F "[demo] done" || fail "$1: the demo did not finish"
}

root=$(host_path "$named")
PS3_ARGV="only=hello" velmora_run --game "$root"
expect_boot "--game" "$root"

PS3_ARGV="only=hello" PS3_VFS_ROOT="$root" velmora_run
expect_boot "PS3_VFS_ROOT" "$root"

# The executable in a named folder, with its configuration file beside it.
exe_dir=$work/"Programme Zoë"/"程序"
mkdir -p "$exe_dir"
cp "$velmora" "$exe_dir"/
velmora=$exe_dir/$(basename "$velmora")
printf 'dump_dir=%s\n' "$root" >"$exe_dir/velmora_config.ini"
PS3_ARGV="only=hello" velmora_run
expect_boot "dump_dir in the configuration file" "$root"

# eboot_path: a disc copy whose EBOOT.ELF lies in another named folder.
moved=$work/"Spiele Jörg"/"ohne ELF 游戏"
elf_dir=$work/"Spiele Jörg"/"ELF 程序"
mkdir -p "$moved" "$elf_dir"
cp -r "$disc"/. "$moved"/
mv "$moved/PS3_GAME/USRDIR/EBOOT.ELF" "$elf_dir/EBOOT.ELF"
printf 'dump_dir=%s\neboot_path=%s\n' "$(host_path "$moved")" "$(host_path "$elf_dir/EBOOT.ELF")" \
  >"$exe_dir/velmora_config.ini"
PS3_ARGV="only=hello" velmora_run
[ "$rc" = 0 ] || fail "eboot_path in the configuration file: exit code $rc, expected 0"
tr -d '\r' <"$err_file" | grep -q -E '^\[ppu\] loaded [0-9]+ PT_LOAD segments' || fail "eboot_path: nothing loaded"
echo "PASS"
