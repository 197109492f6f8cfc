#!/usr/bin/env bash
# The demo's steps game and save, twice in one folder: the title's identity from the
# boot check, a counter that a first run finds missing and stores as 1 and a second run
# loads and stores as 2 (COUNTER.BIN holds it big-endian, PARAM.SFO the title, PARAM.PFD
# the secure file), the staged game-data folder holding the disc's ICON0.PNG and
# PARAM.SFO, and a save name that would leave the save folder answering an error. From
# an image of the disc (no PARAM.SFO on the host), the title comes from the staged copy.
#   demo_save_e2e.sh RUNNER VELMORA DISC PYTHON3 GENISOIMAGE   (RUNNER empty natively)
set -u
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
. "$here/../boot/run_velmora.sh" "$1" "$2"
disc=$3 python=$4 genisoimage=$5
cd "$work"
game=$(host_path "$disc")
save=$work/gamedata/dev_hdd0/home/00000001/savedata/DEMO00001
staged=$work/vfs/dev_hdd0/game/KTRV52913_R

lines() { tr -d '\r' <"$out_file" | grep -E '^\[demo\] (game|save|done)'; }
for run in 1 2; do
  PS3_ARGV='only=game,save' velmora_run --game "$game"
  [ "$rc" = 0 ] || fail "run $run: exit code $rc"
  if [ $run = 1 ]; then
    want=$'[demo] game: KTRV52913 \'Velmora\' type 1\n[demo] save: none\n[demo] save: stored counter 1\n[demo] done'
  else
    want=$'[demo] game: KTRV52913 \'Velmora\' type 1\n[demo] save: loaded counter 1\n[demo] save: stored counter 2\n[demo] done'
  fi
  [ "$(lines)" = "$want" ] || fail "run $run: lines were '$(lines)'"
done
"$python" - "$save" <<'PY' || fail "the save folder's files"
import struct, sys
d = sys.argv[1]
assert struct.unpack(">I", open(d + "/COUNTER.BIN", "rb").read()) == (2,)
assert open(d + "/PARAM.PFD").read() == "COUNTER.BIN\n"
sfo = open(d + "/PARAM.SFO", "rb").read()
assert len(sfo) == 2736 and b"Velmora demo\0" in sfo and b"DEMO00001\0" in sfo
PY
for f in ICON0.PNG PARAM.SFO; do
  cmp -s "$disc/PS3_GAME/$f" "$staged/$f" || fail "the staged folder does not hold the disc's $f"
done
ls "$save" | grep -q 'tmp' && fail "a temporary file was left in the save folder"
# Another name keeps its own counter; a name that is not one folder is refused.
PS3_ARGV='only=save;save=OTHER01' velmora_run --game "$game"
lines | grep -q -x -F '[demo] save: stored counter 1' || fail "save=OTHER01: $(lines)"
PS3_ARGV='only=save;save=..' velmora_run --game "$game"
[ "$rc" = 1 ] || fail "save=..: exit code $rc"
lines | grep -q -x -F '[demo] save: error 0x8002B404' || fail "save=..: $(lines)"
[ -e "$work/gamedata/dev_hdd0/home/00000001/COUNTER.BIN" ] && fail "save=.. wrote outside the save folder"
# From an image, in a fresh folder: the identity is read from the staged PARAM.SFO.
rm -rf "$work/vfs" "$work/gamedata"
mkdir -p "$work/iso"
"$genisoimage" -quiet -J -joliet-long -o "$work/iso/demo.iso" "$disc" || fail "genisoimage failed"
cp "$disc/PS3_GAME/USRDIR/EBOOT.ELF" "$work/iso/"
PS3_ARGV='only=game,save' velmora_run --game "$(host_path "$work/iso/demo.iso")"
[ "$rc" = 0 ] || fail "iso: exit code $rc"
lines | grep -q -x -F "[demo] game: KTRV52913 'Velmora' type 1" || fail "iso: $(lines)"
tr -d '\r' <"$out_file" | grep -q -F "KTRV52913_R/PARAM.SFO'): 'KTRV52913'" ||
  fail "iso: the title was not read from the staged copy"
cmp -s "$disc/PS3_GAME/ICON0.PNG" "$staged/ICON0.PNG" || fail "iso: ICON0.PNG not staged"
lines | grep -q -x -F '[demo] save: stored counter 1' || fail "iso: $(lines)"
echo "demo save: ok"
