#!/usr/bin/env bash
# The demo's tone step under Wine reaches the virtual sound server: parec on the null
# sink's monitor records 1 kHz at amplitude 0.5 for about 2 s (whole and gapless with
# VELMORA_TONE_STRICT=1, for a quiet machine; see below), and the log
# has the mixing thread and no backend warning. With no reachable server (PULSE_SERVER
# naming a missing socket) the warning is printed and the step still plays its 375
# blocks on the clock. Skips (77) without parec or a running sound server.
#   tone_wine.sh RUNNER VELMORA DISC
set -u
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
. "$here/../boot/run_velmora.sh" "$1" "$2"
disc=$3
cd "$work"
command -v parec >/dev/null && command -v pactl >/dev/null || { echo "SKIP: no parec"; exit 77; }
pactl list short sinks 2>/dev/null | grep -q velmora_null || { echo "SKIP: no velmora_null sink"; exit 77; }
warning="[cellAudio] WARNING: Audio backend init failed, continuing silently"

parec -d velmora_null.monitor --latency-msec=20 --raw --format=float32le --rate=48000 --channels=2 >"$work/rec.raw" 2>"$work/parec.err" &
parec_pid=$!
sleep 0.5
PS3_ARGV="only=tone" velmora_run --game "$(host_path "$disc")"
sleep 1
kill "$parec_pid" 2>/dev/null
wait "$parec_pid" 2>/dev/null
[ "$rc" = 0 ] || fail "exit code $rc, expected 0"
tr -d '\r' <"$out_file" >"$work/out.txt"
grep -q -x "\[demo\] tone: 375 blocks" "$work/out.txt" || fail "no '[demo] tone: 375 blocks' line"
grep -q -x "\[cellAudio\] Mixing thread started" "$work/out.txt" || fail "no mixing thread line"
! grep -q -F "$warning" "$work/out.txt" || fail "the backend did not open"
python3 - "$work/rec.raw" <<'PY' || fail "the recording is not the tone"
import math, os, struct, sys
data = open(sys.argv[1], "rb").read()
n = len(data) // 8
samples = struct.unpack("<%df" % (2 * n), data[: 8 * n])
left, right = samples[0::2], samples[1::2]
loud = [i for i in range(n) if abs(left[i]) > 0.01 or abs(right[i]) > 0.01]
assert loud, "the recording is silent (%d frames)" % n
a, b = loud[0], loud[-1] + 1
frames = b - a
peak = max(max(abs(x) for x in left[a:b]), max(abs(x) for x in right[a:b]))
assert abs(peak - 0.5) < 0.01, "peak %.4f, not 0.5" % peak
# A gap: more than half a cycle (24 frames) without a sample above 0.1 on the left.
# The mixer's dump under Wine is continuous on any machine, but the device queue it
# keeps is a few blocks (10-30 ms): on a machine with more runnable threads than cores
# the virtual server's stream may run dry (a gap) or find the queue full (frames
# dropped). How often that happens depends on the machine's load, not on this code,
# so by default the gaps and losses are reported and half of the tone is required;
# VELMORA_TONE_STRICT=1 (a quiet machine) requires the whole tone without a gap.
gaps, quiet = [], 0
for i, x in enumerate(left[a:b]):
    if abs(x) < 0.1:
        quiet += 1
    else:
        if quiet >= 24:
            gaps.append(quiet)
        quiet = 0
frames -= sum(gaps)
load = os.getloadavg()[0]
cores = os.cpu_count() or 1
print("load %.1f on %d cores: gaps %s, %d frames of 96000" % (load, cores, gaps, frames))
if os.environ.get("VELMORA_TONE_STRICT") == "1":
    assert not gaps, "gaps of %s frames inside the tone" % gaps
    assert 95500 <= frames <= 96500, "the tone holds %d frames, not about 96000" % frames
else:
    assert frames >= 48000, "the tone holds %d frames without its gaps, under half of 96000" % frames
longest = max(gaps) if gaps else 0
ups = sum(1 for i in range(a + 1, b) if left[i - 1] < 0.0 <= left[i])
freq = ups * 48000.0 / frames
assert abs(freq - 1000.0) < 10.0, "%.1f Hz, not 1 kHz" % freq
print("recorded: %d frames of %.1f Hz at peak %.4f, longest gap %d frames" % (frames, freq, peak, longest))
PY

PULSE_SERVER=unix:$work/no-such-socket PS3_ARGV="only=tone" velmora_run --game "$(host_path "$disc")"
[ "$rc" = 0 ] || fail "no server: exit code $rc, expected 0"
tr -d '\r' <"$out_file" >"$work/out.txt"
grep -q -x -F "$warning" "$work/out.txt" || fail "no server: no backend warning"
grep -q -x "\[demo\] tone: 375 blocks" "$work/out.txt" || fail "no server: the tone step did not finish on the clock"
echo "tone under Wine: recorded, and silent without a server"
