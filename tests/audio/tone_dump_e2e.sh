#!/usr/bin/env bash
# The demo's tone step natively, with AUDIO_WAV set: the dump's non-silent part is the
# tone sample for sample (python3 against the formula), and sox's statistics show its
# maximum 0.5 and RMS 0.354. With PS3_NO_AUDIO the step prints the refusal and the
# demo still succeeds.
#   tone_dump_e2e.sh VELMORA DISC
set -u
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
. "$here/../boot/run_velmora.sh" "" "$1"
disc=$2
cd "$work"

# The step keeps at most 8 blocks (43 ms) written ahead of the mixer, as a game does: on a
# machine loaded with other tests the step's thread can wait longer than that for a core,
# and the mixer then plays a cleared block, as the console would. Such a run says so and
# runs again, twice at most; a dump that is wrong three times fails.
for attempt in 1 2 3; do
rm -f "$work/tone.raw"
AUDIO_WAV=$work/tone.raw PS3_ARGV="only=tone" velmora_run --game "$disc"
[ "$rc" = 0 ] || fail "exit code $rc, expected 0"
grep -q -x "\[demo\] tone: 375 blocks" "$out_file" || fail "no '[demo] tone: 375 blocks' line"
grep -q -x "\[cellAudio\] Mixing thread started" "$out_file" || fail "no mixing thread line"
[ -s "$work/tone.raw" ] || fail "no dump written"
python3 - "$work/tone.raw" <<'PY' && break
import math, struct, sys
data = open(sys.argv[1], "rb").read()
assert len(data) % 2048 == 0, "the dump is not whole blocks: %d bytes" % len(data)
samples = struct.unpack("<%df" % (len(data) // 4), data)
frames = list(zip(samples[0::2], samples[1::2]))
loud = [i for i, (l, r) in enumerate(frames) if l != 0.0 or r != 0.0]
assert loud, "the dump is silent"
# Frame 0 of the tone is sin(0) = 0: the tone starts one frame before its first non-zero sample.
start, end = loud[0] - 1, loud[-1] + 1
assert end - start == 96000, "the tone lasts %d frames, not 96000" % (end - start)
for n in range(96000):
    want = struct.unpack("<f", struct.pack("<f", 0.5 * math.sin(2 * math.pi * (n % 48) / 48)))[0]
    l, r = frames[start + n]
    assert l == want and r == want, "frame %d is (%r, %r), not %r" % (n, l, r, want)
print("dump: %d frames, the tone at frame %d" % (len(frames), start))
PY
[ "$attempt" = 3 ] && fail "the dump is not the tone (three runs)"
echo "run $attempt: the dump is not the tone; running again"
done
stat=$(sox -t f32 -r 48000 -c 2 "$work/tone.raw" -n stat 2>&1)
max=$(awk '/^Maximum amplitude/ {print $3}' <<<"$stat")
rms=$(awk '/^RMS +amplitude/ {print $3}' <<<"$stat")
python3 -c "import sys; m, r = float(sys.argv[1]), float(sys.argv[2]); sys.exit(0 if abs(m - 0.5) < 1e-6 and 0.33 < r < 0.36 else 1)" \
  "$max" "$rms" || fail "sox: maximum $max, RMS $rms (want 0.5 and about 0.354)
$stat"

PS3_NO_AUDIO=1 PS3_ARGV="only=tone" velmora_run --game "$disc"
[ "$rc" = 0 ] || fail "PS3_NO_AUDIO: exit code $rc, expected 0"
grep -q -x "\[demo\] tone: init 0x80310703" "$out_file" || fail "PS3_NO_AUDIO: no init line"
grep -q -x "\[demo\] done" "$out_file" || fail "PS3_NO_AUDIO: the demo did not finish"
echo "tone dump: the tone sample for sample, maximum $max, RMS $rms"
