// kestrova-test-media DIR: fills DIR with the test streams, ffmpeg's
// decodings of them, and stream files packed by kestrova-pack together with
// this build's decoding of each through the module. The Windows test
// programs read DIR, as they cannot run ffmpeg, x264 or kestrova-pack.

#include "media.h"
#include "stream_transcript.h"

#include <cstdio>
#include <string>

using namespace kestrova::test;

namespace {

bool Pack(const std::filesystem::path &root, const PackedStream &p) {
    TempDir work;
    const std::filesystem::path kst = PreparedFile(root, "packed", p.name, ".kst");
    std::string args = "--video '" + PreparedFile(root, "video", p.video->name, p.video->extension).string() +
                       "' -y -o '" + kst.string() + "'";
    if (p.audio) {
        const AudioStream &a = FindAudioStream(p.audio);
        std::vector<Bytes> frames;
        Bytes pcm;
        if (!MakeAudio(a, work.Path(), frames, pcm)) return false;
        args += " --audio '" + (work / a.file).string() + "' --acoder " + std::to_string(a.coder);
        if (a.frameBytes) args += " --aframe-size " + std::to_string(a.frameBytes);
    }
    if (p.userData) args += std::string(" --user-data ") + p.userData;
    if (!Shell(std::string("'") + KESTROVA_PACK + "' " + args)) return false;
    std::vector<Bytes> records;
    std::string error;
    if (!TranscribeStreamFile(kst, records, error)) {
        std::fprintf(stderr, "kestrova-test-media: %s: %s\n", kst.string().c_str(), error.c_str());
        return false;
    }
    WriteRecords(PreparedFile(root, "packed", p.name, ".linux"), records);
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: kestrova-test-media DIR\n");
        return 2;
    }
    const std::filesystem::path root = argv[1];
    std::error_code ec;
    std::filesystem::remove(PreparedStamp(root), ec);
    if (!HaveMediaTools()) {
        std::fprintf(stderr, "kestrova-test-media: ffmpeg and x264 are needed\n");
        return 1;
    }
    if (!PrepareMedia(root)) return 1;
    std::filesystem::create_directories(root / "packed", ec);
    for (const PackedStream &p : kPackedStreams)
        if (!Pack(root, p)) return 1;
    WriteFile(PreparedStamp(root), Bytes{'o', 'k', '\n'});
    return 0;
}
