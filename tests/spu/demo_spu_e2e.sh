#!/usr/bin/env bash
# The demo title's spu step end to end, natively or under Wine: the image opened from the
# disc and imported, the group created, started and joined, and the sum of the bytes the
# SPU program moved by DMA, which the script computes itself.
#   demo_spu_e2e.sh RUNNER VELMORA DISC   (RUNNER empty for a native build)
set -u
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
. "$here/../boot/run_velmora.sh" "$1" "$2"
disc=$3
cd "$work"

PS3_ARGV="only=spu" velmora_run --game "$(host_path "$disc")"
[ "$rc" = 0 ] || fail "exit code $rc, expected 0"
tr -d '\r' <"$out_file" >"$work/out.txt"
sum=0
for ((i = 0; i < 16384; i++)); do sum=$((sum + ((i * 7 + 3) % 256 + 1) % 256)); done
expected=(
  "^\[SPU\] image_open img=0x[0-9A-F]{8} path='/dev_bdvd/PS3_GAME/USRDIR/spu_dma.elf' staged [0-9]+ bytes at 0x0D800000$"
  '^\[SPU\] image_import img=0x[0-9A-F]{8} src=0x0D800000 -> entry=0x00000 nsegs=2$'
  '^\[SPU\] group_create -> id=0x1000 num=1 prio=100 type=0x0 name=demo_dma$'
  '^\[SPU\] group_start id=0x1000 \(1 host threads running, 0 instant\)$'
  '^\[SPU\] group_join id=0x1000 cause=2 status=0 \(event_queue=0x0\)$'
  "^\[demo\] spu: dma sum $sum$"
  '^\[demo\] done$'
)
line=0
for pattern in "${expected[@]}"; do
  found=$(tail -n +"$((line + 1))" "$work/out.txt" | grep -n -m1 -E "$pattern" | cut -d: -f1)
  [ -n "$found" ] || fail "no line matching '$pattern' after line $line of standard output"
  line=$((line + found))
done
echo "demo spu step: image, group and a DMA sum of $sum in this build"
