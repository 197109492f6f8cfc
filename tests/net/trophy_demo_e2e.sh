#!/usr/bin/env bash
# The demo's trophy step, natively or under the Wine runner, with PS3_GAMEDATA_ROOT in
# a fresh folder: the status lines 3 then 8 around the unlock banner and the result
# line; the file under trophies/ holds trophy 7 and loads with python3's json; a second
# run answers 0x8055160A for the unlock and keeps the first unlock time. The file has
# CR LF line ends from the Windows build and LF ones natively (text mode).
#   trophy_demo_e2e.sh RUNNER VELMORA DISC   (RUNNER empty for a native build)
set -u
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
. "$here/../boot/run_velmora.sh" "$1" "$2"
disc=$3
cd "$work"
mkdir -p "$work/data"
export PS3_GAMEDATA_ROOT
PS3_GAMEDATA_ROOT=$(host_path "$work/data")
file=$work/data/trophies/DEMO00001_00.json

run() {
  PS3_ARGV="only=trophy" velmora_run --game "$(host_path "$disc")"
  [ "$rc" = 0 ] || fail "$1: exit code $rc"
  tr -d '\r' <"$out_file" | grep -E '^\[demo\]|TROPHY UNLOCKED' >"$work/got.txt"
}

run first
cat >"$work/want.txt" <<'TXT'
[demo] trophy status 3
[demo] trophy status 8
*  TROPHY UNLOCKED!  Trophy #7                            
[demo] trophy: create 0x00000000 register 0x00000000 unlock 0x00000000 progress 0
[demo] done
TXT
diff -u "$work/want.txt" "$work/got.txt" || fail "first run: the lines"
[ -f "$file" ] || fail "no trophy file at $file"
# Text mode: CR LF line ends from the Windows build, LF natively.
lines=$(wc -l <"$file")
crs=$(tr -cd '\r' <"$file" | wc -c)
if [ -n "$runner" ]; then want_crs=$lines; else want_crs=0; fi
[ "$crs" = "$want_crs" ] || fail "line ends: $crs CR in $lines lines, expected $want_crs"
first_time=$(python3 - "$file" <<'PY'
import json, sys
data = json.load(open(sys.argv[1], newline=""))
entries = data["trophies"]
assert [e["id"] for e in entries] == [7], entries
print(entries[0]["timestamp"])
PY
) || fail "the trophy file does not load with python3's json"
[ "$first_time" -gt 0 ] || fail "no unlock time"

sleep 1.1
run second
grep -qxF '[demo] trophy: create 0x00000000 register 0x00000000 unlock 0x8055160A progress 0' "$work/got.txt" ||
  fail "second run: the result line"
grep -q 'TROPHY UNLOCKED' "$work/got.txt" && fail "second run: a second banner"
second_time=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["trophies"][0]["timestamp"])' "$file")
[ "$second_time" = "$first_time" ] || fail "the unlock time changed: $first_time then $second_time"
echo "trophy demo: statuses 3 and 8, trophy 7 in the file, kept with its time by a second run"
