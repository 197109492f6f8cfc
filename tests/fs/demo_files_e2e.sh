#!/usr/bin/env bash
# The demo's files step from the disc folder and from an ISO image of it (genisoimage,
# EBOOT.ELF beside the image): the same size and FNV-1a lines for every path (checked
# against python3's hash of the file), the same folder listing as a set, an error line
# for a missing path, and the 10,000 bytes written under the hdd0 folder; the same lines
# for paths read through the file-system system calls (sys:) and the cellFsUtil calls
# (util:, from the folder: they read host files only), which refuse a host path outside
# the roots; an image that does not mount
# ends start-up with exit code 3.
#   demo_files_e2e.sh RUNNER VELMORA DISC GENISOIMAGE PYTHON3   (RUNNER empty natively)
set -u
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
. "$here/../boot/run_velmora.sh" "$1" "$2"
disc=$3 genisoimage=$4 python=$5
cd "$work"
iso_dir=$work/iso
mkdir -p "$iso_dir"
"$genisoimage" -quiet -J -joliet-long -o "$iso_dir/demo.iso" "$disc" || fail "genisoimage failed"
cp "$disc/PS3_GAME/USRDIR/EBOOT.ELF" "$iso_dir/"

fnv() {
  "$python" -c '
import sys
h = 0x811C9DC5
for b in open(sys.argv[1], "rb").read():
    h = ((h ^ b) * 0x01000193) & 0xFFFFFFFF
print("%d bytes fnv1a32 0x%08X" % (len(open(sys.argv[1], "rb").read()), h))' "$1"
}

args="only=files,png;dir=/dev_bdvd/PS3_GAME;/dev_bdvd/PS3_GAME/USRDIR/data/demo.dat;/dev_bdvd/PS3_GAME/USRDIR/EBOOT.ELF;/dev_bdvd/PS3_GAME/none.bin"
args="$args;sys:/dev_bdvd/PS3_GAME/USRDIR/data/demo.dat;sys:/dev_bdvd/PS3_GAME/none.bin"
for source in folder iso; do
  rm -rf "$work/vfs"
  if [ $source = folder ]; then game=$disc; else game=$iso_dir/demo.iso; fi
  PS3_ARGV="$args" velmora_run --game "$(host_path "$game")"
  [ "$rc" = 0 ] || fail "$source: exit code $rc"
  tr -d '\r' <"$out_file" | grep '^\[demo\] files: ' >"$work/$source.lines"
  tr -d '\r' <"$out_file" | grep '^\[demo\] png: ' >"$work/$source.png"
  grep -q -x '\[demo\] files: write/read back ok' "$work/$source.lines" || fail "$source: no write/read back line"
  written=$work/vfs/dev_hdd0/demo/out.bin
  "$python" -c 'import sys; d=open(sys.argv[1],"rb").read(); sys.exit(0 if d == bytes(i*7%251 for i in range(10000)) else 1)' \
    "$written" || fail "$source: $written does not hold the 10,000 bytes"
done
want_dat="[demo] files: /dev_bdvd/PS3_GAME/USRDIR/data/demo.dat: $(fnv "$disc/PS3_GAME/USRDIR/data/demo.dat")"
want_elf="[demo] files: /dev_bdvd/PS3_GAME/USRDIR/EBOOT.ELF: $(fnv "$disc/PS3_GAME/USRDIR/EBOOT.ELF")"
for source in folder iso; do
  grep -q -x -F "$want_dat" "$work/$source.lines" || fail "$source: expected '$want_dat'"
  grep -q -x -F "$want_elf" "$work/$source.lines" || fail "$source: expected '$want_elf'"
  grep -q -x -F '[demo] files: /dev_bdvd/PS3_GAME/none.bin: error 0x80010006' "$work/$source.lines" ||
    fail "$source: no error line for the missing path"
  grep -q -x -F "[demo] files: sys:${want_dat#\[demo\] files: }" "$work/$source.lines" ||
    fail "$source: expected the sys: line of demo.dat"
  grep -q -x -F '[demo] files: sys:/dev_bdvd/PS3_GAME/none.bin: error 0x80010006' "$work/$source.lines" ||
    fail "$source: no sys: error line for the missing path"
done
PS3_ARGV="only=files;util:/dev_bdvd/PS3_GAME/USRDIR/data/demo.dat;util:/etc/hostname" velmora_run --game "$(host_path "$disc")"
tr -d '\r' <"$out_file" | grep '^\[demo\] files: ' >"$work/util.lines"
grep -q -x -F "[demo] files: util:${want_dat#\[demo\] files: }" "$work/util.lines" || fail "expected the util: line of demo.dat"
grep -q -x -F '[demo] files: util:/etc/hostname: error 0x80010006' "$work/util.lines" ||
  fail "util: read a host path outside the roots"
# Every line but the listing is the same; the listing holds the same names (the host
# lists in its own order, the image in record order).
grep -v ': dir ' "$work/folder.lines" >"$work/a"; grep -v ': dir ' "$work/iso.lines" >"$work/b"
cmp -s "$work/a" "$work/b" || { diff "$work/a" "$work/b"; fail "the lines differ between the folder and the image"; }
names() { grep ': dir ' "$1" | sed 's/.*PS3_GAME: //' | tr ' ' '\n' | sort | tr '\n' ' '; }
[ "$(names "$work/folder.lines")" = "$(names "$work/iso.lines")" ] || fail "the listings differ"
[ "$(names "$work/folder.lines")" = ". .. ICON0.PNG PARAM.SFO USRDIR " ] || fail "unexpected listing: $(names "$work/folder.lines")"
# The png step decodes the disc's picture from the folder and from the image alike.
grep -q -E '^\[demo\] png: 32x24 crc32 0x[0-9A-F]{8}$' "$work/folder.png" || fail "folder: no png line"
cmp -s "$work/folder.png" "$work/iso.png" || fail "the png lines differ between the folder and the image"
# An image that does not mount ends start-up with exit code 3 and its message.
mkdir -p "$work/bad"
head -c 40960 /dev/zero >"$work/bad/bad.iso"
cp "$disc/PS3_GAME/USRDIR/EBOOT.ELF" "$work/bad/"
velmora_run --game "$(host_path "$work/bad/bad.iso")"
[ "$rc" = 3 ] || fail "a corrupt image: exit code $rc, expected 3"
tr -d '\r' <"$err_file" | grep -q '^ERROR: Failed to open PS3 ISO: ' || fail "a corrupt image: no error line"
echo "files step: the same lines from the disc folder and from its image; hashes as python3 computes them"
