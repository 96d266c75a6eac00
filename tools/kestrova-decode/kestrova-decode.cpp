// kestrova-decode: feeds every packet of a Kestrova stream file to the
// module and writes the pictures as YUV4MPEG2 (or raw YUV) and the audio as
// WAV (or raw PCM).

#include "kestrova/kestrova.h"
#include "streamfile.h"
#include "tonivale.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace sf = kestrova::streamfile;

namespace {

const char kUsage[] =
    "usage: kestrova-decode IN.kst [options]\n"
    "  -o, --video-out FILE  pictures as YUV4MPEG2 (.y4m) or raw planar YUV 4:2:0 (any other name)\n"
    "  -a, --audio-out FILE  decoded audio as WAV (.wav) or raw 16-bit PCM (any other name)\n"
    "  --size WxH            size to open the decoder with (default: the file header's)\n"
    "  -q, --quiet           no summary\n";

[[noreturn]] void Fail(const std::string &msg, int code = 2) {
    std::fprintf(stderr, "kestrova-decode: %s\n", msg.c_str());
    std::exit(code);
}

bool EndsWith(const std::string &s, const char *suffix) {
    const size_t n = std::strlen(suffix);
    return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

void Put32(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Writes pictures of one size: the first picture's.
class VideoOut {
public:
    VideoOut(const std::string &path, const sf::FileInfo &info) : path_(path), info_(info) {
        if (path.empty())
            return;
        file_.reset(std::fopen(path.c_str(), "wb"));
        if (!file_)
            Fail(path + ": cannot create");
        y4m_ = EndsWith(path, ".y4m");
    }
    // false: the picture's size differs from the first one's, not written.
    bool Write(const uint8_t *pic, uint32_t width, uint32_t rows, uint32_t bytes) {
        if (width_ == 0) {
            width_ = width;
            rows_ = rows;
            if (file_ && y4m_)
                std::fprintf(file_.get(), "YUV4MPEG2 W%u H%u F%u:%u Ip A1:1 C420jpeg\n", width, rows, info_.fpsNum,
                             info_.fpsDen);
        }
        if (width != width_ || rows != rows_)
            return false;
        if (file_) {
            if (y4m_)
                std::fputs("FRAME\n", file_.get());
            if (std::fwrite(pic, 1, bytes, file_.get()) != bytes)
                Fail(path_ + ": write failed");
        }
        return true;
    }
    void Close() {
        if (file_ && std::fclose(file_.release()) != 0)
            Fail(path_ + ": write failed");
    }
    uint32_t Width() const { return width_; }
    uint32_t Rows() const { return rows_; }

private:
    std::string path_;
    sf::FileInfo info_;
    sf::FilePtr file_;
    bool y4m_ = false;
    uint32_t width_ = 0, rows_ = 0;
};

// Writes audio; a WAV header gets its sizes at the end.
class AudioOut {
public:
    explicit AudioOut(const std::string &path) : path_(path) {
        if (path.empty())
            return;
        file_.reset(std::fopen(path.c_str(), "wb"));
        if (!file_)
            Fail(path + ": cannot create");
        wav_ = EndsWith(path, ".wav");
        if (wav_) {
            uint8_t header[44] = {};
            Write(header, sizeof header);
            bytes_ = 0;
        }
    }
    // The format of the first audio: what the audio library says its codec
    // id decodes to.
    void Format(int coder, const sf::Bytes &firstFrame) {
        if (coder_ >= 0)
            return;
        coder_ = coder;
        if (TonivaleOutputFormat(coder, firstFrame.data(), static_cast<int32_t>(firstFrame.size()), &rate_,
                                 &channels_) != 0) {
            std::fprintf(stderr, "kestrova-decode: audio codec %d has no known output format; assuming 8000 Hz mono\n",
                         coder);
            rate_ = 8000;
            channels_ = 1;
        }
    }
    void Write(const uint8_t *p, size_t n) {
        bytes_ += n;
        if (file_ && n > 0 && std::fwrite(p, 1, n, file_.get()) != n)
            Fail(path_ + ": write failed");
    }
    void Close() {
        if (!file_)
            return;
        if (wav_) {
            if (bytes_ > 0xFFFFFFFFull - 36)
                Fail(path_ + ": too much audio for a WAV file");
            const uint32_t data = static_cast<uint32_t>(bytes_);
            const uint32_t ch = static_cast<uint32_t>(channels_ > 0 ? channels_ : 1);
            const uint32_t rate = static_cast<uint32_t>(rate_ > 0 ? rate_ : 8000);
            // RIFF header, a 16-byte "fmt " chunk (PCM, 16 bits), the "data" chunk.
            uint8_t h[44] = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ', 16, 0, 0, 0};
            h[20] = 1;   // PCM
            h[34] = 16;  // bits per sample
            std::memcpy(h + 36, "data", 4);
            Put32(h + 4, 36 + data);
            h[22] = static_cast<uint8_t>(ch);
            Put32(h + 24, rate);
            Put32(h + 28, rate * ch * 2);
            h[32] = static_cast<uint8_t>(ch * 2);
            Put32(h + 40, data);
            if (std::fseek(file_.get(), 0, SEEK_SET) != 0 || std::fwrite(h, 1, sizeof h, file_.get()) != sizeof h)
                Fail(path_ + ": cannot write the WAV header (not a regular file?)");
        }
        if (std::fclose(file_.release()) != 0)
            Fail(path_ + ": write failed");
    }
    uint64_t Bytes() const { return bytes_; }
    int32_t Rate() const { return rate_; }
    int32_t Channels() const { return channels_; }
    int Coder() const { return coder_; }

private:
    std::string path_;
    sf::FilePtr file_;
    bool wav_ = false;
    uint64_t bytes_ = 0;
    int coder_ = -1;
    int32_t rate_ = 0, channels_ = 0;
};

struct Module {
    int32_t handle = -1;
    ~Module() {
        if (handle >= 0)
            Release(handle);
        Cleanup();
    }
};

}  // namespace

int main(int argc, char **argv) {
    std::string in, videoPath, audioPath;
    int32_t size[2] = {0, 0};
    bool quiet = false;
    for (int i = 1; i < argc; ++i) {
        const std::string opt = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc)
                Fail("option " + opt + " needs a value", 1);
            return argv[++i];
        };
        if (opt == "-h" || opt == "--help") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (opt == "-o" || opt == "--video-out") {
            videoPath = value();
        } else if (opt == "-a" || opt == "--audio-out") {
            audioPath = value();
        } else if (opt == "--size") {
            const std::string v = value();
            unsigned w = 0, h = 0;
            char tail = 0;
            if (std::sscanf(v.c_str(), "%ux%u%c", &w, &h, &tail) != 2 || w == 0 || h == 0 || w > 16384 || h > 16384)
                Fail("--size wants WxH, not '" + v + "'", 1);
            size[0] = static_cast<int32_t>(w);
            size[1] = static_cast<int32_t>(h);
        } else if (opt == "-q" || opt == "--quiet") {
            quiet = true;
        } else if (!opt.empty() && opt[0] == '-') {
            Fail("unknown option " + opt + "\n" + kUsage, 1);
        } else if (in.empty()) {
            in = opt;
        } else {
            Fail(std::string("one input file only\n") + kUsage, 1);
        }
    }
    if (in.empty())
        Fail(std::string("no input file\n") + kUsage, 1);

    sf::Reader reader;
    std::string error;
    if (!reader.Open(in, error))
        Fail(error);
    if (size[0] == 0) {
        size[0] = static_cast<int32_t>(reader.Info().width);
        size[1] = static_cast<int32_t>(reader.Info().height);
    }
    if (size[0] == 0 || size[1] == 0)
        Fail(in + ": the file gives no picture size; use --size", 1);

    Module module;
    if (Initial() != 0)
        Fail("the module could not load its companion libraries (libLumacorde.so, libTonivale.so)", 3);
    if (Create(&module.handle, size) != 0)
        Fail("the module could not open a decoder for " + std::to_string(size[0]) + "x" + std::to_string(size[1]), 3);

    VideoOut video(videoPath, reader.Info());
    AudioOut audio(audioPath);
    uint64_t packets = 0, pictures = 0, drained = 0, skipped = 0;
    std::string lastText;
    uint32_t lastVal1 = 0, lastVal2 = 0;
    bool sawUserData = false;
    // Both: true when a picture was written.
    auto take = [&](const DecodeOutput &out) {
        const uint32_t w = out.u32PicWidth, h = out.u32PicHeight;
        // An assembled frame of two fields has 2H rows.
        const uint32_t rows = out.u32PicSize == 3u * w * h ? 2 * h : h;
        if (!out.pucPicture || w == 0 || h == 0 || out.u32PicSize != w * rows + 2 * (w / 2) * (rows / 2) ||
            !video.Write(out.pucPicture, w, rows, out.u32PicSize)) {
            ++skipped;
            return false;
        }
        ++pictures;
        return true;
    };
    // The drain hands out the fields of an interlaced picture one by one, as
    // they are: two in a row that are half as high as the stream's frames
    // are woven back into a frame (first field on the even rows).
    sf::Bytes firstField;
    auto takeDrained = [&](const DecodeOutput &out) {
        const uint32_t w = out.u32PicWidth, h = out.u32PicHeight;
        const bool field = w == video.Width() && 2 * h == video.Rows() && w % 2 == 0 && h % 2 == 0 &&
                           out.u32PicSize == w * h * 3 / 2;
        if (!field)
            return take(out);
        if (firstField.empty()) {
            firstField.assign(out.pucPicture, out.pucPicture + out.u32PicSize);
            return false;
        }
        sf::Bytes frame(2 * firstField.size());
        const uint8_t *fields[2] = {firstField.data(), out.pucPicture};
        size_t off = 0;
        for (const auto &[pw, ph] : {std::pair{w, h}, std::pair{w / 2, h / 2}, std::pair{w / 2, h / 2}}) {
            for (uint32_t y = 0; y < 2 * ph; ++y)
                std::memcpy(&frame[2 * off + size_t{y} * pw], fields[y % 2] + off + size_t{y / 2} * pw, pw);
            off += size_t{pw} * ph;
        }
        firstField.clear();
        const bool ok = video.Write(frame.data(), w, 2 * h, static_cast<uint32_t>(frame.size()));
        ok ? ++pictures : ++skipped;
        return ok;
    };

    sf::Bytes raw;
    sf::Packet packet;
    DecodeOutput out;
    while (reader.Next(raw, packet, error)) {
        ++packets;
        if (!packet.audio.empty())
            audio.Format(packet.audioCoder, packet.audio.front());
        std::memset(&out, 0, sizeof out);
        if (Decode(module.handle, raw.data(), static_cast<int32_t>(raw.size()), &out) == 0)
            take(out);
        if (out.pucAudio && out.s32AudioLen > 0)
            audio.Write(out.pucAudio, static_cast<size_t>(out.s32AudioLen));
        const std::string text(out.szUserText, strnlen(out.szUserText, sizeof out.szUserText));
        if (text != lastText || out.u32UserVal1 != lastVal1 || out.u32UserVal2 != lastVal2) {
            lastText = text;
            lastVal1 = out.u32UserVal1;
            lastVal2 = out.u32UserVal2;
            sawUserData = true;
            if (!quiet)
                std::printf("packet %llu: user data %u, %u, \"%s\"\n", static_cast<unsigned long long>(packets - 1),
                            lastVal1, lastVal2, lastText.c_str());
        }
    }
    if (!error.empty())
        Fail(error);
    // The pictures the decoder still holds.
    for (int guard = 0; guard < 1024; ++guard) {
        if (Decode(module.handle, nullptr, 0, &out) != 0)
            break;
        if (takeDrained(out))
            ++drained;
    }
    if (!firstField.empty())
        ++skipped;  // a field without its second
    video.Close();
    audio.Close();

    if (!quiet) {
        std::printf("packets:  %llu\n", static_cast<unsigned long long>(packets));
        std::printf("pictures: %llu (%llu from the drain at the end of the stream), %ux%u",
                    static_cast<unsigned long long>(pictures), static_cast<unsigned long long>(drained),
                    video.Width(), video.Rows());
        if (skipped)
            std::printf(", %llu of another size not written", static_cast<unsigned long long>(skipped));
        std::printf("\n");
        if (audio.Coder() >= 0)
            std::printf("audio:    %llu bytes of 16-bit PCM, %d Hz, %d channel(s), codec %d\n",
                        static_cast<unsigned long long>(audio.Bytes()), audio.Rate(), audio.Channels(), audio.Coder());
        else
            std::printf("audio:    none\n");
        if (sawUserData)
            std::printf("user data: %u, %u, \"%s\"\n", lastVal1, lastVal2, lastText.c_str());
        else
            std::printf("user data: none\n");
    }
    return 0;
}
