#!/usr/bin/env bash
# Builds the ATRAC3plus decoder of FFmpeg for the Windows build: static, decoder-only
# libavcodec and libavutil from Debian's ffmpeg source package, compiled with the
# MinGW-w64 toolchain and installed into OUT (lib/, include/):
#   tools/ffmpeg_mingw.sh OUT
# The Windows build runs it once per tree, when OUT has no libraries.
#
# The source package is the version of the installed libavcodec59 (the library the
# native build links), else the archive's newest. apt fetches it through a private
# configuration in OUT/apt: deb-src entries made from this machine's own sources,
# with apt's list and cache folders there, so the machine's apt configuration and
# state never change; apt checks the files against the archive's signed index.
#
# Each step writes OUT/logs/<step>.log; a failed step ends the script non-zero naming
# its log (the build then fails rather than go on without the decoder).
set -uo pipefail

out=${1:?usage: ffmpeg_mingw.sh OUT}
mkdir -p "$out" || exit 1
out=$(cd "$out" && pwd)
apt_dir=$out/apt
src_dir=$out/src
logs=$out/logs
mkdir -p "$apt_dir/sources.list.d" "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" "$src_dir" "$logs"

# The configure line, as the README gives it.
configure_flags=(
  --enable-cross-compile --cross-prefix=x86_64-w64-mingw32- --target-os=mingw32 --arch=x86_64
  --disable-autodetect --disable-everything --enable-decoder=atrac3p
  --disable-programs --disable-doc --disable-avformat --disable-avdevice --disable-swresample
  --disable-swscale --disable-postproc --disable-avfilter --disable-network --disable-x86asm
  --disable-w32threads --disable-pthreads --enable-static --disable-shared
)

fail() {
  echo "ERROR: the Windows ATRAC3plus decoder: $1 failed; see $2" >&2
  tail -n 20 "$2" >&2
  exit 1
}

step() {  # step NAME COMMAND...: runs the command with its output in NAME's log
  local name=$1
  shift
  echo "[ffmpeg] $name"
  "$@" >"$logs/$name.log" 2>&1 || fail "$name" "$logs/$name.log"
}

# (1) The private apt configuration: every deb entry of the machine's sources as a
# deb-src entry. *.sources files with "Types: deb" get "Types: deb-src"; one-line
# "deb" entries in *.list files become "deb-src" lines.
make_sources() {
  local f base
  : >"$apt_dir/sources.list"
  rm -f "$apt_dir/sources.list.d/"*
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] || continue
    sed -n -E 's/^[[:space:]]*deb([[:space:]])/deb-src\1/p' "$f" >>"$apt_dir/sources.list"
  done
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    base=$(basename "$f")
    sed -E 's/^(Types:).*$/\1 deb-src/' "$f" >"$apt_dir/sources.list.d/$base"
  done
  if ! grep -qs . "$apt_dir/sources.list" && ! ls "$apt_dir/sources.list.d/"*.sources >/dev/null 2>&1; then
    echo "no deb entries in /etc/apt/sources.list or /etc/apt/sources.list.d" >&2
    return 1
  fi
  cat >"$apt_dir/apt.conf" <<EOF
Dir::Etc::SourceList "$apt_dir/sources.list";
Dir::Etc::SourceParts "$apt_dir/sources.list.d";
Dir::State::Lists "$apt_dir/lists";
Dir::Cache "$apt_dir/cache";
Dir::Cache::pkgcache "";
Dir::Cache::srcpkgcache "";
EOF
}
step sources make_sources
export APT_CONFIG=$apt_dir/apt.conf

command -v dpkg-source >/dev/null || { echo "ERROR: dpkg-source (dpkg-dev) is missing" >&2; exit 1; }
command -v x86_64-w64-mingw32-gcc >/dev/null || { echo "ERROR: x86_64-w64-mingw32-gcc is missing" >&2; exit 1; }

# (2) The source package.
step update apt-get update
version=$(dpkg-query -W -f='${source:Version}' libavcodec59 2>/dev/null || true)
want=ffmpeg
[ -n "$version" ] && want=ffmpeg=$version
rm -rf "$src_dir"
mkdir -p "$src_dir"
step source bash -c 'cd "$1" && apt-get source --only-source -q "$2"' _ "$src_dir" "$want"
tree=$(find "$src_dir" -mindepth 1 -maxdepth 1 -type d -name 'ffmpeg-*' | head -n1)
[ -n "$tree" ] && [ -x "$tree/configure" ] || fail "unpacking the source" "$logs/source.log"
echo "[ffmpeg] source $(basename "$tree") ($want)"

# (3) Configure, build and install into OUT. Debian's patches are applied by
# dpkg-source; the configure line builds only what the decoder needs.
build_dir=$out/build
rm -rf "$build_dir"
mkdir -p "$build_dir"
step configure bash -c 'cd "$1" && shift && "$@"' _ "$build_dir" "$tree/configure" --prefix="$out" "${configure_flags[@]}"
step make make -C "$build_dir" -j4
step install make -C "$build_dir" install
[ -f "$out/lib/libavcodec.a" ] && [ -f "$out/lib/libavutil.a" ] || fail "install" "$logs/install.log"
echo "$(basename "$tree")" >"$out/VERSION"
# The unpacked tree and the objects are not needed once the libraries are installed
# (the fetched source package stays in OUT/src).
rm -rf "$build_dir" "$tree"
echo "[ffmpeg] installed $(cat "$out/VERSION") into $out"
