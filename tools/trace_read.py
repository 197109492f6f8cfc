#!/usr/bin/env python3
"""Reader of the runtime's two diagnostic recordings, for people and for tests.

  trace_read.py ftrace FILE      the span trace (PS3_FTRACE): header, thread names, spans
  trace_read.py milestone FILE   the milestone log (PS3_MILESTONE_OUT): keys, last counts

Each prints a short summary; imported, read_ftrace and read_milestone give the records.
A line that fits neither format is an error naming the file and line, so a damaged
recording is never read as a short one.
"""
import re
import sys
from dataclasses import dataclass, field

FTRACE_HEADER = re.compile(r"^# ps3_ftrace start_us=(\d+\.\d{3}) end_us=(\d+\.\d{3}) spans=(\d+) dropped=(\d+)$")
FTRACE_NAME = re.compile(r"^T (\d+) (.*)$")
FTRACE_SPAN = re.compile(r"^(\d+) (\d+) ([0-9a-f]+) ([0-9a-f]+) (\d+\.\d{3}) (\d+\.\d{3})$")
MILESTONE_HEADER = "# halyard milestone log v1"
MILESTONE_KEY = re.compile(r"^(\d+)\t(.+)$")
MILESTONE_COUNT = re.compile(r"^count\t(.+)\t(0|1|2-9|10-99|100-999|1k-9k|10k-99k|100k\+)$")
KIND_NAMES = {1: "syscall", 2: "sleeps", 3: "spu-wait", 4: "spu-run", 5: "gcm-acquire",
              7: "gcm-drain", 8: "flip-word", 9: "flip", 15: "hle-call"}


@dataclass
class Span:
    kind: int
    slot: int
    value: int
    aux: int
    start_us: float
    end_us: float


@dataclass
class Ftrace:
    start_us: float
    end_us: float
    spans_claimed: int
    dropped: int
    names: dict = field(default_factory=dict)  # thread id -> name
    spans: list = field(default_factory=list)


@dataclass
class Milestone:
    keys: list = field(default_factory=list)      # keys in first-seen order
    sections: list = field(default_factory=list)  # each counts section: {key: bucket}
    ended: bool = False


class FormatError(Exception):
    pass


def _lines(path):
    with open(path, encoding="utf-8", newline="") as f:
        for number, line in enumerate(f, 1):
            yield number, line.rstrip("\r\n")


def read_ftrace(path) -> Ftrace:
    trace = None
    for number, line in _lines(path):
        where = f"{path}:{number}"
        if trace is None:
            m = FTRACE_HEADER.match(line)
            if not m:
                raise FormatError(f"{where}: not a span trace header: {line!r}")
            trace = Ftrace(float(m[1]), float(m[2]), int(m[3]), int(m[4]))
            continue
        m = FTRACE_NAME.match(line)
        if m:
            if trace.spans:
                raise FormatError(f"{where}: thread name after the spans")
            trace.names[int(m[1])] = m[2]
            continue
        m = FTRACE_SPAN.match(line)
        if not m:
            raise FormatError(f"{where}: not a span line: {line!r}")
        span = Span(int(m[1]), int(m[2]), int(m[3], 16), int(m[4], 16), float(m[5]), float(m[6]))
        if span.end_us < span.start_us:
            raise FormatError(f"{where}: span ends before it starts")
        trace.spans.append(span)
    if trace is None:
        raise FormatError(f"{path}: empty span trace")
    if len(trace.spans) > trace.spans_claimed:
        raise FormatError(f"{path}: {len(trace.spans)} span lines, header says {trace.spans_claimed}")
    return trace


def read_milestone(path) -> Milestone:
    log = Milestone()
    section = None
    started = False
    for number, line in _lines(path):
        where = f"{path}:{number}"
        if not started:
            if line != MILESTONE_HEADER:
                raise FormatError(f"{where}: not a milestone log header: {line!r}")
            started = True
            continue
        if log.ended:
            raise FormatError(f"{where}: a line after '# end'")
        if line == "# end":
            log.ended = True
            continue
        if line == "# counts":
            section = {}
            log.sections.append(section)
            continue
        m = MILESTONE_COUNT.match(line)
        if m and section is not None:
            section[m[1]] = m[2]
            continue
        m = MILESTONE_KEY.match(line)
        if m:
            if int(m[1]) != len(log.keys) + 1:
                raise FormatError(f"{where}: key number {m[1]}, expected {len(log.keys) + 1}")
            log.keys.append(m[2])
            section = None
            continue
        raise FormatError(f"{where}: not a milestone line: {line!r}")
    if not started:
        raise FormatError(f"{path}: empty milestone log")
    return log


def bucket(count: int) -> str:
    """The milestone log's bucket for a count."""
    for limit, name in ((1, "0"), (2, "1"), (10, "2-9"), (100, "10-99"), (1000, "100-999"),
                        (10000, "1k-9k"), (100000, "10k-99k")):
        if count < limit:
            return name
    return "100k+"


def main(argv) -> int:
    if len(argv) != 3 or argv[1] not in ("ftrace", "milestone"):
        print("usage: trace_read.py ftrace|milestone FILE", file=sys.stderr)
        return 2
    try:
        if argv[1] == "ftrace":
            t = read_ftrace(argv[2])
            print(f"window {t.start_us:.3f}-{t.end_us:.3f} us, {len(t.spans)} spans, {t.dropped} dropped")
            for tid, name in sorted(t.names.items()):
                print(f"thread {tid}: {name}")
            kinds = {}
            for s in t.spans:
                kinds[s.kind] = kinds.get(s.kind, 0) + 1
            for kind, n in sorted(kinds.items()):
                print(f"kind {kind} ({KIND_NAMES.get(kind, '?')}): {n}")
        else:
            log = read_milestone(argv[2])
            last = log.sections[-1] if log.sections else {}
            for key in log.keys:
                print(f"{key}\t{last.get(key, '?')}")
            if not log.ended:
                print("(no '# end': the run did not close the log)")
    except (OSError, FormatError) as e:
        print(f"trace_read: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
