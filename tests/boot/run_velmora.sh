# Shared by the start-up script tests: runs velmora natively or under the Wine runner.
#   . run_velmora.sh RUNNER VELMORA   (RUNNER empty for a native build)
# velmora_run ARGS... : runs it with stdout in $out_file and stderr in $err_file; sets $rc.
# host_path PATH      : PATH as the runtime sees it (a Windows path under Wine).
# expect_in_order FILE PATTERN... : each extended regular expression matches a line of
#                       FILE after the line the one before it matched (else fail).
runner=$1
velmora=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
out_file=$work/stdout
err_file=$work/stderr

host_path() {
  if [ -n "$runner" ]; then winepath -w "$1" 2>/dev/null || echo "$1"; else echo "$1"; fi
}

velmora_run() {
  if [ -n "$runner" ]; then
    "$runner" "$velmora" "$@" >"$out_file" 2>"$err_file" </dev/null
  else
    "$velmora" "$@" >"$out_file" 2>"$err_file" </dev/null
  fi
  rc=$?
}

fail() {
  echo "FAIL: $*"
  echo "--- stdout"; cat "$out_file"
  echo "--- stderr"; cat "$err_file"
  exit 1
}

expect_in_order() {
  local file=$1 line=0 pattern found
  shift
  for pattern in "$@"; do
    found=$(tr -d '\r' <"$file" | tail -n +"$((line + 1))" | grep -n -m1 -E -- "$pattern" | cut -d: -f1)
    [ -n "$found" ] || fail "no line matching '$pattern' after line $line of $file"
    line=$((line + found))
  done
}
