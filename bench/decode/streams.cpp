// Making the test streams and packing them.
#include "streams.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sys/stat.h>

#include "streamfile.h"

namespace decode_bench {

namespace {

// Makes a recipe's coded test stream on disk and turns it into the packets the benchmark feeds.
// LoadStream looks for the file, lets Encode make it when it is absent or empty, splits it into
// access units and packs each unit twice, without and with audio. The file is the cache between
// runs and is found by recipe name and frame count alone, so a changed encoder command takes
// effect only once the old file is gone.
constexpr uint8_t kAlawCoder = 2;           // G.711 A-law in the audio library
constexpr uint16_t kAudioFrameBytes = 320;  // 40 ms at 8000 Hz, one frame per 25 fps picture

// An empty file counts as absent, so a zero-byte leftover is made again instead of being loaded.
bool Exists(const std::string &path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && st.st_size > 0;
}

// A test picture with some temporal noise, so that the coder has real work
// (testsrc2 alone is mostly flat); x264 at its defaults, 4 threads.
// H.265: libx265 at its defaults, 4 threads; field pictures from 50 Hz
// content woven into frames and coded as separate fields.
bool Encode(const StreamRecipe &s, const std::string &path, int frames, std::string &error) {
    const std::string size = std::to_string(s.width) + "x" + std::to_string(s.height);
    std::string cmd;
    if (s.codec == kestrova::streamfile::VideoCodec::H264) {
        cmd = "ffmpeg -nostdin -loglevel error -f lavfi -i testsrc2=size=" + size + ":rate=25,noise=alls=6:allf=t " +
              "-frames:v " + std::to_string(frames) +
              " -pix_fmt yuv420p -f yuv4mpegpipe - | x264 --quiet --threads 4 --demuxer y4m" +
              (s.interlaced ? " --interlaced --tff" : "") + " -o '" + path + ".part' - 2>/dev/null";
    } else {
        // Field pictures, for 100 frames of 720x576: 200 pictures at 50 Hz are woven into 100
        // frames, then separatefields cuts these into 200 pictures of 720x288, hence the doubled
        // frame count.
        cmd = "ffmpeg -nostdin -loglevel error -f lavfi -i testsrc2=size=" + size +
              (s.fieldPictures ? ":rate=50,noise=alls=6:allf=t,tinterlace=mode=interleave_top,setfield=tff,"
                                 "separatefields -frames:v " +
                                     std::to_string(2 * frames)
                               : ":rate=25,noise=alls=6:allf=t -frames:v " + std::to_string(frames)) +
              " -pix_fmt yuv420p -c:v libx265 -x265-params log-level=error:pools=4" +
              (s.fieldPictures ? ":interlace=tff" : "") + " -f hevc '" + path + ".part' 2>/dev/null";
    }
    // The output goes to a .part file first, so a run that breaks off leaves nothing under the
    // final name for a later LoadStream to take as finished.
    if (std::system(cmd.c_str()) != 0 || !Exists(path + ".part")) {
        error = "cannot make " + path + " (ffmpeg with libx265, and x264, are needed)";
        return false;
    }
    return std::rename((path + ".part").c_str(), path.c_str()) == 0;
}

}  // namespace

const std::vector<StreamRecipe> &Recipes() {
    using kestrova::streamfile::VideoCodec;
    // The two flags belong to different coders: interlaced is read only by the x264 command,
    // fieldPictures only by the libx265 one.
    static const std::vector<StreamRecipe> recipes = {{"1080p", 1920, 1080, false},
                                                      {"576i", 720, 576, true},
                                                      {"1080i", 1920, 1080, true},
                                                      {"h265-1080p", 1920, 1080, false, VideoCodec::H265},
                                                      {"h265-576i", 720, 576, false, VideoCodec::H265, true}};
    return recipes;
}

// Expects a fresh Stream: the access units are replaced, but both packet lists are appended to.
bool LoadStream(const StreamRecipe &recipe, const std::string &folder, int frames, Stream &out, std::string &error) {
    const bool h265 = recipe.codec == kestrova::streamfile::VideoCodec::H265;
    const std::string path = folder + "/" + recipe.name + "-" + std::to_string(frames) + (h265 ? ".265" : ".264");
    if (!Exists(path) && !Encode(recipe, path, frames, error)) return false;
    std::ifstream in(path, std::ios::binary);
    const Bytes data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    out.recipe = recipe;
    out.accessUnits = kestrova::streamfile::SplitAccessUnits(data.data(), data.size(), recipe.codec);
    if (out.accessUnits.empty()) {
        error = path + " holds no access unit";
        return false;
    }
    uint32_t timestamp = 0;
    for (const Bytes &au : out.accessUnits) {
        kestrova::streamfile::Packet p;
        // The sum is assigned after adding, so the first packet carries 40, the next 80.
        p.timestamp = timestamp += 40;
        p.video = au;
        Bytes raw;
        // Packed before the audio fields are set; the same packet then gets its audio and is
        // packed again, so both lists hold the same video at the same index.
        if (!kestrova::streamfile::EncodePacket(p, raw, error)) return false;
        out.packets.push_back(std::move(raw));
        p.audioCoder = kAlawCoder;
        p.audioFrameSize = kAudioFrameBytes;
        p.audio.emplace_back(kAudioFrameBytes);
        // A repeatable pattern that shifts with each packet, cut to its low byte: at timestamp 40,
        // k = 0 gives 0xD5 ^ 40 = 0xFD and k = 1 gives 0xD5 ^ 47 = 0xFA.
        for (uint16_t k = 0; k < kAudioFrameBytes; ++k) p.audio[0][k] = uint8_t(0xD5 ^ (k * 7 + timestamp));
        if (!kestrova::streamfile::EncodePacket(p, raw, error)) return false;
        out.audioPackets.push_back(std::move(raw));
    }
    return true;
}

}  // namespace decode_bench
