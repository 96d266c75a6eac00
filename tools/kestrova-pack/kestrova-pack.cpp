// kestrova-pack: builds a Kestrova stream file from an H.264 Annex B stream
// and, optionally, an encoded audio file.

#include "streamfile.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace sf = kestrova::streamfile;

namespace {

constexpr uint8_t kAacAdtsCoder = 5;  // Tonivale's AAC in ADTS: frames of varying size

const char kUsage[] =
    "usage: kestrova-pack --video IN.264 -o OUT.kst [options]\n"
    "  --video FILE         H.264 Annex B stream; one packet per access unit\n"
    "  -o, --output FILE    the stream file to write\n"
    "  --size WxH           picture size for the file header (default: from the stream's SPS)\n"
    "  --fps N[/D]          frame rate, for timestamps and the file header (default 25)\n"
    "  --audio FILE         encoded audio: raw frames, a WAV file (its data chunk), or ADTS for --acoder 5\n"
    "  --acoder ID          audio codec id written into every packet\n"
    "  --aframe-size BYTES  bytes of one audio frame (default: the WAV block size; not for ADTS)\n"
    "  --user-data N:V1:V2:TEXT  put a user-data block (two 16-bit values and a text) into access unit N\n"
    "                       (may be repeated)\n";

[[noreturn]] void Fail(const std::string &msg, int code = 2) {
    std::fprintf(stderr, "kestrova-pack: %s\n", msg.c_str());
    std::exit(code);
}

sf::Bytes ReadAll(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        Fail(path + ": cannot open");
    return sf::Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool ParseUnsigned(const std::string &s, uint64_t max, uint64_t &v) {
    if (s.empty() || s.size() > 19 || s.find_first_not_of("0123456789") != std::string::npos)
        return false;
    v = std::strtoull(s.c_str(), nullptr, 10);
    return v <= max;
}

uint32_t Le32(const sf::Bytes &b, size_t at) {
    return uint32_t{b[at]} | (uint32_t{b[at + 1]} << 8) | (uint32_t{b[at + 2]} << 16) | (uint32_t{b[at + 3]} << 24);
}

// The data chunk and block size of a WAV file; false when it is not one.
bool ReadWav(const sf::Bytes &f, sf::Bytes &data, uint32_t &blockAlign) {
    if (f.size() < 12 || std::memcmp(f.data(), "RIFF", 4) != 0 || std::memcmp(f.data() + 8, "WAVE", 4) != 0)
        return false;
    blockAlign = 0;
    size_t pos = 12;
    while (pos + 8 <= f.size()) {
        const uint32_t size = Le32(f, pos + 4);
        const size_t body = pos + 8;
        if (size > f.size() - body)
            Fail("WAV chunk runs past the end of the file");
        if (std::memcmp(&f[pos], "fmt ", 4) == 0 && size >= 14)
            blockAlign = uint32_t{f[body + 12]} | (uint32_t{f[body + 13]} << 8);
        if (std::memcmp(&f[pos], "data", 4) == 0) {
            data.assign(f.begin() + static_cast<ptrdiff_t>(body), f.begin() + static_cast<ptrdiff_t>(body + size));
            return true;
        }
        pos = body + size + (size & 1);
    }
    Fail("WAV file without a data chunk");
}

std::vector<sf::Bytes> SplitAdts(const sf::Bytes &s) {
    std::vector<sf::Bytes> frames;
    size_t pos = 0;
    while (pos < s.size()) {
        if (s.size() - pos < 7 || s[pos] != 0xFF || (s[pos + 1] & 0xF6) != 0xF0)
            Fail("ADTS stream: no frame header at byte " + std::to_string(pos));
        const size_t len = (size_t{s[pos + 3] & 0x03u} << 11) | (size_t{s[pos + 4]} << 3) | (s[pos + 5] >> 5);
        if (len < 7 || len > s.size() - pos)
            Fail("ADTS stream: bad frame length at byte " + std::to_string(pos));
        frames.emplace_back(s.begin() + static_cast<ptrdiff_t>(pos), s.begin() + static_cast<ptrdiff_t>(pos + len));
        pos += len;
    }
    return frames;
}

struct UserData {
    size_t unit;
    sf::Bytes block;
};

UserData ParseUserData(const std::string &arg) {
    // N:V1:V2:TEXT; the text may hold colons.
    size_t a = arg.find(':'), b = a == std::string::npos ? a : arg.find(':', a + 1),
           c = b == std::string::npos ? b : arg.find(':', b + 1);
    uint64_t n, v1, v2;
    if (c == std::string::npos || !ParseUnsigned(arg.substr(0, a), 1u << 30, n) ||
        !ParseUnsigned(arg.substr(a + 1, b - a - 1), 0xFFFF, v1) ||
        !ParseUnsigned(arg.substr(b + 1, c - b - 1), 0xFFFF, v2))
        Fail("--user-data wants N:V1:V2:TEXT with 16-bit values, not '" + arg + "'", 1);
    const std::string text = arg.substr(c + 1);
    if (text.size() > 247)
        Fail("--user-data text longer than 247 bytes", 1);
    return {static_cast<size_t>(n), sf::MakeUserDataBlock(uint16_t(v1), uint16_t(v2), text)};
}

}  // namespace

int main(int argc, char **argv) {
    std::string videoPath, outPath, audioPath;
    uint64_t width = 0, height = 0, fpsNum = 25, fpsDen = 1, coder = 0, frameSize = 0;
    bool haveCoder = false, haveFrameSize = false;
    std::vector<UserData> userData;

    for (int i = 1; i < argc; ++i) {
        const std::string opt = argv[i];
        if (opt == "-h" || opt == "--help") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (i + 1 >= argc)
            Fail("option " + opt + " needs a value\n" + kUsage, 1);
        const std::string val = argv[++i];
        if (opt == "--video") {
            videoPath = val;
        } else if (opt == "-o" || opt == "--output") {
            outPath = val;
        } else if (opt == "--audio") {
            audioPath = val;
        } else if (opt == "--size") {
            const size_t x = val.find('x');
            if (x == std::string::npos || !ParseUnsigned(val.substr(0, x), 16384, width) ||
                !ParseUnsigned(val.substr(x + 1), 16384, height) || width == 0 || height == 0)
                Fail("--size wants WxH, not '" + val + "'", 1);
        } else if (opt == "--fps") {
            const size_t s = val.find('/');
            if (!ParseUnsigned(val.substr(0, s), 1000000, fpsNum) || fpsNum == 0 ||
                (s != std::string::npos && (!ParseUnsigned(val.substr(s + 1), 1000000, fpsDen) || fpsDen == 0)))
                Fail("--fps wants N or N/D, not '" + val + "'", 1);
        } else if (opt == "--acoder") {
            if (!ParseUnsigned(val, 255, coder))
                Fail("--acoder wants 0..255, not '" + val + "'", 1);
            haveCoder = true;
        } else if (opt == "--aframe-size") {
            if (!ParseUnsigned(val, 65535, frameSize))
                Fail("--aframe-size wants 0..65535, not '" + val + "'", 1);
            haveFrameSize = true;
        } else if (opt == "--user-data") {
            userData.push_back(ParseUserData(val));
        } else {
            Fail("unknown option " + opt + "\n" + kUsage, 1);
        }
    }
    if (videoPath.empty() || outPath.empty())
        Fail(std::string("--video and -o are needed\n") + kUsage, 1);
    if (!audioPath.empty() && !haveCoder)
        Fail("--audio needs --acoder", 1);

    const sf::Bytes es = ReadAll(videoPath);
    std::vector<sf::Bytes> units = sf::SplitAccessUnits(es.data(), es.size());
    if (units.empty())
        Fail(videoPath + ": no H.264 access units (not an Annex B stream?)");
    if (width == 0) {
        uint32_t w = 0, h = 0;
        if (!sf::FindPictureSize(es.data(), es.size(), w, h))
            Fail(videoPath + ": no readable sequence parameter set; give --size");
        width = w;
        height = h;
    }
    for (const UserData &u : userData) {
        if (u.unit >= units.size())
            Fail("--user-data for access unit " + std::to_string(u.unit) + ", but the stream has " +
                 std::to_string(units.size()), 1);
        sf::InsertBeforeFirstSlice(units[u.unit], sf::MakeUserDataSei(sf::kUserDataUuid, u.block));
    }

    // Audio frames, spread over the packets in proportion.
    std::vector<sf::Bytes> audio;
    const bool adts = haveCoder && coder == kAacAdtsCoder;
    if (!audioPath.empty()) {
        const sf::Bytes raw = ReadAll(audioPath);
        if (adts) {
            audio = SplitAdts(raw);
        } else {
            sf::Bytes data;
            uint32_t block = 0;
            const sf::Bytes &bytes = ReadWav(raw, data, block) ? data : raw;
            if (!haveFrameSize)
                frameSize = block;
            if (frameSize == 0)
                Fail("--aframe-size is needed for this audio file", 1);
            if (bytes.size() % frameSize != 0)
                std::fprintf(stderr, "kestrova-pack: dropping %zu audio bytes after the last whole frame\n",
                             static_cast<size_t>(bytes.size() % frameSize));
            for (size_t pos = 0; pos + frameSize <= bytes.size(); pos += frameSize)
                audio.emplace_back(bytes.begin() + static_cast<ptrdiff_t>(pos),
                                   bytes.begin() + static_cast<ptrdiff_t>(pos + frameSize));
        }
    }

    sf::Writer w;
    std::string error;
    if (!w.Open(outPath, {uint32_t(width), uint32_t(height), uint32_t(fpsNum), uint32_t(fpsDen)}, error))
        Fail(error);
    const size_t n = units.size();
    size_t audioBytes = 0;
    for (size_t i = 0; i < n; ++i) {
        sf::Packet p;
        // Milliseconds from the start, never 0 (0 means "no timestamp").
        p.timestamp = static_cast<uint32_t>(1 + i * 1000 * fpsDen / fpsNum);
        p.video = std::move(units[i]);
        p.audioCoder = static_cast<uint8_t>(coder);
        const size_t from = audio.size() * i / n, to = audio.size() * (i + 1) / n;
        size_t size = adts ? 0 : frameSize;
        for (size_t k = from; k < to; ++k)
            size = std::max(size, audio[k].size());
        if (size > 0xFFFF)
            Fail("an audio frame is larger than 65535 bytes");
        p.audioFrameSize = static_cast<uint16_t>(size);
        for (size_t k = from; k < to; ++k) {
            audio[k].resize(size, 0);  // ADTS frames padded to the packet's frame size
            p.audio.push_back(std::move(audio[k]));
            audioBytes += size;
        }
        if (!w.Write(p, error))
            Fail("access unit " + std::to_string(i) + ": " + error);
    }
    if (!w.Close(error))
        Fail(error);
    std::printf("kestrova-pack: %zu packets, %llux%llu, %zu audio frames (%zu bytes, codec %llu) -> %s\n", n,
                static_cast<unsigned long long>(width), static_cast<unsigned long long>(height), audio.size(),
                audioBytes, static_cast<unsigned long long>(coder), outPath.c_str());
    return 0;
}
