#!/usr/bin/env bash
# The real-time clock driven by hle_script as a game drives it, natively or under the
# Wine runner:   rtc_script_e2e.sh RUNNER HLE_SCRIPT   (RUNNER empty natively)
# Oracles: python3's datetime for the ticks, GNU date for the weekdays, the RFC 2822
# text and the local offset under fixed TZ values.
. "$(dirname "$0")/../support/script_e2e.sh" "$@"

run() {  # run SCRIPT: the script on standard input; it must succeed without the transitional handler
  run_hle - <"$1"
  [ "$rc" = 0 ] || fail "hle_script exit $rc"
  no_transitional "a clock call"
}

# Ticks: each date through GetTick, and the tick back through SetTick into a fresh record.
dates="0001-01-01T00:00:00 1600-03-01T00:00:00 1969-12-31T23:59:59 2024-02-29T00:00:00 9999-12-31T23:59:59"
script=$work/ticks.txt
: >"$script"
for d in $dates; do
  IFS='-T:' read -r y mo da h mi s <<<"$d"
  cat >>"$script" <<LINES
store16 0x20000 $((10#$y))
store16 0x20002 $((10#$mo))
store16 0x20004 $((10#$da))
store16 0x20006 $((10#$h))
store16 0x20008 $((10#$mi))
store16 0x2000A $((10#$s))
store32 0x2000C 0
call cellRtcGetTick 0x20000 0x20100
load64 0x20100
fill 0x20200 00000000000000000000000000000000
call cellRtcSetTick 0x20200 0x20100
dump 0x20200 16
LINES
done
run "$script"
expect=$(python3 - $dates <<'PY'
import datetime, sys
first = datetime.datetime(1, 1, 1)
for d in sys.argv[1:]:
    t = datetime.datetime.fromisoformat(d)
    x = t - first
    tick = (x.days * 86400 + x.seconds) * 10**6
    print("mem 0x00020100 0x%x" % tick)
    print("bytes 0x00020200 %04x%04x%04x%04x%04x%04x%08x" % (t.year, t.month, t.day, t.hour, t.minute, t.second, 0))
PY
)
got=$(grep -E '^(mem|bytes) ' "$out")
[ "$got" = "$expect" ] || fail "ticks differ from python3's: expected
$expect"

# Weekdays against GNU date over a table of dates.
days="1900-01-01 1900-03-01 1970-01-01 1999-12-31 2000-01-01 2000-02-29 2000-03-01 2024-03-05 2100-02-28 2400-12-31"
: >"$script"
expect=""
for d in $days; do
  IFS='-' read -r y mo da <<<"$d"
  echo "call cellRtcGetDayOfWeek $((10#$y)) $((10#$mo)) $((10#$da))" >>"$script"
  expect+=$(printf 'r3 0x%016x' "$(date -u -d "$d" +%w)")$'\n'
done
echo "call cellRtcGetDayOfWeek 2024 13 1" >>"$script"
expect+="r3 0x0000000080010002"
run "$script"
[ "$(grep '^r3 ' "$out")" = "$expect" ] || fail "weekdays differ from date +%w"

# RFC 2822 at zone 60 against date -R in a zone one hour east.
cat >"$script" <<'LINES'
store16 0x20000 2024
store16 0x20002 3
store16 0x20004 5
store16 0x20006 14
store16 0x20008 7
store16 0x2000A 9
store32 0x2000C 0
call cellRtcGetTick 0x20000 0x20100
call cellRtcFormatRfc2822 0x20300 0x20100 60
dump 0x20300 32
LINES
run "$script"
want=$(TZ=Etc/GMT-1 LC_ALL=C date -R -d '2024-03-05 14:07:09 UTC')
hex=$(grep '^bytes 0x00020300 ' "$out" | cut -d' ' -f3)
text=$(python3 -c "import sys; print(bytes.fromhex(sys.argv[1]).split(b'\0')[0].decode())" "$hex")
[ "$text" = "$want" ] || fail "RFC 2822 text '$text', date -R gives '$want'"

# The local offset in force now under fixed zones (none of them keeps summer time).
cat >"$script" <<'LINES'
store64 0x20100 0x00DCBFFEFF2BC000
call cellRtcConvertUtcToLocalTime 0x20100 0x20108
load64 0x20108
LINES
for zone in UTC Asia/Kolkata America/Bogota Asia/Tokyo; do
  offset=$(TZ=$zone date +%z)
  sign=${offset:0:1}; hh=$((10#${offset:1:2})); mm=$((10#${offset:3:2}))
  seconds=$((hh * 3600 + mm * 60))
  [ "$sign" = "-" ] && seconds=$((-seconds))
  want=$(printf 'mem 0x00020108 0x%x' $((0x00DCBFFEFF2BC000 + seconds * 1000000)))
  TZ=$zone run "$script"
  [ "$(grep '^mem ' "$out")" = "$want" ] || fail "TZ=$zone: local offset is not $offset"
done
echo "rtc script: ok"
