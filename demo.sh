#!/usr/bin/env bash
# The Kestrova demo, a user's first five minutes: makes a 10-second 720x576
# interlaced recording with ffmpeg and x264 (MP4, AAC audio), packs it into
# a camera stream file with kestrova-pack (G.711 A-law audio, a user-data
# text), decodes it through libKestrova.so with kestrova-decode, and leaves
# the pictures, the sound, a snapshot, a contact sheet and compare.png (the
# woven fields, ffmpeg's yadif and Kestrova's deinterlacer side by side)
# in out/demo/.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
cd "$root"
# KESTROVA_BUILD_DIR picks another build tree (default: build/, the default preset's).
build="${KESTROVA_BUILD_DIR:-$root/build}"
bin="$build/bin"
out="$root/out/demo"

for tool in ffmpeg cmake; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "demo: '$tool' is needed (Debian: apt-get install ffmpeg cmake)" >&2
    exit 1
  fi
done

need=("$bin/kestrova-pack" "$bin/kestrova-decode" "$bin/kestrova-compare" "$build/lib/libKestrova.so"
      "$build/lib/libLumacorde.so" "$build/lib/libTonivale.so")
for f in "${need[@]}"; do
  if [[ ! -e "$f" ]]; then
    if [[ "$build" == "$root/build" ]]; then
      echo "== building (cmake --preset default)"
      cmake --preset default >/dev/null
      cmake --build --preset default -j"$(nproc)" >/dev/null
    else
      echo "== building in $build"
      cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
      cmake --build "$build" -j"$(nproc)" >/dev/null
    fi
    break
  fi
done

rm -rf "$out"
mkdir -p "$out"
ff=(ffmpeg -nostdin -y -loglevel error)
# The module's own log lines go to a file, beside the results.
export BRANTEL_LOG_FILE="$out/module.log"

echo "== making clip.mp4: 10 s, 720x576, interlaced top field first (x264), AAC audio"
# A bright bar sweeps across ffmpeg's test picture at 50 images a second;
# interlace=scan=tff takes one field from each, so a frame's two fields show
# the bar 20 ms apart: the comb that deinterlacing must remove.
"${ff[@]}" -f lavfi -i "testsrc2=size=720x576:rate=50:duration=10" -f lavfi -i "color=white:size=40x340:rate=50" \
  -f lavfi -i "sine=frequency=440:beep_factor=4:sample_rate=48000:duration=10" \
  -filter_complex "[0:v][1:v]overlay=x='mod(t*360,680)':y=120:shortest=1,interlace=scan=tff[v]" -map "[v]" -map 2:a \
  -c:v libx264 -preset veryfast -crf 20 -flags +ildct+ilme -top 1 -pix_fmt yuv420p \
  -c:a aac -b:a 96k "$out/clip.mp4"

echo "== packing (kestrova-pack): one packet per frame, G.711 A-law audio in 40 ms frames, user data"
"$bin/kestrova-pack" "$out/clip.mp4" -o "$out/camera.kst" --audio g711a \
  --user-text "Gate 3, camera 12, frame {frame}" --user-values 2026,7 --user-every 25 2>&1 | sed 's/^/   /'

echo "== decoding through libKestrova.so (kestrova-decode)"
"$bin/kestrova-decode" "$out/camera.kst" -o "$out/camera.y4m" --wav "$out/camera.wav" \
  --snapshot "$out/snapshot.png" --contact-sheet "$out/contact.png" --user-log "$out/user.log" 2>"$out/summary.txt" ||
  { cat "$out/summary.txt" >&2; exit 1; }
# The same into one Matroska file: pictures at their own times and the sound with them.
"$bin/kestrova-decode" "$out/camera.kst" -y -q -o "$out/camera.mkv"

echo "== compare.png: frame 100 as woven fields, as ffmpeg's yadif makes it, as Kestrova makes it"
"${ff[@]}" -i "$out/clip.mp4" -map 0:v -vsync passthrough -f yuv4mpegpipe -pix_fmt yuv420p "$out/woven.y4m"
"${ff[@]}" -i "$out/clip.mp4" -map 0:v -vsync passthrough -vf yadif=mode=send_frame:parity=tff \
  -f yuv4mpegpipe -pix_fmt yuv420p "$out/yadif.y4m"
"$bin/kestrova-compare" --frame 100 --crop 48,392,112,88 --zoom 3 -o "$out/compare.png" \
  "WOVEN=$out/woven.y4m" "FFMPEG YADIF=$out/yadif.y4m" "KESTROVA=$out/camera.y4m"
rm -f "$out/woven.y4m" "$out/yadif.y4m"

echo "== what kestrova-decode says"
sed 's/^/   /' "$out/summary.txt"
echo "== in out/demo:"
(cd "$out" && ls -l --time-style=+ clip.mp4 camera.kst camera.y4m camera.mkv camera.wav snapshot.png contact.png \
  compare.png user.log summary.txt | awk '{printf "   %-14s %10s bytes\n", $NF, $5}')
echo "   play:  ffplay out/demo/camera.mkv (pictures and sound)    or ffplay out/demo/camera.y4m, out/demo/camera.wav"
