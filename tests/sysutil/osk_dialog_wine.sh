#!/usr/bin/env bash
# The keyboard dialog under Wine on the virtual display, typed into as a player would:
# the demo's osk step gets "ab c" after Return (result 0) and nothing after Escape
# (result 1); through hle_script, a limit of 4 keeps 4 of 6 typed characters, and an
# abort while the window is up closes it. Skips (77) without an X display or xdotool.
#   osk_dialog_wine.sh RUNNER VELMORA DISC HLE_SCRIPT
set -u
runner=$1 velmora=$2 disc=$3 tool=$4
if [ -z "${DISPLAY:-}" ]; then echo "SKIP: no X display (DISPLAY is unset)"; exit 77; fi
command -v xdotool >/dev/null || { echo "SKIP: xdotool is missing"; exit 77; }
title='Velmora Tessel - Text input'
work=$(mktemp -d)
pid=
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*"
  echo "--- stdout"; tr -d '\r' <"$work/out"
  echo "--- stderr"; tr -d '\r' <"$work/err" | tail -n 40
  exit 1
}
# wait_exit SECONDS: waits for the run; its exit code in $rc (124: still running).
wait_exit() {
  rc=124
  for _ in $(seq $(($1 * 10))); do
    if ! kill -0 "$pid" 2>/dev/null; then wait "$pid"; rc=$?; pid=; return; fi
    sleep 0.1
  done
}
# find_window SECONDS: the dialog's window id in $id (empty when it never came up).
find_window() {
  id=
  for _ in $(seq $(($1 * 10))); do
    id=$(xdotool search --name "^$title\$" 2>/dev/null | head -n1)
    [ -n "$id" ] && return
    kill -0 "$pid" 2>/dev/null || return
    sleep 0.1
  done
}
# type_into KEYS...: focuses the dialog and sends each argument ("text:..." is typed).
type_into() {
  xdotool windowfocus --sync "$id" 2>/dev/null
  sleep 0.3
  for k in "$@"; do
    case $k in
      text:*) xdotool type --delay 60 "${k#text:}" ;;
      *) xdotool key "$k" ;;
    esac
  done
}

cd "$work"
win_disc=$(winepath -w "$disc" 2>/dev/null) || win_disc=$disc

# The demo's step: the typed name comes back with result 0; Escape cancels.
for row in "text:ab c|Return|result 0 text 'ab c'" "|Escape|result 1 text ''"; do
  IFS='|' read -r typed key expect <<<"$row"
  PS3_ARGV="only=osk;osk=ask" "$runner" "$velmora" --game "$win_disc" >"$work/out" 2>"$work/err" </dev/null &
  pid=$!
  find_window 60
  [ -n "$id" ] || fail "no window called '$title'"
  if [ -n "$typed" ]; then type_into "$typed" "$key"; else type_into "$key"; fi
  wait_exit 30
  [ "$rc" = 0 ] || fail "demo exit code $rc ($key)"
  tr -d '\r' <"$work/out" | grep -q -x "\[demo\] osk: $expect" || fail "no '[demo] osk: $expect' line"
done

# A limit of 4 through hle_script: six characters typed, four kept.
script() {  # script LIMIT WAIT_MS ABORT(0/1)
  cat <<LINES
store32 0x20000 0
store32 0x20010 0
store16 0x21000 0x004E
store16 0x21002 0
store16 0x21100 0
store32 0x22000 0x21000
store32 0x22004 0x21100
store32 0x22008 $1
call cellOskDialogLoadAsync 0 0x20000 0x22000
sleep $2
LINES
  [ "$3" = 1 ] && printf 'call cellOskDialogAbort\nsleep 4000\n'
  cat <<'LINES'
call cellSysutilCheckCallback
store32 0x23004 16
store32 0x23008 0x23100
call cellOskDialogUnloadAsync 0x23000
load32 0x23000
dump 0x23100 10
LINES
}
script 4 12000 0 >"$work/limit.txt"
"$runner" "$tool" - <"$work/limit.txt" >"$work/out" 2>"$work/err" &
pid=$!
find_window 10
[ -n "$id" ] || fail "hle_script: no dialog window"
type_into "text:abcdef" Return
wait_exit 40
[ "$rc" = 0 ] || fail "hle_script exit code $rc (limit)"
tr -d '\r' <"$work/out" | grep -q -x 'mem 0x00023000 0x0' || fail "limit 4: result is not 0"
tr -d '\r' <"$work/out" | grep -q -x 'bytes 0x00023100 00610062006300640000' || fail "limit 4: not the four first characters"

# An abort while the window is up closes it before the script goes on.
script 16 8000 1 >"$work/abort.txt"
"$runner" "$tool" - <"$work/abort.txt" >"$work/out" 2>"$work/err" &
pid=$!
find_window 8
[ -n "$id" ] || fail "hle_script: no dialog window before the abort"
gone=0
for _ in $(seq 120); do
  kill -0 "$pid" 2>/dev/null || break
  if [ -z "$(xdotool search --name "^$title\$" 2>/dev/null)" ]; then gone=1; break; fi
  sleep 0.1
done
[ "$gone" = 1 ] || fail "the window stayed up after the abort"
wait_exit 30
[ "$rc" = 0 ] || fail "hle_script exit code $rc (abort)"
tr -d '\r' <"$work/out" | grep -q -x 'mem 0x00023000 0x2' || fail "abort: result is not 2"
echo "osk dialog under Wine: ok"
