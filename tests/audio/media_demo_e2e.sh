#!/usr/bin/env bash
# The demo's media step (natively, or under Wine with the Windows build's static
# decoder): the track's decoded sample count and channels, the audio decoder's three
# messages and PCM size, and TRACK.PCM holding samples x channels x 4 bytes of the
# silent track's zeros; then MOVIE.PAM's four streams and two entry points, the voice
# port's absent microphone, the media player's Boot and Start events, the
# demultiplexer's time stamps and random-access flags around a discontinuity, and the
# FNV-1a 32 of the video decoder's black format-3 picture (921,600 bytes of 0x10, then
# 460,800 of 0x80).
#   media_demo_e2e.sh RUNNER VELMORA DISC   (RUNNER empty for a native build)
set -u
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
. "$here/../boot/run_velmora.sh" "$1" "$2"
disc=$3
cd "$work"

PS3_ARGV="only=media" velmora_run --game "$(host_path "$disc")"
[ "$rc" = 0 ] || fail "exit code $rc, expected 0"
lines=$(tr -d '\r' <"$out_file" | grep '^\[demo\] ')
# The track: 40 frames, first sample 368, end 80920, loop [4464, 20848) played once
# more: (20848 - 368) + (80920 - 4464) samples.
want="[demo] atrac: 96936 samples 2 channels
[demo] adec msg 0
[demo] adec msg 1
[demo] adec: pcm 12288 bytes
[demo] adec msg 3
[demo] pamf: init 0x00000000 streams 4
[demo] pamf stream 0 info 0x00000000
[demo] pamf stream 1 info 0x00000000
[demo] pamf stream 2 info 0x00000000
[demo] pamf stream 3 info 0x00000000
[demo] pamf ep 0 0x00000000
[demo] pamf ep 1 0x00000000
[demo] voice: 0x80310812
[demo] sail boot: 3/0:1 2/1:0 3/0:2
[demo] sail start: 3/0:5 2/10:0 3/0:6 3/0:7 3/0:4
[demo] dmux: pts 0 ra 1
[demo] dmux: pts 3003 ra 0
[demo] dmux: pts 6006 ra 0
[demo] dmux: pts 0 ra 1
[demo] vdec: fnv $(python3 -c '
h = 0x811C9DC5
for b in bytes([0x10]) * 921600 + bytes([0x80]) * 460800:
    h = ((h ^ b) * 0x01000193) & 0xFFFFFFFF
print("0x%08X" % h)')
[demo] done"
[ "$lines" = "$want" ] || fail "demo lines:
$lines
expected:
$want"
pcm=$work/vfs/dev_hdd0/demo/TRACK.PCM
python3 - "$pcm" <<'PY' || fail "TRACK.PCM is not 96936 x 2 x 4 bytes of zeros"
import sys
data = open(sys.argv[1], "rb").read()
assert len(data) == 96936 * 2 * 4, "%d bytes" % len(data)
assert data == bytes(len(data)), "not silent"
PY
echo "media: 96936 samples, TRACK.PCM $(stat -c %s "$pcm") bytes"
