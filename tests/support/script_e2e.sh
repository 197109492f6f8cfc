# The common start of the end-to-end scripts that drive firmware calls through
# hle_script, natively or under the Wine runner. A script sources it with its own
# arguments, RUNNER (empty for a native build) and HLE_SCRIPT, then any of its own:
#   . "$(dirname "$0")/../support/script_e2e.sh" "$@"
# It sets runner, tool, a work folder removed at exit, and out and err: the last run's
# standard output and error with carriage returns removed (Wine writes CR LF).
set -u
runner=$1
tool=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
out=$work/stdout
err=$work/stderr
: >"$out"
: >"$err"
rc=0

# run_hle ARG...: hle_script with these arguments (a script file, or - with standard input
# redirected by the caller); its exit code in rc, its output as written in $out.raw.
run_hle() {
  if [ -n "$runner" ]; then "$runner" "$tool" "$@" >"$out.raw" 2>"$err.raw"; else "$tool" "$@" >"$out.raw" 2>"$err.raw"; fi
  rc=$?
  tr -d '\r' <"$out.raw" >"$out"
  tr -d '\r' <"$err.raw" >"$err"
}

# fail TEXT: says what failed, shows the last run's output and error, ends the script.
fail() {
  echo "FAIL: $*"
  echo "--- stdout"; cut -c1-400 "$out"
  echo "--- stderr"; tail -n 60 "$err"
  exit 1
}

# untagged FILE: FILE without the firmware's log lines, which begin with a module tag "[".
untagged() { grep -v '^\[' "$1" || true; }

# expect_line FILE TEXT: some line of FILE contains TEXT.
expect_line() { grep -q -F -- "$2" "$1" || fail "missing line: $2"; }

# no_transitional WHAT: no call of the last run reached the transitional handler.
no_transitional() { ! grep -q -F "transitional handler" "$out" "$err" || fail "$1 reached the transitional handler"; }

# host_path PATH: PATH as the runner's hle_script names it (a Windows path under Wine).
host_path() { if [ -n "$runner" ]; then winepath -w "$1" 2>/dev/null || echo "Z:$1"; else echo "$1"; fi; }
