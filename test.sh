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
# ./test.sh --windows instead builds the 32-bit Windows preset with Debian's
# mingw-w64 i686 compilers and runs its tests under Wine.
set -euo pipefail
cd "$(dirname "$0")"

windows=0
case "${1:-}" in
  --windows) windows=1 ;;
  "") ;;
  *) echo "usage: $0 [--windows]" >&2; exit 2 ;;
esac

if [ "$windows" = 1 ]; then
  # wine32 is an i386 package: the architecture must be known to dpkg first.
  packages=(cmake make g++-mingw-w64-i686 binutils-mingw-w64-i686 googletest wine wine32:i386)
  # FFmpeg from its source package (apt-get source needs dpkg-dev), and the
  # Linux build that makes the test streams.
  packages+=(dpkg-dev xz-utils nasm pkg-config g++ libgtest-dev libgmock-dev libbenchmark-dev
    libavcodec-dev libavutil-dev libavformat-dev libavfilter-dev libswresample-dev ffmpeg x264)
  if ! { dpkg --print-architecture; dpkg --print-foreign-architectures; } | grep -qx i386; then
    if [ "$(id -u)" -eq 0 ]; then
      echo "test.sh: adding the i386 architecture"
      dpkg --add-architecture i386
    else
      echo "test.sh: wine32 needs the i386 architecture. Run:" >&2
      echo "  sudo dpkg --add-architecture i386" >&2
      exit 1
    fi
  fi
else
packages=(
  cmake g++ gcc gcc-multilib g++-multilib libc6-dev-i386 make pkg-config clang-format
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  libavcodec-dev libavutil-dev libavformat-dev libavfilter-dev libswresample-dev
  libswscale-dev libcli11-dev
  ffmpeg x264
  clang libclang-rt-14-dev
  gir1.2-gst-rtsp-server-1.0 python3-gi gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-ugly
)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -eq 0 ]; then
    echo "test.sh: installing ${missing[*]}"
    apt-get update
    DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
  else
    echo "test.sh: missing Debian packages. Run:" >&2
    echo "  sudo apt-get update && sudo apt-get install -y --no-install-recommends ${missing[*]}" >&2
    exit 1
  fi
fi

jobs=$(nproc)

run_preset() {
  local preset=$1
  echo "== $preset build"
  cmake --preset "$preset"
  cmake --build --preset "$preset" -j "$jobs"
  echo "== $preset tests"
  ctest --preset "$preset" -j "$jobs"
}

if [ "$windows" = 1 ]; then
  # FFmpeg for 32-bit Windows, cross-built once from Debian's source
  # package into .cache/ffmpeg-win32 (where the windows preset looks).
  echo "== FFmpeg for 32-bit Windows"
  scripts/build-ffmpeg-win32.sh >/dev/null
  # The test streams: the Windows programs cannot run ffmpeg, x264 or
  # kestrova-pack, so the Linux build makes them into build-windows/media.
  echo "== test streams (Linux build)"
  cmake --preset default >/dev/null
  cmake --build --preset default -j "$jobs" --target kestrova-test-media
  BRANTEL_LOG_FILE=/dev/null build/bin/kestrova-test-media build-windows/media

  # A private Wine prefix under the build tree, made once. One persistent wine
  # server for the whole run saves starting one per test program.
  export WINEPREFIX="$PWD/build-windows/wine" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" DISPLAY=
  mkdir -p build-windows
  # (It fails when a server for this prefix is still running: that one serves.)
  wineserver -p </dev/null >/dev/null 2>&1 || true
  trap 'wineserver -k >/dev/null 2>&1 || true' EXIT
  # wineboot also starts the prefix's services, which would otherwise start
  # with the first test program and keep its output pipe open.
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    echo "== wine prefix $WINEPREFIX"
    wineboot --init </dev/null >/dev/null 2>&1
  else
    wineboot </dev/null >/dev/null 2>&1
  fi
  run_preset windows
  exit 0
fi

scripts/format.sh --check
run_preset default
if [ "${KESTROVA_SKIP_SANITIZERS:-0}" != 1 ]; then
  run_preset asan
fi
# Debian ships GoogleTest's libraries for amd64 only: this build compiles the
# googletest package's sources under /usr/src/googletest itself.
run_preset m32

# Hardening (docs/reliability.md). The allocation sweep and the lifecycle
# test ran above with the other tests (under AddressSanitizer with
# LeakSanitizer in the asan run). Here: the concurrency tests under
# ThreadSanitizer, then every fuzz target for KESTROVA_FUZZ_SECONDS (30)
# seconds, all at once, from its committed corpus.
if [ "${KESTROVA_SKIP_SANITIZERS:-0}" != 1 ]; then
  echo "== tsan build (concurrency tests)"
  cmake --preset tsan
  cmake --build --preset tsan -j "$jobs" --target hardening_concurrency_test
  echo "== tsan tests"
  ctest --preset tsan
  echo "== fuzz build"
  cmake --preset fuzz
  cmake --build --preset fuzz -j "$jobs" --target fuzz_decode fuzz_streamfile fuzz_lumacorde fuzz_module_real \
    fuzz_tonivale fuzz_deint
  echo "== fuzz runs"
  fuzz/run.sh build-fuzz "${KESTROVA_FUZZ_SECONDS:-30}"
fi
