// kestrova-decode's muxers: YUV4MPEG2 and raw planar YUV 4:2:0 here,
// Matroska and NUT through libavformat (container.cpp).

#include "output.h"

#include "container.h"
#include "files.h"
#include "outputs.h"
#include "stop.h"
#include "y4m.h"

#include <cstdio>
#include <cstring>

namespace kestrova::decode {

namespace {

// Pictures of one size as YUV4MPEG2 or raw planar YUV 4:2:0, no sound.
class PlanesOut : public Output {
public:
    // Opening is left to Open, since it can fail and a constructor has no Status to return.
    PlanesOut(const OutputSettings &s, bool y4m) : info_(s.info), y4m_(y4m) {}
    Status Open(const std::string &path) { return file_.Open(path, "wb"); }

    // Raw output has no header, so its reader must know the size. YUV4MPEG2 states one frame rate
    // for the whole stream, taken from the file's info, which is why Picture ignores its time.
    Status Start(uint32_t width, uint32_t rows, uint32_t, uint32_t) override {
        if (!y4m_) return {};
        const std::string h = y4m::WriteHeader(int32_t(width), int32_t(rows), info_.fpsNum, info_.fpsDen);
        // A reader that has already gone is no failure: gone_ is set and later pictures are
        // dropped.
        if (std::fwrite(h.data(), 1, h.size(), file_.Get()) != h.size() && !(gone_ = tools::ReaderGone()))
            return Failed();
        return {};
    }
    Status Picture(const uint8_t *bytes, size_t size, int64_t) override {
        if (gone_) return {};
        // Standard output (a viewer, a pipe) gets each picture whole at once.
        std::FILE *const f = file_.Get();
        // The tests run in order and stop at the first failure: the "FRAME" line that YUV4MPEG2
        // puts before each picture, the planes, then the flush.
        if ((y4m_ && std::fputs("FRAME\n", f) < 0) || std::fwrite(bytes, 1, size, f) != size ||
            (tools::IsStdio(file_.Path()) && std::fflush(f) != 0)) {
            gone_ = tools::ReaderGone();  // a viewer that was closed: the run stops, the other outputs are kept
            return gone_ ? Status{} : Failed();
        }
        return {};
    }
    Status Sound(const uint8_t *, size_t) override { return {}; }
    Status Close() override {
        // Closing writes out what is still buffered, so a broken pipe may first show here; that is
        // why ReaderGone is asked again.
        if (!file_.Close().Ok() && !gone_ && !tools::ReaderGone()) return Failed();
        return {};
    }

private:
    Status Failed() const { return Status::Failed(file_.Path() + ": write failed"); }

    const sf::FileInfo info_;
    const bool y4m_;
    tools::ToolFile file_;
    bool gone_ = false;
};

// Opens the file at once, so a bad path fails before any picture is decoded. `out` is set only on
// success.
Status OpenPlanes(const Muxer &muxer, const OutputSettings &s, std::unique_ptr<Output> &out) {
    auto planes = std::make_unique<PlanesOut>(s, std::strcmp(muxer.name, "y4m") == 0);
    if (Status st = planes->Open(s.path); !st.Ok()) return st;
    out = std::move(planes);
    return {};
}

// Touches no file yet: ContainerOut opens it in Start, when the sound's format is known for the
// header.
Status OpenContainer(const Muxer &muxer, const OutputSettings &s, std::unique_ptr<Output> &out) {
    out = std::make_unique<ContainerOut>(s.path, muxer.name, s.lossless);
    return {};
}

// The names are also compared as text, "y4m" both in OpenPlanes and in FindMuxer, so renaming that
// row means changing those too.
constexpr Muxer kMuxers[] = {
    {"matroska", {".mkv", ".mka"}, true, OpenContainer},
    {"nut", {".nut", nullptr}, true, OpenContainer},
    {"y4m", {".y4m", nullptr}, false, OpenPlanes},
    {"raw", {".yuv", nullptr}, false, OpenPlanes},
};

bool EndsWith(const std::string &text, const char *tail) {
    const size_t n = std::strlen(tail);
    return text.size() >= n && text.compare(text.size() - n, n, tail) == 0;
}

}  // namespace

// A given format decides alone: "nut" with out.mkv gives NUT, and an unknown name gives null
// without a look at the path. Otherwise the first row whose extension fits wins.
const Muxer *FindMuxer(const std::string &format, const std::string &path) {
    for (const Muxer &m : kMuxers) {
        if (!format.empty()) {
            if (format == m.name) return &m;
            continue;
        }
        // Standard output has no extension to go by.
        if (tools::IsStdio(path) && std::strcmp(m.name, "y4m") == 0) return &m;
        for (const char *extension : m.extensions)
            if (extension != nullptr && EndsWith(path, extension)) return &m;
    }
    return nullptr;
}

std::vector<std::string> MuxerNames() {
    std::vector<std::string> names;
    for (const Muxer &m : kMuxers) names.emplace_back(m.name);
    return names;
}

std::string MuxerNameList() {
    std::string list;
    for (const std::string &name : MuxerNames()) list += (list.empty() ? "" : "|") + name;
    return list;
}

}  // namespace kestrova::decode
