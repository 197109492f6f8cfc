#!/usr/bin/env bash
# The game's window under Wine on an X display: it appears, a size of 1600x900 gives a
# 1600x900 client area centred on the screen, full screen covers the screen, closing it
# ends the run with code 0; and interactive start-up with no game source shows the
# game-setup message box, which Escape cancels. Skips (77) without an X display.
#   window_wine.sh RUNNER WINDOW_PROBE VELMORA
set -u
runner=$1 probe=$2 velmora=$3
if [ -z "${DISPLAY:-}" ]; then echo "SKIP: no X display (DISPLAY is unset)"; exit 77; fi
for tool in xwininfo xdotool; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is missing"; exit 77; }
done
work=$(mktemp -d)
pid=
xvfb_pid=
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*"
  [ -f "$work/out" ] && { echo "--- output"; cat "$work/out"; }
  exit 1
}

# wait_window NAME: the X id of the first window called NAME, within 20 s ("" if none).
wait_window() {
  local id
  for _ in $(seq 200); do
    id=$(xdotool search --name "^$1\$" 2>/dev/null | head -n1)
    [ -n "$id" ] && { echo "$id"; return; }
    sleep 0.1
  done
}
# wait_geometry ID W H: the window's geometry once its size is W x H, or after 20 s.
# The placement follows the renderer's bring-up, which takes a while after the window
# itself appears.
wait_geometry() {
  local g
  for _ in $(seq 200); do
    g=$(geometry "$1")
    [ "$(echo "$g" | awk '{print $3 "x" $4}')" = "$2x$3" ] && break
    sleep 0.1
  done
  echo "$g"
}
# geometry ID: "X Y W H" of the window as the X server places it.
geometry() {
  xwininfo -id "$1" | awk '/Absolute upper-left X/{x=$4} /Absolute upper-left Y/{y=$4} /Width:/{w=$2} /Height:/{h=$2} END{print x, y, w, h}'
}
# wait_exit SECONDS: waits for the started process; its exit code in $rc (124: still running).
wait_exit() {
  rc=124
  for _ in $(seq $(($1 * 10))); do
    if ! kill -0 "$pid" 2>/dev/null; then wait "$pid"; rc=$?; pid=; return; fi
    sleep 0.1
  done
}
close_window() {  # Alt+F4 through the X server's input, as a player closes it
  xdotool windowfocus --sync "$1" 2>/dev/null
  xdotool key alt+F4
}
# press ID KEY: sends KEY to the window until it is no longer shown.
press() {
  for _ in 1 2 3 4 5; do
    xdotool windowfocus --sync "$1" 2>/dev/null
    xdotool key "$2"
    for _ in $(seq 30); do
      xwininfo -id "$1" 2>/dev/null | grep -q IsViewable || return 0
      sleep 0.1
    done
  done
}
# close_and_wait ID: closes the window and waits for the run to end ($rc). A key sent
# while a fresh Wine prefix is still settling can miss the window, so it is sent again.
close_and_wait() {
  for _ in 1 2 3 4 5; do
    close_window "$1"
    wait_exit 4
    [ "$rc" = 124 ] || return
  done
}
screen_size() { xwininfo -root | awk '/Width:/{w=$2} /Height:/{h=$2} END{print w, h}'; }
read -r screen_w screen_h < <(screen_size)
# A 1600x900 window needs a larger screen than that: X keeps windows on the screen.
# Then the test runs on a display of its own (a private Xvfb, stopped by its id).
if [ "$screen_w" -lt 1700 ] || [ "$screen_h" -lt 1000 ]; then
  command -v Xvfb >/dev/null || { echo "SKIP: the ${screen_w}x${screen_h} screen is too small and Xvfb is missing"; exit 77; }
  Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp 3>"$work/display" >/dev/null 2>&1 &
  xvfb_pid=$!
  for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
  [ -s "$work/display" ] || fail "the private Xvfb did not start"
  export DISPLAY=":$(head -n1 "$work/display")"
  read -r screen_w screen_h < <(screen_size)
fi
cd "$work"

# 1. A 1600x900 client area, centred; closing the window ends the run cleanly.
PS3_WINDOW_WIDTH=1600 PS3_WINDOW_HEIGHT=900 "$runner" "$probe" 60 >"$work/out" 2>&1 </dev/null &
pid=$!
id=$(wait_window "Velmora( [|] FPS: .*)?")
[ -n "$id" ] || fail "no window called Velmora appeared"
read -r x y w h < <(wait_geometry "$id" 1600 900)
[ "$w" = 1600 ] && [ "$h" = 900 ] || fail "client area ${w}x${h}, expected 1600x900"
cx=$((x + w / 2)) cy=$((y + h / 2))
# Centred: horizontally exact; vertically the caption shifts the client area down a
# little, and a window taller than the screen keeps its top edge on the screen's top.
[ $((cx - screen_w / 2)) -ge -2 ] && [ $((cx - screen_w / 2)) -le 2 ] || fail "not centred horizontally: x=$x on $screen_w"
if [ $((h + 60)) -le "$screen_h" ]; then
  [ $((cy - screen_h / 2)) -ge -2 ] && [ $((cy - screen_h / 2)) -le 40 ] || fail "not centred vertically: y=$y on $screen_h"
else
  [ "$y" -ge 0 ] && [ "$y" -le 60 ] || fail "a window taller than the screen does not start at its top: y=$y"
fi
close_and_wait "$id"
[ "$rc" = 0 ] || fail "closing the window: exit code $rc, expected 0"
grep -q "quit requested (window closed)" "$work/out" || fail "no quit line after closing the window"

# 2. Full screen covers the screen.
PS3_FULLSCREEN=1 "$runner" "$probe" 60 >"$work/out" 2>&1 </dev/null &
pid=$!
id=$(wait_window "Velmora( [|] FPS: .*)?")
[ -n "$id" ] || fail "no full-screen window appeared"
read -r x y w h < <(wait_geometry "$id" "$screen_w" "$screen_h")
[ "$x $y $w $h" = "0 0 $screen_w $screen_h" ] || fail "full screen at ${w}x${h}+${x}+${y}, expected ${screen_w}x${screen_h}+0+0"
close_and_wait "$id"
[ "$rc" = 0 ] || fail "closing the full-screen window: exit code $rc"

# 3. Interactive start-up without a game source asks; Escape cancels each dialog, and
#    start-up then ends at the loader with code 1.
env -u TESSELLAUNCHER -u PS3_VFS_ROOT -u PS3_ISO_PATH "$runner" "$velmora" >"$work/out" 2>&1 </dev/null &
pid=$!
id=$(wait_window "Velmora Tessel - Game Setup")
[ -n "$id" ] || fail "the game-setup message box did not appear"
sleep 1  # let it take input
press "$id" Escape
id=$(wait_window "Select EBOOT.ELF of Velmora \(KTRV52913\)")  # the file dialog follows
[ -n "$id" ] || fail "the EBOOT.ELF file dialog did not appear after the message box"
sleep 1
press "$id" Escape
wait_exit 20
[ "$rc" = 1 ] || fail "interactive start-up with every dialog cancelled: exit code $rc, expected 1"

# 4. "No" opens the folder browser; cancelling it leads to the EBOOT.ELF dialog again.
env -u TESSELLAUNCHER -u PS3_VFS_ROOT -u PS3_ISO_PATH "$runner" "$velmora" >"$work/out" 2>&1 </dev/null &
pid=$!
for step in "Velmora Tessel - Game Setup:n" "Browse for Folder:Escape" "Select EBOOT.ELF of Velmora \\(KTRV52913\\):Escape"; do
  name=${step%:*} key=${step##*:}
  id=$(wait_window "$name")
  [ -n "$id" ] || fail "no window '$name'"
  sleep 1
  press "$id" "$key"
done
wait_exit 20
[ "$rc" = 1 ] || fail "folder browser cancelled: exit code $rc, expected 1"
grep -q -F "[launcher] Select your Velmora (KTRV52913) PS3 dump folder (containing PS3_GAME)..." "$work/out" ||
  fail "no folder prompt line"
echo "window, placement, full screen, close and the game-setup dialogs behave"
