#!/usr/bin/env bash
# The Kestrova demo: makes a short camera-like stream with ffmpeg and x264
# (H.264 video, G.711 A-law audio, a user-data text), packs it into a
# Kestrova stream file with kestrova-pack, decodes it through libKestrova.so
# with kestrova-decode, and says what came out. Results stay in out/demo/.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
cd "$root"
# KESTROVA_BUILD_DIR picks another build tree (default: build/, the default preset's).
build="${KESTROVA_BUILD_DIR:-$root/build}"
bin="$build/bin"
out="$root/out/demo"

for tool in ffmpeg x264 cmake; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "demo: '$tool' is needed (Debian: apt-get install ffmpeg x264 cmake)" >&2
    exit 1
  fi
done

if [[ ! -x "$bin/kestrova-decode" || ! -x "$bin/kestrova-pack" || ! -f "$build/lib/libKestrova.so" ||
      ! -f "$build/lib/libLumacorde.so" || ! -f "$build/lib/libTonivale.so" ]]; then
  if [[ "$build" == "$root/build" ]]; then
    echo "== building (cmake --preset default)"
    cmake --preset default >/dev/null
    cmake --build --preset default -j"$(nproc)" >/dev/null
  else
    echo "== building in $build"
    cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    cmake --build "$build" -j"$(nproc)" >/dev/null
  fi
fi

rm -rf "$out"
mkdir -p "$out"
ff=(ffmpeg -nostdin -y -loglevel error)

echo "== making a 2-second stream: 320x240 H.264 at 25 fps (x264, B-frames), G.711 A-law audio"
"${ff[@]}" -f lavfi -i testsrc2=size=320x240:rate=25 -frames:v 50 -pix_fmt yuv420p -f yuv4mpegpipe - |
  x264 --quiet --demuxer y4m --bframes 2 --keyint 25 -o "$out/camera.264" - 2>/dev/null
"${ff[@]}" -f lavfi -i "sine=frequency=440:sample_rate=8000:duration=2" -c:a pcm_alaw -f alaw "$out/camera.alaw"

echo "== packing (kestrova-pack): one packet per picture, 320-byte audio frames (40 ms), codec id 2"
"$bin/kestrova-pack" --video "$out/camera.264" --audio "$out/camera.alaw" --acoder 2 --aframe-size 320 \
  --user-data "10:2026:7:Gate 3, camera 12" -o "$out/camera.kst"

echo "== decoding through libKestrova.so (kestrova-decode)"
"$bin/kestrova-decode" "$out/camera.kst" -o "$out/camera.y4m" -a "$out/camera.wav" 2>"$out/module.log" |
  sed 's/^/   /'

# What the ffmpeg command line makes of the same stream, for comparison.
"${ff[@]}" -i "$out/camera.264" -f rawvideo -pix_fmt yuv420p "$out/ffmpeg.yuv"
"${ff[@]}" -i "$out/camera.y4m" -f rawvideo "$out/kestrova.yuv"
"${ff[@]}" -f alaw -ar 8000 -ac 1 -i "$out/camera.alaw" -f s16le "$out/ffmpeg.s16"
"${ff[@]}" -i "$out/camera.wav" -f s16le "$out/kestrova.s16"
same() { cmp -s "$1" "$2" && echo "identical" || echo "DIFFERENT"; }
echo "== compared with ffmpeg's own decoding"
echo "   pictures: $(same "$out/ffmpeg.yuv" "$out/kestrova.yuv") ($(stat -c %s "$out/kestrova.yuv") bytes)"
echo "   audio:    $(same "$out/ffmpeg.s16" "$out/kestrova.s16") ($(stat -c %s "$out/kestrova.s16") bytes)"

echo "== an interlaced stream: 704x576 MBAFF, top field first"
"${ff[@]}" -f lavfi -i testsrc2=size=704x576:rate=25 -frames:v 10 -pix_fmt yuv420p -f yuv4mpegpipe - |
  x264 --quiet --demuxer y4m --interlaced --tff -o "$out/interlaced.264" - 2>/dev/null
"$bin/kestrova-pack" --video "$out/interlaced.264" -o "$out/interlaced.kst" >/dev/null
"$bin/kestrova-decode" "$out/interlaced.kst" -o "$out/interlaced.y4m" 2>>"$out/module.log" | grep '^pictures' |
  sed 's/^/   /'

echo "== files in out/demo: camera.y4m, camera.wav, interlaced.y4m (play with: ffplay out/demo/camera.y4m)"
