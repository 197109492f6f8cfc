#!/usr/bin/env bash
# The image libraries driven by hle_script as a game drives them, natively or under the
# Wine runner, with the outside tools as oracles on this (Linux) side:
#   image_script_e2e.sh RUNNER HLE_SCRIPT IMAGES   (RUNNER empty natively; IMAGES the
#   build's ImageMagick fixtures)
# A PNG decoded from a guest buffer equals ImageMagick's decode; the same pixels encoded
# as PNG pass pngcheck and decode back to themselves; a JPEG at quality 0 is read by
# djpeg and estimated at quality 85 by ImageMagick; the sizes the game is told equal the
# streams `encoded` writes; no call reaches the transitional handler.
. "$(dirname "$0")/../support/script_e2e.sh" "$@"
images=$3
unset PS3_HLE_UNRESOLVED PS3_VFS_ROOT PS3_ARGV

# The hex bytes of the n-th `bytes` line of the output.
dumped() { grep '^bytes ' "$out" | sed -n "${1}p" | cut -d' ' -f3; }
# The value of the n-th `mem` line.
loaded() { grep '^mem ' "$out" | sed -n "${1}p" | cut -d' ' -f3; }
hexof() { od -An -v -tx1 "$1" | tr -d ' \n'; }

png=$images/png32.png
png_size=$(stat -c %s "$png")
cat >"$work/images.txt" <<SCRIPT
# PNG decode from a guest buffer: source record {select 1, ..., stream address, size}
call cellPngDecCreate 0x20000 0 0x20008
fill 0x21000 $(hexof "$png")
store32 0x20100 1
store32 0x20114 0x21000
store32 0x20118 $png_size
call cellPngDecOpen 0 0x20004 0x20100 0
call cellPngDecReadHeader 0 0 0x20200
dump 0x20200 28
store32 0x20308 10
call cellPngDecSetParameter 0 0 0x20300 0x20400
call cellPngDecDecodeData 0 0 0x30000 0 0x20500
dump 0x30000 24000
call cellPngDecClose 0 0
call cellPngDecDestroy 0
# nothing encoded yet
encoded $(host_path "$work/none.bin")
# PNG encode of the decoded pixels: attributes {100, 60, colour space 1 (RGBA)}
store32 0x20600 100
store32 0x20604 60
store32 0x20608 1
call cellPngEncCreate 0x20600 0x20700
call cellPngEncEncode 0 0x30000 0x20800
load32 0x20808
encoded $(host_path "$work/out.png")
# JPEG encode at quality 0 (85): attributes {100, 60, colour space 1 (R, G, B of RGBA), 0}
store32 0x2060C 0
call cellJpgEncCreate 0x20600 0x20704
call cellJpgEncEncode 0 0x30000 0x20900
load32 0x20908
encoded $(host_path "$work/out.jpg")
# a failed Encode leaves nothing to write
call cellJpgEncEncode 4 0x30000 0x20900
encoded $(host_path "$work/after_failure.bin")
SCRIPT

run_hle "$work/images.txt"
[ "$rc" = 0 ] || fail "exit code $rc"
no_transitional "an image call"

# Every call answered 0 but the last Encode on handle 4 (0x80611102).
mapfile -t results < <(grep '^r3 ' "$out")
[ "${#results[@]}" = 12 ] || fail "expected 12 call results, got ${#results[@]}"
for i in $(seq 0 10); do
  [ "${results[$i]}" = "r3 0x0000000000000000" ] || fail "call $((i + 1)) answered ${results[$i]}"
done
[ "${results[11]}" = "r3 0x0000000080611102" ] || fail "Encode on handle 4 answered ${results[11]}"

# Header record: 100 x 60, 4 components, RGBA, 8 bits, no interlace, no chunk information.
[ "$(dumped 1)" = "000000640000003c000000040000000a000000080000000000000000" ] || fail "header record $(dumped 1)"
# Pixels equal ImageMagick's decode.
[ "$(dumped 2)" = "$(hexof "$images/png32.rgba")" ] || fail "decoded pixels differ from ImageMagick's"

# Encoded streams: the game is told their sizes; the outside tools read them.
mapfile -t enc < <(grep '^encoded' "$out")
[ "${enc[0]}" = "encoded: none" ] || fail "first encoded line: ${enc[0]}"
[ ! -e "$work/none.bin" ] || fail "encoded wrote a file with no stream"
png_len=$(stat -c %s "$work/out.png")
jpg_len=$(stat -c %s "$work/out.jpg")
[ "${enc[1]}" = "encoded $png_len bytes" ] || fail "PNG: ${enc[1]} for a file of $png_len bytes"
[ "${enc[2]}" = "encoded $jpg_len bytes" ] || fail "JPEG: ${enc[2]} for a file of $jpg_len bytes"
[ "${enc[3]}" = "encoded: none" ] || fail "after a failed Encode: ${enc[3]}"
[ "$(loaded 1)" = "$(printf '0x%x' "$png_len")" ] || fail "PNG size told to the game: $(loaded 1), stream $png_len"
[ "$(loaded 2)" = "$(printf '0x%x' "$jpg_len")" ] || fail "JPEG size told to the game: $(loaded 2), stream $jpg_len"
pngcheck -q "$work/out.png" >/dev/null || fail "pngcheck refuses the encoded PNG"
convert "$work/out.png" -depth 8 rgba:"$work/back.rgba" || fail "ImageMagick cannot read the encoded PNG"
cmp -s "$work/back.rgba" "$images/png32.rgba" || fail "the encoded PNG does not decode to its picture"
djpeg -outfile "$work/back.ppm" "$work/out.jpg" || fail "djpeg cannot read the encoded JPEG"
q=$(identify -format %Q "$work/out.jpg") || fail "identify cannot read the encoded JPEG"
[ "$q" = 85 ] || fail "JPEG quality $q, expected 85 for quality 0"
echo "image libraries through hle_script: ok"
