# Installs what the builds and tests need, with apt-get, only when a tool is absent.
# deps_install [native|all]
deps_install() {
  local want=${1:-all} pkgs=()
  need() { command -v "$1" >/dev/null 2>&1 || pkgs+=("$2"); }
  need_file() { [ -e "$1" ] || pkgs+=("$2"); }
  need cmake cmake
  need ninja ninja-build
  need g++ g++
  need python3 python3
  need powerpc64-linux-gnu-as binutils-powerpc64-linux-gnu
  need powerpc64-linux-gnu-readelf binutils-powerpc64-linux-gnu
  need genisoimage genisoimage
  need isoinfo genisoimage
  need xorriso xorriso
  need glslangValidator glslang-tools
  need spirv-val spirv-tools
  need clang++-14 clang-14
  need_file /usr/include/glslang/Public/ShaderLang.h glslang-dev
  need_file /usr/include/vulkan/vulkan.h libvulkan-dev
  need_file /usr/share/vulkan/icd.d/lvp_icd.x86_64.json mesa-vulkan-drivers
  need_file "$(ls /usr/lib/llvm-14/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a 2>/dev/null | head -n1)" libclang-rt-14-dev
  need sox sox
  need strace strace
  need_file /usr/src/googletest/CMakeLists.txt googletest
  need_file /usr/include/gtest/gtest.h libgtest-dev
  need_file /usr/include/benchmark/benchmark.h libbenchmark-dev
  need_file /usr/include/stb/stb_image.h libstb-dev
  need pkg-config pkg-config
  need_file /usr/include/x86_64-linux-gnu/libavcodec/avcodec.h libavcodec-dev
  need identify imagemagick
  need pngcheck pngcheck
  need djpeg libjpeg-turbo-progs
  need_file /usr/share/fonts/truetype/dejavu/DejaVuSans.ttf fonts-dejavu-core
  need_file /usr/lib/python3/dist-packages/fontTools/__init__.py python3-fonttools
  if [ "$want" = all ]; then
    need x86_64-w64-mingw32-g++-posix g++-mingw-w64-x86-64-posix
    need x86_64-w64-mingw32-windres binutils-mingw-w64-x86-64
    need dpkg-source dpkg-dev  # apt-get source of the Windows ATRAC3plus decoder
    need make make
    need wine wine
    need_file /usr/lib/wine/wine64 wine64
    need_file /usr/share/vulkan/icd.d/lvp_icd.x86_64.json mesa-vulkan-drivers
    need_file /usr/lib/x86_64-linux-gnu/libvulkan.so.1 libvulkan1
    need Xvfb xvfb
    need xwininfo x11-utils
    need xdotool xdotool
    need import imagemagick
    need pulseaudio pulseaudio
    need parec pulseaudio-utils
  fi
  if [ ${#pkgs[@]} -gt 0 ]; then
    echo "[deps] installing: ${pkgs[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq $(printf '%s\n' "${pkgs[@]}" | sort -u) >/dev/null
  fi
}
