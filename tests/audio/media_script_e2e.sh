#!/usr/bin/env bash
# The media libraries driven by hle_script as a game drives them, natively or under the
# Wine runner:   media_script_e2e.sh RUNNER HLE_SCRIPT PAMF_DIR   (RUNNER empty natively)
# One script per library: the video decoder's messages, item and a format-2 picture;
# the demultiplexer's AUs, discontinuity and AU record; the PAMF reader on the demo's
# movie header (PAMF_DIR/movie.pam, from tools/fixtures/pamf_headers.py); the media
# player's event sequences and URI field; music and voice. No call may reach the
# transitional handler, and the results and callbacks must be exactly these.
. "$(dirname "$0")/../support/script_e2e.sh" "$@"
pamf_dir=$3
[ -s "$pamf_dir/movie.pam" ] || fail "missing fixture $pamf_dir/movie.pam"

# check NAME EXPECTED [LINE...]: runs $work/NAME.txt, compares its untagged lines with
# EXPECTED and finds each LINE, whole, among its log lines.
check() {
  local name=$1 expected=$2 line
  shift 2
  run_hle "$work/$name.txt"
  [ "$rc" = 0 ] || fail "$name: hle_script exit $rc"
  no_transitional "a $name call"
  got=$(untagged "$out")
  [ "$got" = "$expected" ] || fail "$name: results differ: expected
$expected
got
$got"
  for line in "$@"; do
    grep -q -x -F -- "$line" "$out" || fail "$name: missing line: $line"
  done
}
cat >"$work/vdec.txt" <<'EOF'
# video decoder: open with a callback, the two DecodeAu messages, the item, format 2
func 0x30000 0
store32 0x20000 1
store32 0x20010 0x30000
store32 0x20014 0x77
call cellVdecOpen 0x20000 0 0x20010 0x20020
load32 0x20020
store32 0x20100 0x40000
store32 0x20104 64
store64 0x20108 3003
call cellVdecDecodeAu 1 0 0x20100
call cellVdecGetPicItem 1 0x20030
load32 0x20030
load16 0x20050080
load16 0x20050082
load64 0x20050010
store32 0x20200 2
call cellVdecGetPicture 1 0x20200 0x100000
dump 0x100000 8
load32 0x1009FC
load32 0x100A00
call cellVdecGetPicture 1 0x20200 0x100000
call cellVdecEndSeq 1
call cellVdecGetPictureExt 9 0 0
call cellVdecClose 1
call cellVdecClose 1
EOF
check vdec "r3 0x0000000000000000
mem 0x00020020 0x1
callback 0x00030000 r3=0x0000000000000001 r4=0x0000000000000000 r5=0x0000000000000000 r6=0x0000000000000077 thread=script
callback 0x00030000 r3=0x0000000000000001 r4=0x0000000000000001 r5=0x0000000000000000 r6=0x0000000000000077 thread=script
r3 0x0000000000000000
r3 0x0000000000000000
mem 0x00020030 0x20050000
mem 0x20050080 0x500
mem 0x20050082 0x2d0
mem 0x20050010 0xbbb
r3 0x0000000000000000
bytes 0x00100000 8010801080108010
mem 0x001009fc 0x80108010
mem 0x00100a00 0x80108010
r3 0x0000000080610104
callback 0x00030000 r3=0x0000000000000001 r4=0x0000000000000002 r5=0x0000000000000000 r6=0x0000000000000077 thread=script
r3 0x0000000000000000
r3 0x0000000000000000
r3 0x0000000000000000
r3 0x0000000080610101" \
  '[cellVdec] Open -> handle=1' \
  '[cellVdec] EndSeq(handle=1)'

cat >"$work/dmux.txt" <<'EOF'
# demultiplexer: one ES with a callback, three AUs, a discontinuity, the AU record
func 0x30000 0
store32 0x20000 5
call cellDmuxOpen 0x20000 0 0 0 0x20020
store32 0x20010 0xE0
store32 0x20014 0
call cellDmuxEnableEs 0 0x20010 0 0x30000 0x55 0x20024
load32 0x20024
call cellDmuxGetAu 0 0x20030 0x20034
call cellDmuxSetStream 0 0x40000 256 0 7
call cellDmuxGetAu 0 0x20030 0x20034
load32 0x20030
load32 0x20034
dump 0x20050400 40
call cellDmuxSetStream 0 0x40100 256 0x100 8
call cellDmuxPeekAu 0 0x20030 0
load64 0x20050408
call cellDmuxSetStream 0 0x40200 256 1 9
call cellDmuxGetAu 0 0x20030 0
load64 0x20050408
load32 0x20050420
call cellDmuxFlushEs 0
call cellDmuxGetAu 0 0x20030 0
call cellDmuxClose 0
call cellDmuxDisableEs 0
EOF
check dmux "r3 0x0000000000000000
r3 0x0000000000000000
mem 0x00020024 0x0
r3 0x0000000080610204
callback 0x00030000 r3=0x0000000000000000 r4=0x0000000000000000 r5=0x0000000000000000 r6=0x0000000000000000 thread=script
r3 0x0000000000000000
r3 0x0000000000000000
mem 0x00020030 0x20050400
mem 0x00020034 0x1
bytes 0x20050400 00040000000001000000000000000000000000000000000000000000000000070000000100000000
callback 0x00030000 r3=0x0000000000000000 r4=0x0000000000000000 r5=0x0000000000000000 r6=0x0000000000000000 thread=script
r3 0x0000000000000000
r3 0x0000000000000000
mem 0x20050408 0xbbb
callback 0x00030000 r3=0x0000000000000000 r4=0x0000000000000000 r5=0x0000000000000000 r6=0x0000000000000000 thread=script
r3 0x0000000000000000
r3 0x0000000000000000
mem 0x20050408 0x0
mem 0x20050420 0x1
callback 0x00030000 r3=0x0000000000000000 r4=0x0000000000000000 r5=0x0000000000000001 r6=0x0000000000000000 thread=script
r3 0x0000000000000000
r3 0x0000000080610204
r3 0x0000000000000000
r3 0x0000000080610201" \
  '[cellDmux] ES 0: AU_FOUND (addr=0x40100, size=256, pts=3003)' \
  '[cellDmux] SetStream(handle=0, addr=0x40200, size=256, discont=1)'

cat >"$work/pamf.txt" <<EOF
# PAMF reader on the demo's movie header: streams, the AC-3 record, entry points
fill 0x40000 $(od -An -v -tx1 "$pamf_dir/movie.pam" | tr -d ' \n')
call cellPamfReaderInitialize 0x20000 0x40000 220 0
call cellPamfReaderGetNumberOfStreams 0x20000
call cellPamfReaderGetNumberOfSpecificStreams 0x20000 4
call cellPamfReaderSetStreamWithType 0x20000 4 0
call cellPamfReaderGetStreamIndex 0x20000
call cellPamfReaderGetStreamInfo 0x20000 0x20100 32
dump 0x20100 8
call cellPamfReaderGetNumberOfEp 0x20000 0x20200
load32 0x20200
call cellPamfReaderGetEp 0x20000 1 0x20210
dump 0x20210 8
call cellPamfReaderGetEp 0x20000 2 0x20210
call cellPamfReaderGetMuxRateBound 0x20000
call cellPamfReaderInitialize 0x20000 0x40000 43 0
call cellPamfReaderGetNumberOfStreams 0x20000
EOF
check pamf "r3 0x0000000000000000
r3 0x0000000000000004
r3 0x0000000000000001
r3 0x0000000000000000
r3 0x0000000000000002
r3 0x0000000000000000
bytes 0x00020100 0000bb8006000000
r3 0x0000000000000000
mem 0x00020200 0x2
r3 0x0000000000000000
bytes 0x00020210 0000bb8000010000
r3 0x0000000080610304
r3 0x00000000001a2b3c
r3 0x0000000080610301
r3 0x0000000000000004" \
  '[cellPamf]   stream[3]: rawType=5 (sdk=3) channel=2' \
  '[cellPamf] AC3 info: 6 ch, 48000 Hz'

cat >"$work/sail.txt" <<'EOF'
# media player: a player with a callback, Boot and Start's events, states, a URI field
func 0x30000 0
call cellSailInit
call cellSailPlayerInitialize2 0x21000 0x22000 0x30000 0x99
call cellSailPlayerBoot 0x21000 0x42
call cellSailPlayerGetState 0x21000 0x20000
load32 0x20000
call cellSailPlayerStart 0x21000 0 0x43
call cellSailPlayerGetState 0x21000 0x20000
load32 0x20000
call cellSailPlayerPause 0x21000
call cellSailPlayerIsPaused 0x21000
call cellSailPlayerBoot 0x29000 0
str 0x20100 abc
call cellSailPlayerCreateDescriptor 0x21000 1 0 0x20100 0x20010
load32 0x20010
fill 0x20200 eeeeeeeeeeeeeeeeeeee
call cellSailDescriptorGetUri 0 0x20200 8
dump 0x20200 10
call cellSailDescriptorGetUri 0 0x20200 0
call cellSailPlayerSetRepeatMode 0x21000 2
EOF
check sail "r3 0x0000000000000000
r3 0x0000000000000000
callback 0x00030000 r3=0x0000000000000099 r4=0x0000000300000000 r5=0x0000000000000001 r6=0x0000000000000000 thread=script
callback 0x00030000 r3=0x0000000000000099 r4=0x0000000200000001 r5=0x0000000000000000 r6=0x0000000000000042 thread=script
callback 0x00030000 r3=0x0000000000000099 r4=0x0000000300000000 r5=0x0000000000000002 r6=0x0000000000000000 thread=script
r3 0x0000000000000000
r3 0x0000000000000000
mem 0x00020000 0x3
callback 0x00030000 r3=0x0000000000000099 r4=0x0000000300000000 r5=0x0000000000000005 r6=0x0000000000000000 thread=script
callback 0x00030000 r3=0x0000000000000099 r4=0x000000020000000a r5=0x0000000000000000 r6=0x0000000000000043 thread=script
callback 0x00030000 r3=0x0000000000000099 r4=0x0000000300000000 r5=0x0000000000000006 r6=0x0000000000000000 thread=script
callback 0x00030000 r3=0x0000000000000099 r4=0x0000000300000000 r5=0x0000000000000007 r6=0x0000000000000000 thread=script
callback 0x00030000 r3=0x0000000000000099 r4=0x0000000300000000 r5=0x0000000000000004 r6=0x0000000000000000 thread=script
r3 0x0000000000000000
r3 0x0000000000000000
mem 0x00020000 0x5
r3 0x0000000000000000
r3 0x0000000000000001
r3 0x0000000080610703
r3 0x0000000000000000
mem 0x00020010 0x0
r3 0x0000000000000000
bytes 0x00020200 6162630000000000eeee
r3 0x0000000000000000
r3 0x0000000000000002" \
  '[cellSail] PlayerBoot(135168)' \
  '[cellSail] CreateDescriptor(player=135168, type=1, uri="abc")'

cat >"$work/music_voice.txt" <<'EOF'
# music decode, music export with its callback, voice ports and the missing microphone
func 0x30000 0
call cellMusicDecodeRead 0 0x20000
call cellMusicDecodeInit
store32 0x20000 0xDEAD
call cellMusicDecodeRead 0 0x20000
load32 0x20000
call cellMusicDecode2GetInfo 0x20000
call cellMusicExportInit
call cellMusicExportStart 0 0x30000 0x31
call cellVoiceInit
fill 0x20100 000000050102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20
call cellVoiceCreatePort 0x20010 0x20100
load32 0x20010
call cellVoiceGetSignalState 0 0
call cellVoiceGetSignalState 20 0
call cellVoiceGetPortInfo 0 0x20200
dump 0x20200 36
call cellVoiceResetPort 0
call cellVoiceResetPort 3
call cellVoiceEnd
call cellVoiceStart
EOF
check music_voice "r3 0x0000000080310d01
r3 0x0000000000000000
r3 0x0000000080310d04
mem 0x00020000 0x0
r3 0x0000000080310d11
r3 0x0000000000000000
callback 0x00030000 r3=0x0000000080610605 r4=0x0000000000000031 r5=0x0000000000000000 r6=0x0000000000000000 thread=script
r3 0x0000000080610605
r3 0x0000000000000000
r3 0x0000000000000000
mem 0x00020010 0x0
r3 0x0000000080310812
r3 0x0000000080310807
r3 0x0000000000000000
bytes 0x00020200 000000050102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20
r3 0x0000000000000000
r3 0x0000000080310807
r3 0x0000000000000000
r3 0x0000000080310801" \
  '[cellMusicExport] Start() - not supported' \
  '[cellVoice] GetSignalState(0, attr=0): no microphone -> DEVICE_NOT_PRESENT'

echo "media script: ok"
