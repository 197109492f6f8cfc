#!/usr/bin/env bash
# The demo's media step (natively, or under Wine with the Windows build's static
# decoder): the track's decoded sample count and channels, the audio decoder's three
# messages and PCM size, and TRACK.PCM holding samples x channels x 4 bytes of the
# silent track's zeros.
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
