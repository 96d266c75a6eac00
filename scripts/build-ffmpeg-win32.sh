#!/usr/bin/env bash
# Cross-builds FFmpeg's libavcodec, libavutil and libswscale as Windows DLLs
# for Lumacorde.dll and Tonivale.dll, from Debian's own ffmpeg source
# package: 32-bit (i686) by default, 64-bit (x86-64) with --win64.
#
#   scripts/build-ffmpeg-win32.sh [--win64] [CACHE_DIR]
#
# CACHE_DIR (default: $KESTROVA_FFMPEG_CACHE, else .cache/ffmpeg-win32 in the
# source tree; with --win64 $KESTROVA_FFMPEG_CACHE_WIN64, else
# .cache/ffmpeg-win64: one cache per architecture) keeps the source package (CACHE_DIR/source) and the installed
# prefix (CACHE_DIR/prefix: bin/*.dll, lib/*.dll.a, lib/pkgconfig/*.pc,
# include/, FFMPEG-BUILD.txt); the private apt state, the unpacked source
# and the build live there only while it runs. A stamp keyed on the source
# version and the configure line makes a second run a no-op. The last line
# printed is the prefix.
#
# The source comes through a private deb-src list made from the system's
# own sources (/etc/apt/sources.list.d/*.sources, /etc/apt/sources.list),
# with private lists and caches, so the system's apt setup stays untouched.
# The version is the one of the installed ffmpeg package when the archive
# still has it (the Linux reference decodes then come from the same code),
# else the newest the archive offers.
#
# Needs: apt-get, dpkg-source (dpkg-dev), xz-utils, i686-w64-mingw32-gcc
# (gcc-mingw-w64-i686) or x86_64-w64-mingw32-gcc (gcc-mingw-w64-x86-64),
# nasm, make, flock (util-linux).
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
arch=win32
default_cache=${KESTROVA_FFMPEG_CACHE:-$here/.cache/ffmpeg-win32}
if [ "${1:-}" = --win64 ]; then
  arch=win64
  default_cache=${KESTROVA_FFMPEG_CACHE_WIN64:-$here/.cache/ffmpeg-win64}
  shift
fi
cache=${1:-$default_cache}
mkdir -p "$cache"
cache=$(cd "$cache" && pwd)
prefix=$cache/prefix
jobs=${KESTROVA_FFMPEG_JOBS:-8}
# One build at a time in a cache; a second caller waits and then finds it done.
exec 9>"$cache/.lock"
flock 9

# Only what the two companions call: the H.264 and H.265 decoders
# (Lumacorde), the AAC and G.726 decoders (Tonivale), in libavcodec and
# libavutil, and libswscale (Lumacorde turns 10-bit, 4:2:2 and 4:4:4 pictures
# into 8-bit 4:2:0). The H.264 and H.265 parsers, for whoever splits a raw
# stream with the DLLs. No bitstream filters, formats or resampling; nothing found on the build
# machine is pulled in (--disable-autodetect), threads are Win32's own, and
# the GCC runtime is linked in (no libgcc_s_dw2-1.dll beside the DLLs).
#
# Floating point is SSE2's, as on 64-bit x86: with the x87 unit's wider
# intermediates the AAC decoder's samples come out a unit off here and there,
# unlike the Linux build's. SSE2 code makes GCC realign the 4-byte aligned
# stack of 32-bit Windows through EBP, which FFmpeg's inline assembly needs
# for itself, so that is left out (the NASM kernels stay).
#
# On x86-64 SSE2 is the floating point already and the Windows x64 stack is
# 16-byte aligned, so the inline assembly stays. (Each line is the key of
# its cache: a change of it builds afresh.)
common_args=(
  --enable-shared --disable-static
  --disable-autodetect --enable-w32threads
  --disable-programs --disable-doc --disable-debug --disable-network
  --disable-avdevice --disable-avformat --disable-avfilter --disable-swresample
  --disable-postproc
  --disable-everything
  --enable-decoder=h264,hevc,aac,adpcm_g726,adpcm_g726le
  --enable-parser=h264,hevc
)
if [ "$arch" = win32 ]; then
  cross=i686-w64-mingw32-
  configure_args=(
    --arch=x86 --target-os=mingw32 --cross-prefix=$cross --enable-cross-compile
    --pkg-config=false --extra-ldflags=-static-libgcc
    --extra-cflags=-msse2 --extra-cflags=-mfpmath=sse --disable-inline-asm
    "${common_args[@]}"
  )
else
  cross=x86_64-w64-mingw32-
  configure_args=(
    --arch=x86_64 --target-os=mingw32 --cross-prefix=$cross --enable-cross-compile
    --pkg-config=false --extra-ldflags=-static-libgcc
    "${common_args[@]}"
  )
fi

say() { echo "build-ffmpeg-win32 ($arch): $*" >&2; }

wanted=$(dpkg-query -W -f='${Version}' ffmpeg 2>/dev/null || true)
key="wanted=${wanted:-newest} configure=${configure_args[*]}"
if [ -f "$prefix/.stamp" ] && [ "$(head -n 1 "$prefix/.stamp")" = "$key" ]; then
  say "up to date: $(sed -n 2p "$prefix/.stamp")"
  echo "$prefix"
  exit 0
fi

for tool in apt-get dpkg-source ${cross}gcc nasm make; do
  command -v "$tool" >/dev/null || { say "$tool is missing"; exit 1; }
done

# ---- the source package, through a private apt state ----
apt_dir=$cache/apt
rm -rf "$apt_dir"
mkdir -p "$apt_dir/sources.list.d" "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"
: >"$apt_dir/sources.list"
shopt -s nullglob
for f in /etc/apt/sources.list.d/*.sources; do
  sed -E 's/^Types:.*$/Types: deb-src/' "$f" >"$apt_dir/sources.list.d/$(basename "$f")"
done
for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
  [ -f "$f" ] || continue
  sed -nE 's/^[[:space:]]*deb([[:space:]])/deb-src\1/p' "$f" >>"$apt_dir/sources.list"
done
shopt -u nullglob
apt_opts=(
  -o "Dir::Etc::sourcelist=$apt_dir/sources.list"
  -o "Dir::Etc::sourceparts=$apt_dir/sources.list.d"
  -o "Dir::State::Lists=$apt_dir/lists"
  -o "Dir::Cache=$apt_dir/cache"
)
# As root apt would hand the download to its _apt user, which cannot write
# to a private folder; the files are checked against the signed indexes
# either way.
[ "$(id -u)" -eq 0 ] && apt_opts+=(-o "APT::Sandbox::User=root")

say "fetching the source package indexes"
apt-get "${apt_opts[@]}" -q update >&2

src_dir=$cache/src
rm -rf "$src_dir"
mkdir -p "$src_dir"
version=newest
if [ -n "$wanted" ] && (cd "$src_dir" && apt-get "${apt_opts[@]}" -q source "ffmpeg=$wanted" >&2); then
  version=$wanted
else
  [ -n "$wanted" ] && say "ffmpeg $wanted is no longer in the archive: taking the newest"
  rm -rf "${src_dir:?}"/*
  (cd "$src_dir" && apt-get "${apt_opts[@]}" -q source ffmpeg >&2)
  version=$(sed -n 's/^Version: //p' "$src_dir"/ffmpeg_*.dsc | head -n 1)
fi
tree=$(find "$src_dir" -mindepth 1 -maxdepth 1 -type d -name 'ffmpeg-*' | head -n 1)
[ -n "$tree" ] || { say "no unpacked source in $src_dir"; exit 1; }
rm -rf "$apt_dir"

# ---- configure, build, install ----
build_dir=$cache/build
rm -rf "$build_dir" "$prefix"
mkdir -p "$build_dir"
say "configuring ffmpeg $version"
(cd "$build_dir" && "$tree/configure" --prefix="$prefix" "${configure_args[@]}" >configure.log 2>&1) || {
  tail -n 30 "$build_dir/configure.log" >&2
  tail -n 30 "$build_dir/ffbuild/config.log" >&2 || true
  exit 1
}
say "building"
make -C "$build_dir" -j "$jobs" >"$build_dir/make.log" 2>&1 || { tail -n 40 "$build_dir/make.log" >&2; exit 1; }
make -C "$build_dir" install >>"$build_dir/make.log" 2>&1 || { tail -n 40 "$build_dir/make.log" >&2; exit 1; }

# The configure line as the LGPL notice quotes it, beside the DLLs.
{
  echo "FFmpeg $version (Debian source package ffmpeg), LGPL v2.1 or later"
  echo "configure --prefix=<prefix> ${configure_args[*]}"
} >"$prefix/FFMPEG-BUILD.txt"
# The source package itself stays (CACHE_DIR/source: .dsc, .orig and
# .debian archives), for whoever ships the DLLs and must offer their source;
# the unpacked tree and the objects go.
cp "$build_dir/configure.log" "$prefix/configure.log"
rm -rf "$cache/source"
mkdir -p "$cache/source"
find "$src_dir" -mindepth 1 -maxdepth 1 -type f -exec mv {} "$cache/source/" \;
rm -rf "$build_dir" "$src_dir"
printf '%s\n%s\n' "$key" "ffmpeg $version" >"$prefix/.stamp"
say "installed ffmpeg $version in $prefix"
echo "$prefix"
