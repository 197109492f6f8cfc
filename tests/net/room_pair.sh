# Shared by the room demo tests: tools/relay_server.py on 127.0.0.1 and two runtimes,
# each side with its own runner (empty for a native build), executable and disc, so that
# one side can run under Wine and the other natively. Needs run_velmora.sh's $work and
# fail. Every process is started here with a time limit and stopped by its process id.
#   start_relay ARGS...    the server with ARGS (a fresh log $work/relay.log); sets $port
#   stop_relay
#   run_side NAME RUNNER VELMORA DISC [VAR=VALUE...]
#                          one runtime in the background with the variables set, its
#                          output in $work/NAME (CR LF made LF once it ended), its error
#                          output in $work/NAME.err, its exit code in $work/NAME.rc
#   wait_line NAME PATTERN SECONDS
#                          until NAME's output has a line matching PATTERN or NAME ended
#   wait_sides SECONDS NAME...
#                          until every NAME ended
#   side_ok NAME           fails unless NAME exited with 0
relay=
side_pids=()
trap 'for p in "${side_pids[@]}"; do kill "$p" 2>/dev/null; done; [ -n "$relay" ] && kill "$relay" 2>/dev/null; wait 2>/dev/null; rm -rf "$work"' EXIT
SIDE_SECONDS=${SIDE_SECONDS:-90}

start_relay() {
  rm -f "$work/ready" "$work/relay.log"
  python3 "$here/../../tools/relay_server.py" --ready "$work/ready" --log "$work/relay.log" --seconds 150 "$@" &
  relay=$!
  for _ in $(seq 100); do
    [ -s "$work/ready" ] && break
    sleep 0.1
  done
  [ -s "$work/ready" ] || fail "the relay server did not start"
  port=$(awk '{print $2}' "$work/ready")
}

stop_relay() {
  [ -n "$relay" ] && kill "$relay" 2>/dev/null
  wait "$relay" 2>/dev/null
  relay=
}

run_side() {
  local name=$1 side_runner=$2 side_velmora=$3 side_disc=$4
  shift 4
  rm -f "$work/$name" "$work/$name.err" "$work/$name.rc"
  local game=$side_disc
  if [ -n "$side_runner" ]; then game=$(winepath -w "$side_disc" 2>/dev/null || echo "$side_disc"); fi
  (
    for v in "$@"; do export "${v?}"; done
    timeout "$SIDE_SECONDS" ${side_runner:+"$side_runner"} "$side_velmora" --game "$game" \
      >"$work/$name" 2>"$work/$name.err" </dev/null
    rc=$?
    sed -i 's/\r$//' "$work/$name" "$work/$name.err"
    echo "$rc" >"$work/$name.rc"
  ) &
  side_pids+=($!)
}

wait_line() {
  local name=$1 pattern=$2 seconds=$3
  for _ in $(seq $((seconds * 10))); do
    tr -d '\r' 2>/dev/null <"$work/$name" | grep -qE -- "$pattern" && return 0
    [ -s "$work/$name.rc" ] && return 1
    sleep 0.1
  done
  return 1
}

wait_sides() {
  local seconds=$1 name all
  shift
  for _ in $(seq $((seconds * 10))); do
    all=1
    for name in "$@"; do [ -s "$work/$name.rc" ] || all=0; done
    [ $all = 1 ] && return 0
    sleep 0.1
  done
  return 1
}

side_ok() {
  out_file=$work/$1 err_file=$work/$1.err
  [ "$(cat "$work/$1.rc" 2>/dev/null)" = 0 ] || fail "$1: exit code $(cat "$work/$1.rc" 2>/dev/null)"
}
