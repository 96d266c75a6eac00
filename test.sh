#!/usr/bin/env bash
# Builds Kestrova and runs every test: the default build, then the same
# tests under AddressSanitizer and UndefinedBehaviorSanitizer, then the
# module, the stand-in companions and the module's and the deinterlacer's
# tests as a 32-bit x86 build (-m32, without the parts that need FFmpeg),
# then the concurrency tests under ThreadSanitizer and the fuzz targets
# (clang, libFuzzer) for 30 seconds each.
# On a fresh Debian 12 machine it installs what is missing (as root), or
# prints the apt-get line to run.
set -euo pipefail
cd "$(dirname "$0")"

packages=(
  cmake g++ gcc gcc-multilib g++-multilib libc6-dev-i386 make pkg-config
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  libavcodec-dev libavutil-dev libavformat-dev libavfilter-dev libswresample-dev
  ffmpeg x264
  clang libclang-rt-14-dev
)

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
