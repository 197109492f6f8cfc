#!/usr/bin/env bash
# The demo title boots end to end: velmora --game <demo disc> prints the start-up and
# demo lines in order and ends through the process-exit call with code 0; a failing
# step ends it with 1. frames=3 ends the frame loop, which otherwise runs until the
# window is closed.
#   demo_e2e.sh RUNNER VELMORA DISC   (RUNNER empty for a native build)
set -u
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
. "$here/run_velmora.sh" "$1" "$2"
disc=$3
cd "$work"
run_start=$(date -u +%s)
PS3_ARGV="frames=3" velmora_run --game "$(host_path "$disc")"
run_end=$(date -u +%s)
[ "$rc" = 0 ] || fail "exit code $rc, expected 0"

# Each expected line (an extended regular expression) must follow the previous one.
expected=(
  '^=== Velmora \(halyard\) ===$'
  '^\[boot\] VFS root: .+'
  '^\[boot\] dispatching entry OPD 0x[0-9A-F]{8} \(stack top 0x0FF00000\)$'
  '^\[demo\] hello: Hello from the demo title$'
  '^\[demo\] threads: 8 joined, status sum 204$'
  '^\[demo\] timer: 30 ticks, step 16667 us, mean interval [0-9]+ us$'
  '^\[demo\] rtc: [0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z$'
  '^\[demo\] font: glyph A [1-9][0-9]*x[1-9][0-9]* coverage [1-9][0-9]*$'
  '^\[demo\] dialog: result 1$'
  '^\[demo\] osk: skipped \(osk=ask opens the dialog\)$'
  '^\[demo\] videoout: 1280x720 pitch 5120$'
  '^\[cellGcmSys\] Init\(cmdSize=0x10000, ioSize=0x100000, ioAddr=0x0F[0-9A-F]{6}\)$'
  '^\[demo\] gcm: local 0xC0000000 size 0x0F900000 io 0x0F[0-9A-F]{6} size 0x00100000$'
  '^\[demo\] blit: ok$'
  '^\[demo\] frames: 3 frames$'
  '^\[demo\] done$'
)
tr -d '\r' <"$out_file" >"$work/out.txt"
line=0
for pattern in "${expected[@]}"; do
  found=$(tail -n +"$((line + 1))" "$work/out.txt" | grep -n -m1 -E "$pattern" | cut -d: -f1)
  [ -n "$found" ] || fail "no line matching '$pattern' after line $line of standard output"
  line=$((line + found))
done
# The loader reports on standard error, a stream buffered apart from standard output.
tr -d '\r' <"$err_file" | grep -q -E '^\[ppu\] loaded [0-9]+ PT_LOAD segments, entry OPD 0x00020000$' ||
  fail "no loader line on standard error"
# Step rtc: the clock's RFC 3339 time lies within 2 s of the host's, read once the run
# has ended (the run itself takes more than 2 s under Wine, hence the run's own span).
rtc_text=$(grep -m1 '^\[demo\] rtc: ' "$work/out.txt" | cut -d' ' -f3)
rtc_s=$(date -u -d "$rtc_text" +%s)
[ "$rtc_s" -ge $((run_start - 2)) ] && [ "$rtc_s" -le $((run_end + 2)) ] ||
  fail "rtc time $rtc_text lies outside the run ($(date -u -d @"$run_start" +%FT%TZ) .. $(date -u -d @"$run_end" +%FT%TZ))"
# Step png: the crc32 of the decoded picture is python3's zlib.crc32 of ImageMagick's
# RGBA decode of the disc's PNG.
png_crc=$(convert "$disc/PS3_GAME/USRDIR/demo.png" -depth 8 rgba:- |
  python3 -c 'import sys, zlib; print("0x%08X" % (zlib.crc32(sys.stdin.buffer.read()) & 0xFFFFFFFF))')
grep -q -x "\[demo\] png: 32x24 crc32 $png_crc" "$work/out.txt" ||
  fail "no '[demo] png: 32x24 crc32 $png_crc' line"

# Step frames with real flips: 120 frames end by themselves with exit code 0; the flip
# handler runs once per completed flip (the last may still be on its way when the line
# is printed) and the vblank handler runs. Its rate (60 a second on an idle machine;
# vblanks that come while the handler thread waits for the processor are delivered in
# one call) is printed, not asserted: a loaded machine would fail a timed check.
PS3_ARGV="only=frames;frames=120;scene=clear" velmora_run --game "$(host_path "$disc")"
[ "$rc" = 0 ] || fail "frames=120: exit code $rc, expected 0"
tr -d '\r' <"$out_file" >"$work/frames.txt"
grep -q -x "\[demo\] frames: 120 frames" "$work/frames.txt" || fail "frames=120: no '120 frames' line"
grep -q -x "\[demo\] done" "$work/frames.txt" || fail "frames=120: no [demo] done"
# The "clear" scene clears through the command buffer: the stand-in shows the colour of
# the first second, then the one after it.
for colour in FF203060 FF206030; do
  grep -q -E "^\[rsx\] clear mask=0xF0 colour=0x$colour " "$work/frames.txt" || fail "frames=120: no clear to 0x$colour"
done
for frame in 60 120; do
  report=$(grep -m1 -E "^\[demo\] frames: frame $frame: " "$work/frames.txt") || fail "no report of frame $frame"
  read -r flips flip_calls vblank_calls ms < <(echo "$report" |
    sed -E 's/.*flips ([0-9]+), flip handler ([0-9]+), vblank handler ([0-9]+), ([0-9]+) ms$/\1 \2 \3 \4/')
  [ "$flips" = "$frame" ] || fail "frame $frame: $flips flips"
  [ "$flip_calls" -ge $((flips - 1)) ] && [ "$flip_calls" -le "$flips" ] ||
    fail "frame $frame: the flip handler ran $flip_calls times for $flips flips"
  [ "$ms" -gt 0 ] || fail "frame $frame: no time passed"
  [ "$vblank_calls" -gt 0 ] || fail "frame $frame: the vblank handler never ran"
  echo "frame $frame: vblank handler $vblank_calls times in $ms ms ($((vblank_calls * 1000 / ms))/s)"
  # Each frame went through the command buffer: the walker released the label before the
  # frame's flip marker, and the reference word trails the frame number by a few at most.
  refs=$(grep -m1 -E "^\[demo\] frames: frame $frame: label " "$work/frames.txt") || fail "no label line of frame $frame"
  read -r label ref < <(echo "$refs" | sed -E 's/.*label ([0-9]+), ref ([0-9]+)$/\1 \2/')
  [ "$label" = "$frame" ] || fail "frame $frame: label $label"
  [ "$ref" -le "$frame" ] && [ "$ref" -ge $((frame - 5)) ] || fail "frame $frame: reference $ref"
done

# Step osk with osk=ask: natively no dialog comes up, so the request finishes as aborted
# (under Wine the real dialog would wait for a person: tests/sysutil/osk_dialog_wine.sh).
if [ -z "$1" ]; then
  PS3_ARGV="only=osk;osk=ask" velmora_run --game "$(host_path "$disc")"
  [ "$rc" = 0 ] || fail "only=osk;osk=ask: exit code $rc, expected 0"
  tr -d '\r' <"$out_file" >"$work/out.txt"
  grep -q -x "\[demo\] osk: result 2 text ''" "$work/out.txt" || fail "no '[demo] osk: result 2 text '' line"
  grep -q -x '\[demo\] done' "$work/out.txt" || fail "only=osk;osk=ask: no done line"
fi

# The demo's arguments: only= picks steps (an unknown name is reported and skipped),
# other settings and paths are left to the steps that read them.
PS3_ARGV="only=nosuch;speed=3;/dev_hdd0/x" velmora_run --game "$(host_path "$disc")"
[ "$rc" = 0 ] || fail "only=nosuch: exit code $rc, expected 0"
tr -d '\r' <"$out_file" >"$work/out.txt"
grep -q -x "\[demo\] only: no step named 'nosuch'" "$work/out.txt" || fail "only=nosuch: no report of the unknown step"
! grep -q "^\[demo\] hello:" "$work/out.txt" || fail "only=nosuch still ran hello"
grep -q -x "\[demo\] done" "$work/out.txt" || fail "only=nosuch: no [demo] done"
PS3_ARGV="only=hello;" velmora_run --game "$(host_path "$disc")"
tr -d '\r' <"$out_file" | grep -q -x "\[demo\] hello: ok" || fail "only=hello did not run hello"
# GCM is set up by the step that needs it, so the step also runs alone.
PS3_ARGV="only=gcm" velmora_run --game "$(host_path "$disc")"
[ "$rc" = 0 ] || fail "only=gcm: exit code $rc, expected 0"
tr -d '\r' <"$out_file" | grep -q -x "\[demo\] gcm: ok" || fail "only=gcm did not set GCM up alone"
# A step made to fail (a module the firmware does not know) reaches the exit code.
PS3_ARGV="only=hello;hello_module=0x7777" velmora_run --game "$(host_path "$disc")"
[ "$rc" = 1 ] || fail "hello_module=0x7777: exit code $rc, expected 1"
tr -d '\r' <"$out_file" | grep -q -x "\[demo\] failed: hello" || fail "hello_module=0x7777: no failure line"
! tr -d '\r' <"$out_file" | grep -q "ppu_run returned" || fail "the demo did not end through the process-exit call"
# All 63 workers the thread table has room for beside the main thread: the 64th
# creation is refused and the step goes on with the others.
PS3_ARGV="only=threads;threads=64" velmora_run --game "$(host_path "$disc")"
[ "$rc" = 0 ] || fail "threads=64: exit code $rc, expected 0"
tr -d '\r' <"$out_file" >"$work/out.txt"
grep -q -x "\[demo\] threads: create error 0x80010001" "$work/out.txt" || fail "threads=64: no create error line"
grep -q -x "\[demo\] threads: 63 joined, status sum 85344" "$work/out.txt" || fail "threads=64: not 63 joined"
echo "demo boots: every expected line in order, exit code 0; only= selects its steps; a failed step gives 1"
