// kestrova-decode's options, its snapshots and contact sheet, and the
// decoding run.
#ifndef KESTROVA_DECODE_DECODE_H
#define KESTROVA_DECODE_DECODE_H

#include "image.h"
#include "outputs.h"
#include "status.h"
#include "streamfile.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kestrova::decode {

using tools::Status;
namespace sf = streamfile;

struct Snapshot {
    std::string path;
    std::optional<uint64_t> frame;  // none: the middle of the stream
};

struct Options {
    std::string input;
    std::string videoPath;  // -o
    std::string audioPath;  // -a / --wav
    std::vector<Snapshot> snapshots;
    std::string userLog;
    std::string contactSheet;
    uint32_t size[2] = {0, 0};
    bool quiet = false;
    bool follow = false;  // read a stream file that is still growing
    std::string format;   // -f: a muxer's name (default: by the name of -o)
    bool lossless = false;
    std::string frameLog;
    std::string moduleLog;  // --module-log
    tools::Overwrite overwrite = tools::Overwrite::Ask;
};

// One picture as the tool writes it: a whole frame in the module's layout.
struct Picture {
    const uint8_t *bytes;
    uint32_t width, rows, size;
    uint32_t timestamp;  // the module's, milliseconds + 1 (0: none)
};

// "h:mm:ss.mmm" for a timestamp of the module (milliseconds + 1).
std::string TimeText(uint32_t timestamp);

// The snapshots and the contact sheet, taken from the pictures as they go by.
class PictureTaps {
public:
    explicit PictureTaps(const Options &o);
    // Picture number `index`; `middle` is true once the reader has passed
    // the middle of the file.
    Status Take(uint64_t index, const Picture &p, bool middle);
    // Writes what is still due; `pictures` is the number written. What
    // cannot be written for want of pictures is added to `missing`.
    Status Finish(uint64_t pictures, const std::string &title, std::vector<std::string> &missing);

private:
    struct Thumb {
        uint64_t index;
        uint32_t timestamp;
        tools::RgbImage image;
    };
    Status Save(const std::string &path, const Picture &p);

    const Options &o_;
    std::vector<bool> done_;
    std::vector<uint8_t> last_;  // the latest picture, for a middle snapshot still due at the end
    Picture lastPicture_{};
    std::vector<Thumb> thumbs_;
    uint64_t stride_ = 1;
};

Status Run(const Options &o);

}  // namespace kestrova::decode

#endif
