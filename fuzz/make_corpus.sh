#!/usr/bin/env bash
# Makes the seed corpora of the fuzz targets under fuzz/corpus/<what>/ from
# real media: x264 encodes ffmpeg's test pictures (with access unit
# delimiters, so that a stream splits into access units at every 00 00 00 01
# 09), ffmpeg encodes its noise source into each audio codec, and python3
# packs them the way the targets read their inputs (see each fuzz_*.cpp):
#
#   lumacorde/    option byte, then an Annex B stream (baseline with a
#                 user-data SEI, high profile with B-frames, interlaced MBAFF;
#                 H.265 (libx265 through ffmpeg, with access unit delimiters)
#                 with B-frames and a prefix-SEI user-data block, field-coded
#                 H.265, H.264 followed by H.265)
#   module_real/  instance-size byte, then Kestrova packets: 32-byte frame
#                 header, one access unit, audio frames (G.711, IMA ADPCM, AAC;
#                 H.265 with G.711, field-coded H.265 with AAC)
#   tonivale/     codec selector, frame size and first offer (16 bits each,
#                 big-endian), then real frames of that codec
#   deint/        geometry, regions and field sequences (generated)
#   decode/       stand-in scripts and packets (generated)
#   streamfile/   an Annex B stream and a packet
#
# Run from anywhere: fuzz/make_corpus.sh. Needs ffmpeg, x264 and python3.
# The corpora are committed; re-running replaces them with equivalent files.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
out="$here/corpus"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

video() {  # name WxH frames x264-options...
  local name=$1 size=$2 frames=$3
  shift 3
  ffmpeg -nostdin -loglevel error -f lavfi -i "testsrc2=size=$size:rate=25" -frames:v "$frames" \
    -pix_fmt yuv420p -f yuv4mpegpipe - | x264 --quiet --demuxer y4m --aud "$@" -o "$work/$name.264" -
}
hevc() {  # name WxH frames x265-params [filter]
  local name=$1 size=$2 frames=$3 params=$4 filter=${5:-null}
  ffmpeg -nostdin -y -loglevel error -f lavfi -i "testsrc2=size=$size:rate=25" -vf "$filter" -frames:v "$frames" \
    -pix_fmt yuv420p -c:v libx265 -x265-params "log-level=error:aud=1:repeat-headers=1:info=0:$params" \
    -f hevc "$work/$name.265"
}
audio() {  # file ffmpeg-options...
  local file=$1
  shift
  ffmpeg -nostdin -y -loglevel error -f lavfi -i "anoisesrc=d=0.5:c=pink:r=8000:a=0.4:seed=7" "$@" "$work/$file"
}

video cavlc 64x64 4 --profile baseline
video cabac 64x48 6 --profile high --bframes 2 --ref 2 --keyint 4
video interlaced 64x64 4 --interlaced --tff --bframes 1
hevc hevc 64x64 6 bframes=2:keyint=4
hevc hevc_fields 128x64 8 interlace=tff:bframes=1 separatefields
audio a.alaw -c:a pcm_alaw -f alaw
audio a.ulaw -c:a pcm_mulaw -f mulaw
audio a.s16 -c:a pcm_s16le -f s16le
audio a.wav -c:a adpcm_ima_wav -block_size 256
audio a.g726 -c:a g726le -b:a 32k -f g726le
audio a24.g726 -c:a g726le -b:a 24k -f g726le
audio a.aac -c:a aac -b:a 32k -ar 16000 -f adts

rm -rf "$out"
mkdir -p "$out"/{lumacorde,module_real,tonivale,deint,decode,streamfile}

WORK="$work" OUT="$out" python3 - <<'PY'
import os, random, struct
work, out = os.environ["WORK"], os.environ["OUT"]

def read(name):
    with open(os.path.join(work, name), "rb") as f:
        return f.read()

def write(sub, name, data):
    with open(os.path.join(out, sub, name), "wb") as f:
        f.write(data)

def units(stream):
    """Access units: the stream cut before every access unit delimiter."""
    marks = []
    i = stream.find(b"\x00\x00\x00\x01\x09")
    while i >= 0:
        marks.append(i)
        i = stream.find(b"\x00\x00\x00\x01\x09", i + 1)
    marks.append(len(stream))
    return [stream[a:b] for a, b in zip(marks, marks[1:])]

def user_data_sei(v1, v2, text):
    """SEI NAL unit with one "user data unregistered" message (no emulation-prone bytes)."""
    uuid = bytes(range(0x11, 0x21))
    block = struct.pack("<HHH", v1, v2, len(text)) + text
    payload = uuid + block
    return b"\x00\x00\x00\x01\x06\x05" + bytes([len(payload)]) + payload + b"\x80"

def with_sei(au, sei):
    """The SEI after the access unit delimiter (its first NAL unit; x264 starts later ones with 00 00 01)."""
    second = au.find(b"\x00\x00\x01", 5)
    return au[:second] + sei + au[second:] if second > 0 else au + sei

def packet(video, frames, coder, timestamp):
    size = len(frames[0]) if frames else 0
    body = video + b"".join(frames)
    header = struct.pack("<4si8sIIHHB3s", b"\0" * 4, 32 + len(body), b"\0" * 8, timestamp,
                         len(video), len(frames), size, coder, b"\0" * 3)
    return header + body

def fixed(data, size):
    return [data[i:i + size] for i in range(0, len(data) - size + 1, size)]

def adts(data):
    frames, pos = [], 0
    while pos + 7 <= len(data):
        n = ((data[pos + 3] & 3) << 11) | (data[pos + 4] << 3) | (data[pos + 5] >> 5)
        if n < 7:
            break
        frames.append(data[pos:pos + n])
        pos += n
    return frames

cavlc, cabac, inter = (units(read(n)) for n in ("cavlc.264", "cabac.264", "interlaced.264"))
cavlc[1] = with_sei(cavlc[1], user_data_sei(0x1234, 0x5678, b"camera one"))

def hevc_units(stream):
    """H.265 access units: the stream cut before every access unit delimiter (00 00 00 01 46 01)."""
    marks = []
    i = stream.find(b"\x00\x00\x00\x01\x46\x01")
    while i >= 0:
        marks.append(i)
        i = stream.find(b"\x00\x00\x00\x01\x46\x01", i + 1)
    marks.append(len(stream))
    return [stream[a:b] for a, b in zip(marks, marks[1:])]

def hevc_user_data_sei(v1, v2, text):
    """H.265 prefix SEI NAL unit with one user_data_unregistered message."""
    uuid = bytes(range(0x11, 0x21))
    payload = uuid + struct.pack("<HHH", v1, v2, len(text)) + text
    return b"\x00\x00\x00\x01\x4e\x01\x05" + bytes([len(payload)]) + payload + b"\x80"

hevc, hevc_fields = (hevc_units(read(n)) for n in ("hevc.265", "hevc_fields.265"))
# The SEI after the delimiter and the parameter sets, before the first slice.
first_slice = max(hevc[0].rfind(b"\x00\x00\x01\x44\x01"), 0)
first_slice = hevc[0].find(b"\x00\x00\x01", first_slice + 3)
if first_slice > 0 and hevc[0][first_slice - 1] == 0:
    first_slice -= 1
hevc[0] = hevc[0][:first_slice] + hevc_user_data_sei(7, 9, b"h265 camera") + hevc[0][first_slice:]

# lumacorde: option byte (0x10 hand out damaged, 0x40 strict), then the stream.
write("lumacorde", "cavlc_userdata", b"\x10" + b"".join(cavlc))
write("lumacorde", "cabac_bframes", b"\x50" + b"".join(cabac))
write("lumacorde", "interlaced_mbaff", b"\x00" + b"".join(inter))
write("lumacorde", "hevc_userdata", b"\x10" + b"".join(hevc))
write("lumacorde", "hevc_fields", b"\x50" + b"".join(hevc_fields))
write("lumacorde", "switch_h264_h265", b"\x10" + b"".join(cavlc[:3]) + b"".join(hevc))

# module_real: size byte (0: 64x64, 3: 128x96), then packets.
alaw = fixed(read("a.alaw"), 160)
ima = fixed(read("a.wav")[read("a.wav").find(b"data") + 8:], 256)
aac = adts(read("a.aac"))
def stream(aus, audio, per, coder, size_byte):
    data = bytes([size_byte])
    for i, au in enumerate(aus):
        data += packet(au, audio[i * per:(i + 1) * per], coder, 1 + 40 * i)
    return data
write("module_real", "cavlc_alaw_userdata", stream(cavlc, alaw, 2, 2, 0))
write("module_real", "cabac_ima_adpcm", stream(cabac[:4], ima, 1, 4, 0))
pad = max(len(f) for f in aac[:4])
write("module_real", "interlaced_aac", stream(inter[:3], [f + b"\0" * (pad - len(f)) for f in aac[:3]], 1, 5, 0))
g726_32 = fixed(read("a.g726"), 60)
g726_24 = fixed(read("a24.g726"), 60)
write("module_real", "cavlc_g726_32", stream(cavlc[:4], g726_32, 2, 18, 0))
write("module_real", "cabac_g726_24", stream(cabac[:3], g726_24, 1, 17, 3))
write("module_real", "hevc_alaw_userdata", stream(hevc, alaw, 1, 2, 0))
write("module_real", "hevc_fields_aac", stream(hevc_fields[:4], [f + b"\0" * (pad - len(f)) for f in aac[:4]], 1, 5, 3))

# tonivale: selector (index into the target's codec list), frame size, first offer.
def tv(name, index, frames, offer):
    size = len(frames[0]) if len(frames) > 1 and all(len(f) == len(frames[0]) for f in frames) else 0
    write("tonivale", name, struct.pack(">BHH", index, size, offer) + b"".join(frames))
tv("pcm16", 0, fixed(read("a.s16"), 320)[:3], 640)
tv("alaw", 1, alaw[:3], 64)
tv("ulaw", 2, fixed(read("a.ulaw"), 160)[:3], 320)
tv("ima_adpcm", 3, ima[:2], 100)
tv("aac_adts", 4, aac[2:4], 1024)
tv("g726_32", 7, fixed(read("a.g726"), 60)[:3], 0)
tv("g726_24", 6, fixed(read("a24.g726"), 60)[:3], 480)
tv("g726_32_aal2", 11, fixed(read("a.g726"), 60)[:2], 480)

# deint: shape, width (16 bits), field height, four pitch additions, regions, calls, fields.
rng = random.Random(7)
def deint(name, width, height, pads, regions, calls):
    data = struct.pack(">BHB", 1, width - 128, height - 4) + bytes(pads) + bytes([len(regions)])
    for x, y, w, h in regions:
        data += struct.pack(">HBHB", x + 8, y + 4, w, h)
    data += bytes([calls - 1])
    for c in range(calls):
        data += bytes([c % 2])
        for plane in range(3):
            data += bytes([rng.choice([1, 2, 3]), rng.randrange(256), rng.randrange(256), rng.randrange(256),
                           rng.randrange(64)])
    write("deint", name, data)
deint("packed_128x8", 128, 8, [0, 0, 0, 0], [], 6)
deint("pitched_200x12_region", 200, 12, [8, 4, 3, 2], [(16, 2, 64, 8)], 8)
deint("odd_width_135x9", 135, 9, [1, 1, 0, 0], [], 6)

# decode: stand-in script and packet (see fuzz_decode.cpp).
write("decode", "frame_picture", bytes([1, 100, 40, 4, 2, 0, 2, 1, 0, 1, 0]) + b"\x01" + b"\0\0\0\x10" +
      b"\0\x08" + b"\x02" + b"\0\xa0" + b"\x02" + b"\0" * 8 + b"\x55" * 320)
write("decode", "field_pair", bytes([2, 100, 40, 0, 0, 1, 2, 1, 0, 100, 40, 0, 0, 2, 2, 1, 0]) + b"\x01" +
      b"\0\0\0\x10" + b"\0\x04" + b"\0" + b"\0\0" + b"\0" + b"\0" * 4)
write("decode", "user_data", bytes([1, 20, 20, 0, 0, 0, 2, 1, 1, 12]) + struct.pack("<HHH", 7, 9, 6) + b"camera" +
      b"\x01" + b"\0\0\0\x01" + b"\0\0" + b"\0" + b"\0\0" + b"\0")

# streamfile: an Annex B stream and one packet.
write("streamfile", "annexb_cavlc", b"".join(cavlc))
write("streamfile", "packet", packet(cavlc[0], alaw[:2], 2, 1))
PY

ls -l "$out"/*
