#!/usr/bin/env bash
# The span trace and the milestone log of the demo's trace step, natively or under Wine,
# read back by tools/trace_read.py with python3's hashlib as the NID oracle:
#   trace_demo_e2e.sh RUNNER VELMORA DISC   (RUNNER empty for a native build)
# calls=N system calls 1 and N firmware calls give N kind-1 spans of value 1 and N
# kind-15 spans of cellSysmoduleInitialize's NID; K sleeps from one call site merge into
# one kind-2 span of value K, the one from another site into a span of value 1; the main
# thread is named; the log lists each key once in first-seen order with its bucket.
# frames=N draws N frames through the command buffer: the walker decodes N flip words
# (kind 8) and the flip executor runs N times (kind 9), each an instant.
set -u
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
. "$here/../boot/run_velmora.sh" "$1" "$2"
disc=$3
tools=$here/../../tools
cd "$work"

check() {  # check CALLS SLEEPS
  rm -f trace.txt milestone.txt
  # A merge gap of 10 s: the sleeps merge by call site however slowly a loaded machine runs them.
  PS3_FTRACE=0:1000:trace.txt PS3_FTRACE_MIN_US=0 PS3_FTRACE_MERGE_US=10000000 PS3_MILESTONE_OUT=milestone.txt \
    PS3_ARGV="only=trace;calls=$1;sleeps=$2" velmora_run --game "$(host_path "$disc")"
  [ "$rc" = 0 ] || fail "calls=$1 sleeps=$2: exit code $rc, expected 0"
  tr -d '\r' <"$out_file" | grep -q -x -F "[demo] trace: $1 system calls, $1 firmware calls, $2 sleeps" ||
    fail "calls=$1 sleeps=$2: no trace line"
  python3 - "$tools" "$1" "$2" <<'PY' || fail "calls=$1 sleeps=$2: the recordings differ"
import hashlib, sys
sys.path.insert(0, sys.argv[1])
import trace_read
calls, sleeps = int(sys.argv[2]), int(sys.argv[3])
nid = int.from_bytes(hashlib.sha1(b"cellSysmoduleInitialize" + bytes.fromhex("6759659904250490566427499489741A")).digest()[:4], "little")
t = trace_read.read_ftrace("trace.txt")
problems = []
def want(what, got, expected):
    if got != expected:
        problems.append(f"{what}: {got}, expected {expected}")
want("dropped", t.dropped, 0)
want("kind-1 spans of value 1", sum(1 for s in t.spans if s.kind == 1 and s.value == 1), calls)
want("kind-15 spans of the NID", sum(1 for s in t.spans if s.kind == 15 and s.value == nid), calls)
sleeps_by_site = sorted((s.aux, s.value) for s in t.spans if s.kind == 2)
want("kind-2 spans (values by call site)", [v for _, v in sleeps_by_site], [sleeps, 1])
want("thread 1", t.names.get(1), "main")
log = trace_read.read_milestone("milestone.txt")
want("log closed", log.ended, True)
keys = ["sys:1", "hle:cellSysmoduleInitialize", "sys:141"]
want("step keys in first-seen order", [k for k in log.keys if k in keys], keys)
want("keys listed once", len(log.keys), len(set(log.keys)))
last = log.sections[-1] if log.sections else {}
for key, count in zip(keys, (calls, calls, sleeps + 1)):
    want(f"bucket of {key}", last.get(key), trace_read.bucket(count))
for p in problems:
    print(p)
sys.exit(1 if problems else 0)
PY
}

check_frames() {  # check_frames FRAMES
  rm -f trace.txt
  PS3_FTRACE=0:1000:trace.txt PS3_FTRACE_MIN_US=0 PS3_ARGV="only=frames;frames=$1" velmora_run --game "$(host_path "$disc")"
  [ "$rc" = 0 ] || fail "frames=$1: exit code $rc, expected 0"
  tr -d '\r' <"$out_file" | grep -q -x -F "[demo] frames: ok" || fail "frames=$1: no frames line"
  python3 - "$tools" "$1" <<'PY' || fail "frames=$1: the flip instants differ"
import sys
sys.path.insert(0, sys.argv[1])
import trace_read
frames = int(sys.argv[2])
t = trace_read.read_ftrace("trace.txt")
problems = []
for kind in (8, 9):
    spans = [s for s in t.spans if s.kind == kind]
    if len(spans) != frames:
        problems.append(f"kind-{kind} spans: {len(spans)}, expected {frames}")
    if any(s.start_us != s.end_us for s in spans):
        problems.append(f"kind-{kind} spans are not all instants")
for p in problems:
    print(p)
sys.exit(1 if problems else 0)
PY
}

check 100 10
check 1000 3
check_frames 5
check_frames 12
echo "trace and frames steps: spans and milestone keys as the calls made them"
