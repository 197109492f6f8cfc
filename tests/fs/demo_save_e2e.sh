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
# PARAM.SFO read with struct alone: its header, then every row's key, format, length,
# maximum, key and data offset, and value.
sfo = open(d + "/PARAM.SFO", "rb").read()
magic, version, keys, data, count = struct.unpack_from("<4sIIII", sfo, 0)
assert (len(sfo), magic, version, keys, data, count) == (2736, b"\0PSF", 0x101, 196, 320, 11), (len(sfo), keys, data)
want = [("ACCOUNT_ID", 0x0004, 16, 16, 0, b"0" * 16), ("ATTRIBUTE", 0x0404, 4, 4, 16, struct.pack("<I", 0)),
        ("CATEGORY", 0x0204, 3, 4, 20, b"SD\0"), ("DETAIL", 0x0204, 1, 1024, 24, b"\0"),
        ("PARAMS", 0x0004, 1024, 1024, 1048, b"\1" + b"\0" * 1023), ("PARAMS2", 0x0004, 12, 12, 2072, b"\0" * 12),
        ("PARENTAL_LEVEL", 0x0404, 4, 4, 2084, struct.pack("<I", 0)),
        ("SAVEDATA_DIRECTORY", 0x0204, 10, 64, 2088, b"DEMO00001\0"), ("SAVEDATA_LIST_PARAM", 0x0204, 1, 8, 2152, b"\0"),
        ("SUB_TITLE", 0x0204, 1, 128, 2160, b"\0"), ("TITLE", 0x0204, 13, 128, 2288, b"Velmora demo\0")]
key_offsets = [0, 11, 21, 30, 37, 44, 52, 67, 86, 106, 116]
for i, (key, fmt, length, maximum, offset, value) in enumerate(want):
    koff, f, n, m, doff = struct.unpack_from("<HHIII", sfo, 20 + 16 * i)
    name = sfo[keys + koff:sfo.index(b"\0", keys + koff)].decode()
    assert (name, f, n, m, koff, doff) == (key, fmt, length, maximum, key_offsets[i], offset), (i, name, f, n, m, koff, doff)
    slot = sfo[data + doff:data + doff + m]
    assert slot == value + b"\0" * (m - len(value)), key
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
