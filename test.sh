#!/usr/bin/env bash
# Builds Kestrova and runs every test: the default build, then the same
# tests under AddressSanitizer and UndefinedBehaviorSanitizer, then the
# module, the stand-in companions and the module's and the deinterlacer's
# tests as a 32-bit x86 build (-m32, without the parts that need FFmpeg),
# then the concurrency tests under ThreadSanitizer and the fuzz targets
# (clang, libFuzzer) for 30 seconds each.
# On a fresh Debian 12 machine it installs what is missing (as root), or
# prints the apt-get line to run.
#
# KESTROVA_SKIP_SANITIZERS=1 leaves out the asan, tsan and fuzz runs (of a
# run without stage names); KESTROVA_FUZZ_SECONDS (30) is each fuzz target's
# time, KESTROVA_JOBS (nproc) the parallel build and test jobs.
#
# After the default build the Python package is installed with pip into a
# scratch folder and its tests run (tests/python/run.sh); after the asan
# build its bad-input and thread tests run again on the asan module.
#
# Then it makes the Debian packages (cpack --preset default) and checks them:
# lintian (no error, no warning), installed with apt-get (in a private mount
# namespace as root, see tests/install/check_deb.sh), used, removed.
#
# ./test.sh --windows instead builds the Windows presets with Debian's
# mingw-w64 compilers and runs their tests under Wine: 32-bit (windows,
# mingw-w64 i686) first, then 64-bit (windows64, mingw-w64 x86-64, in a
# 64-bit Wine prefix). After each, it makes that target's ZIPs (cpack) and
# checks them from the unpacked ZIP (tests/ship/check_windows_zip.sh:
# clients with the MSVC and the MinGW ABI, loading from another folder).
# ./test.sh --arm64 builds the arm64 preset (64-bit ARM Linux: Debian's
# aarch64 cross compiler and its arm64 FFmpeg through multiarch), runs its
# tests under qemu-user and makes its Debian packages, which are checked
# with lintian and installed beside the x86-64 ones.
#
# Stages: each of the steps above can be run alone or with others, named on
# the command line in any order (they run in the order below), e.g.
# ./test.sh default asan. With no name it runs every Linux stage, with
# --windows the two Windows stages, with --arm64 the arm64 stage.
#   format     scripts/format.sh --check
#   default    the default build and its tests
#   python     the Python package's tests on the default build
#   deb        the default build's Debian packages, made and checked
#   asan       the asan build, its tests and the Python tests on it
#   m32        the 32-bit x86 build and its tests
#   tsan       the concurrency tests under ThreadSanitizer
#   fuzz       the fuzz targets, each for KESTROVA_FUZZ_SECONDS
#   windows    32-bit Windows under Wine, and its ZIPs
#   windows64  64-bit Windows under Wine, and its ZIPs
#   arm64      64-bit ARM Linux under qemu-user, and its packages
# Only the packages of the chosen stages' targets are installed.
set -euo pipefail
cd "$(dirname "$0")"

linux_stages=(format default python deb asan m32 tsan fuzz)
windows_stages=(windows windows64)
arm64_stages=(arm64)
all_stages=("${linux_stages[@]}" "${windows_stages[@]}" "${arm64_stages[@]}")

usage() {
  echo "usage: $0 [--windows | --arm64 | STAGE...]"
  echo "stages: ${all_stages[*]}"
}

is_stage() {
  local stage
  for stage in "${all_stages[@]}"; do
    [ "$stage" = "$1" ] && return 0
  done
  return 1
}

declare -A chosen=()
case "${1:-}" in
  --windows) [ $# -eq 1 ] || { usage >&2; exit 2; }; chosen=([windows]=1 [windows64]=1) ;;
  --arm64) [ $# -eq 1 ] || { usage >&2; exit 2; }; chosen=([arm64]=1) ;;
  -h | --help)
    usage
    # The header comment above says what each stage does.
    sed -n '2,/^set -euo/{/^#/s/^# \{0,1\}//p}' "$0"
    exit 0
    ;;
  "")
    for stage in "${linux_stages[@]}"; do
      case "$stage" in
        asan | tsan | fuzz) [ "${KESTROVA_SKIP_SANITIZERS:-0}" = 1 ] && continue ;;
      esac
      chosen[$stage]=1
    done
    ;;
  *)
    for stage in "$@"; do
      if ! is_stage "$stage"; then
        echo "test.sh: unknown stage '$stage'" >&2
        usage >&2
        exit 2
      fi
      chosen[$stage]=1
    done
    ;;
esac

# chosen_among STAGE...: true when one of the stages runs.
chosen_among() {
  local stage
  for stage in "$@"; do
    [ -n "${chosen[$stage]:-}" ] && return 0
  done
  return 1
}

# What the Linux x86-64 build needs, which also makes the cross builds' test
# streams and reference decodings. The 32-bit build takes GCC's versioned
# multilib packages and the i386 kernel headers, not gcc-multilib and
# g++-multilib: those conflict with every cross compiler, the arm64 build's
# g++-aarch64-linux-gnu among them (installing one removes the other).
linux_packages=(
  cmake g++ gcc gcc-12-multilib g++-12-multilib libc6-dev-i386 linux-libc-dev:i386 make pkg-config clang-format
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  libavcodec-dev libavutil-dev libavformat-dev libavfilter-dev libswresample-dev
  libswscale-dev libcli11-dev
  ffmpeg x264
  clang libclang-rt-14-dev
  dpkg-dev file lintian
  gir1.2-gst-rtsp-server-1.0 python3-gi gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-ugly
  gstreamer1.0-plugins-bad
  # The Python package: its tests and example with Debian's Python, pip install python/ offline.
  python3-numpy python3-pytest python3-matplotlib python3-setuptools python3-wheel python3-pip
)
# The Linux build that makes the cross builds' test streams.
media_packages=(cmake make g++ pkg-config libgtest-dev libgmock-dev libbenchmark-dev libcli11-dev
  libavcodec-dev libavutil-dev libavformat-dev libavfilter-dev libswresample-dev libswscale-dev ffmpeg x264)
# wine32 is an i386 package, the arm64 FFmpeg arm64 ones: dpkg must know
# those architectures first. FFmpeg for Windows from its source package
# (apt-get source needs dpkg-dev).
windows_packages=(g++-mingw-w64-i686 binutils-mingw-w64-i686 g++-mingw-w64-x86-64 binutils-mingw-w64-x86-64
  googletest wine wine32:i386 wine64 dpkg-dev xz-utils nasm "${media_packages[@]}"
  # The ZIPs' checks: clang-cl, lld-link and llvm-dlltool for the MSVC client
  # and import library.
  clang-14 lld-14 llvm-14 file)
arm64_packages=(g++-aarch64-linux-gnu binutils-aarch64-linux-gnu qemu-user googletest
  libavcodec-dev:arm64 libavutil-dev:arm64 libavformat-dev:arm64 libswresample-dev:arm64
  libswscale-dev:arm64 libavfilter-dev:arm64 libc6:arm64 libstdc++6:arm64 "${media_packages[@]}"
  # Its packages' check: lintian, dpkg-dev (dpkg-shlibdeps, dpkg-architecture).
  lintian dpkg-dev file)

# Adds a foreign dpkg architecture (as root), or says how to.
need_architecture() {
  local arch=$1 why=$2
  if { dpkg --print-architecture; dpkg --print-foreign-architectures; } | grep -qx "$arch"; then
    return 0
  fi
  if [ "$(id -u)" -eq 0 ]; then
    echo "test.sh: adding the $arch architecture"
    dpkg --add-architecture "$arch"
  else
    echo "test.sh: $why needs the $arch architecture. Run:" >&2
    echo "  sudo dpkg --add-architecture $arch" >&2
    echo "  sudo apt-get update && sudo apt-get install -y --no-install-recommends" \
      $(missing_packages "${packages[@]}") >&2
    exit 1
  fi
}

# missing_packages and install_packages.
source scripts/packages.sh

# Each target's packages and foreign architecture, for the targets of the
# chosen stages.
packages=()
if chosen_among "${linux_stages[@]}"; then
  packages+=("${linux_packages[@]}")
  need_architecture i386 "The 32-bit build's kernel headers (linux-libc-dev:i386)"
fi
if chosen_among "${windows_stages[@]}"; then
  packages+=("${windows_packages[@]}")
  need_architecture i386 wine32
fi
if chosen_among "${arm64_stages[@]}"; then
  packages+=("${arm64_packages[@]}")
  need_architecture arm64 "The arm64 FFmpeg"
fi
install_packages test.sh "${packages[@]}"

jobs=${KESTROVA_JOBS:-$(nproc)}

# run_preset PRESET [CTEST ARGS...]
run_preset() {
  local preset=$1
  shift
  echo "== $preset build"
  cmake --preset "$preset"
  cmake --build --preset "$preset" -j "$jobs"
  echo "== $preset tests"
  ctest --preset "$preset" -j "$jobs" "$@"
}

# The packages, made and checked as a user gets them: a preset's packages
# land in <its build folder>/packages.
ship_debian() {
  local preset=$1 build=$2
  echo "== $preset package"
  cmake --build --preset "$preset" -j "$jobs"
  cpack --preset "$preset"
  tests/install/check_deb.sh "$build"
}

ship_windows() {
  local preset=$1 build=$2 suffix=$3
  echo "== $preset packages"
  cpack --preset "$preset"
  tests/ship/check_windows_zip.sh "$build" "$suffix"
}

# The test streams for the cross builds (the Windows programs cannot run
# ffmpeg, x264 or kestrova-pack): the Linux x86-64 build makes them into DIR,
# with its own decodings of the stream files (DIR/packed/*.linux) and its
# stream client's output on them (DIR/client/), which the cross builds'
# clients must match byte for byte.
make_media() {
  local dir=$1
  echo "== test streams in $dir (Linux x86-64 build)"
  cmake --preset default >/dev/null
  cmake --build --preset default -j "$jobs" --target kestrova-test-media kestrova_stream_client
  BRANTEL_LOG_FILE=/dev/null build/bin/kestrova-test-media "$dir"
  mkdir -p "$dir/client"
  local stream
  for stream in "$dir"/packed/*.kst; do
    BRANTEL_LOG_FILE=/dev/null build/bin/kestrova_stream_client "$stream" \
      "$dir/client/$(basename "$stream" .kst)" >/dev/null
  done
}

# One Windows preset under its own Wine prefix, made once under its build
# tree: the 32-bit one with the wine loader, the 64-bit one with wine64 (a
# 64-bit prefix). One persistent wine server for the preset's run saves
# starting one per test program.
run_windows_preset() {
  local preset=$1 build=$2 loader=$3
  export WINEPREFIX="$PWD/$build/wine" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" DISPLAY=
  if [ "$preset" = windows64 ]; then export WINEARCH=win64; else unset WINEARCH; fi
  mkdir -p "$build"
  # (It fails when a server for this prefix is still running: that one serves.)
  wineserver -p </dev/null >/dev/null 2>&1 || true
  # wineboot also starts the prefix's services, which would otherwise start
  # with the first test program and keep its output pipe open.
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    echo "== wine prefix $WINEPREFIX"
    "$loader" wineboot --init </dev/null >/dev/null 2>&1
  else
    "$loader" wineboot </dev/null >/dev/null 2>&1
  fi
  # Now and then, under load, a test program loses its wine server at start
  # ("recvmsg: Connection reset by peer") before any of our code runs: a test
  # that fails is run once more, and a fault of ours fails twice.
  run_preset "$preset" --repeat until-pass:2
  wineserver -k >/dev/null 2>&1 || true
}

# What the Windows stages share, made once before the first of them: FFmpeg
# for each chosen Windows target, cross-built once from Debian's source
# package into .cache/ffmpeg-win32 and .cache/ffmpeg-win64 (where the
# presets look), and one set of test streams for both (the programs only
# read them).
prepare_windows() {
  trap 'wineserver -k >/dev/null 2>&1 || true' EXIT
  if chosen_among windows; then
    echo "== FFmpeg for 32-bit Windows"
    scripts/build-ffmpeg-win32.sh >/dev/null
  fi
  if chosen_among windows64; then
    echo "== FFmpeg for 64-bit Windows"
    scripts/build-ffmpeg-win32.sh --win64 >/dev/null
  fi
  if chosen_among windows; then
    make_media build-windows/media
    if chosen_among windows64; then
      rm -rf build-windows64/media
      mkdir -p build-windows64
      cp -a build-windows/media build-windows64/media
    fi
  else
    make_media build-windows64/media
  fi
}

# The default build for the stages that use it, once a run.
default_built=
build_default() {
  [ -n "$default_built" ] && return 0
  cmake --preset default >/dev/null
  cmake --build --preset default -j "$jobs"
  default_built=1
}

stage_format() {
  scripts/format.sh --check
}

stage_default() {
  run_preset default
  default_built=1
}

stage_python() {
  build_default
  echo "== python tests"
  tests/python/run.sh
}

stage_deb() {
  build_default
  ship_debian default build
}

stage_asan() {
  run_preset asan
  echo "== python tests (asan build: bad input, threads)"
  # Its test streams come from the default build's tools.
  build_default
  tests/python/run.sh --asan
}

# Debian ships GoogleTest's libraries for amd64 only: this build compiles the
# googletest package's sources under /usr/src/googletest itself.
stage_m32() {
  run_preset m32
}

# Hardening (docs/reliability.md). The allocation sweep and the lifecycle
# test run with the other tests (under AddressSanitizer with LeakSanitizer in
# the asan stage). Here: the concurrency tests under ThreadSanitizer, then
# every fuzz target for KESTROVA_FUZZ_SECONDS (30) seconds, all at once, from
# its committed corpus.
stage_tsan() {
  echo "== tsan build (concurrency tests)"
  cmake --preset tsan
  cmake --build --preset tsan -j "$jobs" --target hardening_concurrency_test
  echo "== tsan tests"
  ctest --preset tsan
}

stage_fuzz() {
  echo "== fuzz build"
  cmake --preset fuzz
  cmake --build --preset fuzz -j "$jobs" --target fuzz_decode fuzz_streamfile fuzz_lumacorde fuzz_module_real \
    fuzz_tonivale fuzz_deint
  echo "== fuzz runs"
  fuzz/run.sh build-fuzz "${KESTROVA_FUZZ_SECONDS:-30}"
}

stage_windows() {
  run_windows_preset windows build-windows wine
  ship_windows windows build-windows win32
}

stage_windows64() {
  run_windows_preset windows64 build-windows64 /usr/lib/wine/wine64
  ship_windows windows64 build-windows64 win64
}

stage_arm64() {
  # The arm64 test programs run ffmpeg and x264 (the build machine's)
  # themselves, as the Linux build's do; the stream client's output is
  # compared with the Linux x86-64 build's on the same stream files.
  make_media build-arm64/media
  run_preset arm64
  # The packages are made and checked with lintian; the run-time package is
  # installed beside the x86-64 one (Multi-Arch: same) with the x86-64
  # build's packages, made here when they are not there yet.
  echo "== arm64 packages"
  cpack --preset arm64
  if [ ! -f build/packages/libkestrova1_*_amd64.deb ]; then
    echo "== default packages (for the side-by-side install)"
    cmake --build --preset default -j "$jobs"
    cpack --preset default
  fi
  tests/install/check_deb.sh build "" build-arm64
}

if chosen_among "${windows_stages[@]}"; then
  prepare_windows
fi
for stage in "${all_stages[@]}"; do
  if chosen_among "$stage"; then
    "stage_$stage"
  fi
done
