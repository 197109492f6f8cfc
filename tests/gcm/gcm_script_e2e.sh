#!/usr/bin/env bash
# GCM set-up and the kernel's RSX calls driven by hle_script as a game drives them,
# natively or under the Wine runner:   gcm_script_e2e.sh RUNNER HLE_SCRIPT
# The IO-mapping calls with their refusals, the guest copies of the page tables, and
# the RSX system calls with the driver information block and the interrupt queue.
. "$(dirname "$0")/../support/script_e2e.sh" "$@"
unset PS3_HLE_UNRESOLVED SYS_RSX_DMACTL_OFF SYS_RSX_DBG GCM_FIFO_SEGMENT

run() { run_hle - <"$1"; }  # run SCRIPT: the script on standard input

# ---- IO mapping ----------------------------------------------------------------------
cat >"$work/iomap.txt" <<'SCRIPT'
call cellGcmInit 0x10000 0x100000 0x30000000
call cellGcmInit 0x10000 0x100000 0x30000000
call cellGcmAddressToOffset 0x30000010 0x20000
load32 0x20000
call cellGcmMapMainMemory 0x40000000 0x180000 0x20000
call cellGcmMapMainMemory 0x40000000 0x100000 0
call cellGcmMapEaIoAddress 0xFFF00000 0x100000 0x200000
call cellGcmMapEaIoAddress 0x40000000 0x0FF00000 0x200000
call cellGcmMapEaIoAddressWithFlags 0x40000000 0x100000 0x100000 0
call cellGcmMapEaIoAddressWithFlags 0x2FF00000 0x500000 0x200000 2
store32 0x20000 0x12345678
call cellGcmAddressToOffset 0x80 0x20000
load32 0x20000
call cellGcmAddressToOffset 0x40012345 0x20000
load32 0x20000
call cellGcmGetOffsetTable 0x20010
dump 0x20010 8
call cellGcmMapEaIoAddress 0x41000000 0x200000 0x100000
load16 0x20003820
load16 0x20005004
call cellGcmIoOffsetToAddress 0x200010 0x20000
load32 0x20000
call cellGcmUnmapEaIoAddress 0x41000000
call cellGcmUnmapEaIoAddress 0x41000000
load16 0x20003820
call cellGcmGetMaxIoMapSize
call cellGcmGetTiledPitchSize 2561
call cellGcmGetLabelAddress 0x101
call cellGcmGetConfiguration 0x20020
dump 0x20020 24
SCRIPT
cat >"$work/iomap.want" <<'WANT'
r3 0x0000000000000000
r3 0x00000000802100ff
r3 0x0000000000000000
mem 0x00020000 0x10
r3 0x0000000080210004
r3 0x0000000080210003
r3 0x0000000080210003
r3 0x0000000080210003
r3 0x0000000080210003
r3 0x0000000080210005
r3 0x0000000080210003
mem 0x00020000 0x0
r3 0x0000000000000000
mem 0x00020000 0x112345
r3 0x0000000000000000
bytes 0x00020010 2000300020005000
r3 0x0000000000000000
mem 0x20003820 0x2
mem 0x20005004 0x410
r3 0x0000000000000000
mem 0x00020000 0x41000010
r3 0x0000000000000000
r3 0x00000000802100ff
mem 0x20003820 0xffff
r3 0x000000000fe00000
r3 0x0000000000000c00
r3 0x0000000020000010
r3 0x0000000000000000
bytes 0x00020020 c0000000300000000f9000000010000026be36801dcd6500
WANT
run "$work/iomap.txt"
[ "$rc" = 0 ] || fail "iomap: exit code $rc, expected 0"
grep -v '^\[' "$out" >"$work/iomap.got"
diff -u "$work/iomap.want" "$work/iomap.got" || fail "iomap: the calls answered otherwise"
expect_line "$out" "[cellGcmSys] MapMainMemory REFUSED: size 0x180000 is not a non-zero multiple of 1MB"
expect_line "$out" "[cellGcmSys] MapMainMemory REFUSED: offset out-param is NULL"
expect_line "$out" "[cellGcmSys] AddressToOffset REFUSED: ea 0x00000080 is not a mappable address (page 0)"
expect_line "$out" "[cellGcmSys] AddressToOffset: auto-mapped ea 0x40000000 -> io 0x00100000"
expect_line "$out" "[cellGcmSys] MapEaIoAddress REFUSED: ea 0xFFF00000 / io 0x00100000 + size 0x200000 passes the guest space or the IO window"
! grep -q -F "transitional handler" "$err" || fail "iomap: a GCM call reached the transitional handler"

# ---- The kernel's RSX calls ----------------------------------------------------------
cat >"$work/rsx.txt" <<'SCRIPT'
sc 668 0x20000 0x20008 0x0F000000 0
load32 0x20000
load64 0x20008
load32 0x20031000
load32 0x20031008
load32 0x20031010
sc 670 0x20010 0x20018 0x20020 0x20028 0 0
load32 0x20010
load64 0x20018
load64 0x20020
load64 0x20028
load32 0x20031008
sc 674 0x55555555 0x104 3 0x500000002D0 0x140000100000
call cellGcmGetDisplayInfo 3
dump 0x20100030 16
sc 674 0x55555555 0x202 1 2 3
sc 674 0x55555555 0x202 1 2 3
sc 674 0x55555555 0x001 0x80 0x40
load32 0x20002000
load32 0x20002004
sc 672 0x55555555 0x100000 0x40000000 0x200000
call cellGcmAddressToOffset 0x40100008 0x20040
load32 0x20040
sc 672 0x55555555 0x0FF00000 0x50000000 0x200000
sc 673 0x55555555 0x0FF00000 0x200000
sc 673 0x55555555 0x100000 0x200000
call cellGcmIoOffsetToAddress 0x100000 0x20040
store64 0x20030 0x1111
sc 675 0x20030 0x20038 7
load64 0x20030
sc 675 0x20030 0x20038 8
load64 0x20030
sc 666
sc 677
load32 0x200322D0
SCRIPT
cat >"$work/rsx.want" <<'WANT'
r3 0x0000000000000000
mem 0x00020000 0x5a5a0001
mem 0x00020008 0xc0000000
mem 0x20031000 0x211
mem 0x20031008 0xf000000
mem 0x20031010 0x1dcd6500
r3 0x0000000000000000
mem 0x00020010 0x55555555
mem 0x00020018 0x20001fc0
mem 0x00020020 0x20031000
mem 0x00020028 0x20038000
mem 0x20031008 0xf000000
r3 0x0000000000000000
r3 0x0000000020100030
bytes 0x20100030 001000000000140000000500000002d0
r3 0x0000000000000000
r3 0x0000000000000000
r3 0x0000000000000000
mem 0x20002000 0x80
mem 0x20002004 0x40
r3 0x0000000000000000
r3 0x0000000000000000
mem 0x00020040 0x200008
r3 0xffffffff80010002
r3 0xffffffff80010002
r3 0x0000000000000000
r3 0x00000000802100ff
r3 0xffffffff80010002
mem 0x00020030 0x1111
r3 0x0000000000000000
mem 0x00020030 0x20030000
r3 0x0000000000000000
r3 0x0000000000000000
WANT
run "$work/rsx.txt"
[ "$rc" = 0 ] || fail "rsx: exit code $rc, expected 0"
grep -v '^\[' "$out" >"$work/rsx.got"
head -n -1 "$work/rsx.got" | diff -u "$work/rsx.want" - || fail "rsx: the calls answered otherwise"
id=$(grep -o '^\[sys_rsx\] gcm ISR queue id=[0-9]* published at driver_info+0x12D0$' "$err" | grep -o 'id=[0-9]*' | cut -d= -f2)
[ -n "$id" ] && [ "$id" != 0 ] || fail "rsx: no interrupt queue report"
[ "$(tail -n1 "$work/rsx.got")" = "$(printf 'mem 0x200322d0 0x%x' "$id")" ] || fail "rsx: the queue id is not at driver_info+0x12D0"
[ "$(grep -c -F "[sys_rsx] context_attribute packet 0x202 accepted (not emulated) a3=0x1 a4=0x2 a5=0x3" "$err")" = 1 ] ||
  fail "rsx: package 0x202 not reported exactly once"
expect_line "$err" "[sys_rsx] context_allocate -> id=0x55555555 dma_control=0x20001FC0 (ctrl=0x20002000) driver_info=0x20031000 reports=0x20038000 mode=0x0"
expect_line "$out" "[cellGcmSys] SetDisplayBuffer(id=3, offset=0x100000, pitch=5120, 1280x720)"
! grep -q -F "transitional handler" "$err" || fail "rsx: a call reached the transitional handler"

# ---- The context _cellGcmInitBody builds ------------------------------------------------
# A first run names the context; a second, identical up to its dumps, reads it back:
# begin, end (the 64 KiB minimum), current, and the callback OPD at the ring-full stub,
# which a call through the OPD reaches.
cat >"$work/ctx.txt" <<'SCRIPT'
call _cellGcmInitBody 0x20000 0x8000 0x100000 0x30000000
load32 0x20000
SCRIPT
run "$work/ctx.txt"
[ "$rc" = 0 ] || fail "context: exit code $rc, expected 0"
grep -q -x "r3 0x0000000000000000" "$out" || fail "context: _cellGcmInitBody did not answer 0"
expect_line "$err" "[HLE] _cellGcmInitBody(ctx_out=0x00020000, cmdSize=0x8000, ioSize=0x100000, ioAddr=0x30000000)"
expect_line "$out" "[cellGcmSys] Init(cmdSize=0x10000, ioSize=0x100000, ioAddr=0x30000000)"
ctx=$(grep -o '^mem 0x00020000 0x[0-9a-f]*$' "$out" | cut -d' ' -f3)
[ -n "$ctx" ] && [ "$ctx" != 0x0 ] || fail "context: no context address"
opd=$(printf '0x%x' $((ctx + 16)))
{ cat "$work/ctx.txt"; echo "dump $ctx 16"; echo "dump $opd 8"; echo "gcall $opd $ctx"; } >"$work/ctx2.txt"
run "$work/ctx2.txt"
[ "$rc" = 0 ] || fail "context: exit code $rc, expected 0"
grep -q -x "$(printf 'bytes 0x%08x 30000000%08x30000000%08x' "$ctx" $((0x30000000 + 0x10000 - 4)) "$opd")" "$out" ||
  fail "context: begin, end, current or callback differ"
grep -q -x "$(printf 'bytes 0x%08x 20002f0000000000' "$opd")" "$out" || fail "context: the callback OPD is not the ring-full stub"
[ "$(tail -n1 "$out")" = "r3 0x0000000000000000" ] || fail "context: the ring-full stub did not answer 0"
! grep -q -F "transitional handler" "$err" || fail "context: a call reached the transitional handler"

# An IO area the runtime's allocator cannot give (256 MiB below the main stack): refused.
printf 'call _cellGcmInitBody 0x20000 0x10000 0x10000000 0\ncall cellGcmGetConfiguration 0x20010\nload32 0x20014\n' >"$work/noio.txt"
run "$work/noio.txt"
[ "$rc" = 0 ] || fail "no IO area: exit code $rc, expected 0"
grep -v '^\[' "$out" | head -n1 | grep -q -x "r3 0x00000000802100ff" || fail "no IO area: not refused"
grep -q -x "mem 0x00020014 0x0" "$out" || fail "no IO area: GCM was set up anyway"
echo "gcm script e2e: ok"
