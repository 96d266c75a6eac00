// kestrova-decode's picture outputs: the video file, snapshots and the
// contact sheet.

#include "decode.h"
#include "png.h"
#include "stop.h"
#include "y4m.h"

#include <cerrno>
#include <cstring>

namespace kestrova::decode {

std::string TimeText(uint32_t timestamp) {
    if (timestamp == 0) return "-";
    const uint64_t ms = timestamp - 1;
    char text[40];
    std::snprintf(text, sizeof text, "%llu:%02llu:%02llu.%03llu", static_cast<unsigned long long>(ms / 3600000),
                  static_cast<unsigned long long>(ms / 60000 % 60), static_cast<unsigned long long>(ms / 1000 % 60),
                  static_cast<unsigned long long>(ms % 1000));
    return text;
}

Status VideoOut::Open(const std::string &path, bool y4m, const sf::FileInfo &info) {
    path_ = path;
    info_ = info;
    if (path.empty()) return {};
    y4m_ = y4m;
    own_ = path != "-";
    file_ = sf::OpenPath(path, "wb", owned_);
    if (!file_) return Status::Failed(path + ": " + std::strerror(errno));
    return {};
}

Status VideoOut::Write(const Picture &p, bool &written) {
    if (width_ == 0) {
        width_ = p.width;
        rows_ = p.rows;
        if (file_ && y4m_) {
            const std::string h = y4m::WriteHeader(int32_t(p.width), int32_t(p.rows), info_.fpsNum, info_.fpsDen);
            if (std::fwrite(h.data(), 1, h.size(), file_) != h.size() && !(gone_ = tools::ReaderGone()))
                return Status::Failed(path_ + ": write failed");
        }
    }
    written = p.width == width_ && p.rows == rows_;
    if (!written || !file_ || gone_) return {};
    // Standard output (a viewer, a pipe) gets each picture whole at once.
    if ((y4m_ && std::fputs("FRAME\n", file_) < 0) || std::fwrite(p.bytes, 1, p.size, file_) != p.size ||
        (!own_ && std::fflush(file_) != 0)) {
        gone_ = tools::ReaderGone();  // a viewer that was closed: the run stops, the other outputs are kept
        return gone_ ? Status{} : Status::Failed(path_ + ": write failed");
    }
    return {};
}

Status VideoOut::Close() {
    std::FILE *f = file_;
    file_ = nullptr;
    if (f && (own_ ? std::fclose(owned_.release()) : std::fflush(f)) != 0 && !gone_ && !tools::ReaderGone())
        return Status::Failed(path_ + ": write failed");
    return {};
}

namespace {

constexpr size_t kSheetPictures = 16;
constexpr int kSheetColumns = 4, kThumbWidth = 240, kGap = 8, kTextScale = 2;
constexpr tools::Rgb kBackground{32, 32, 32}, kText{240, 240, 240};

}  // namespace

PictureTaps::PictureTaps(const Options &o) : o_(o), done_(o.snapshots.size(), false) {}

Status PictureTaps::Save(const std::string &path, const Picture &p) {
    tools::RgbImage rgb;
    if (!tools::YuvToRgb(p.bytes, int(p.width), int(p.rows), int(p.width), int(p.rows), rgb))
        return Status::Failed(path + ": cannot convert a " + std::to_string(p.width) + "x" + std::to_string(p.rows) +
                              " picture");
    return tools::WritePng(path, rgb);
}

Status PictureTaps::Take(uint64_t index, const Picture &p, bool middle) {
    for (size_t i = 0; i < o_.snapshots.size(); ++i) {
        const Snapshot &s = o_.snapshots[i];
        if (done_[i] || (s.frame ? *s.frame != index : !middle)) continue;
        if (Status st = Save(s.path, p); !st.Ok()) return st;
        done_[i] = true;
    }
    bool middleDue = false;
    for (size_t i = 0; i < o_.snapshots.size(); ++i) middleDue = middleDue || (!done_[i] && !o_.snapshots[i].frame);
    if (middleDue) {
        last_.assign(p.bytes, p.bytes + p.size);
        lastPicture_ = p;
        lastPicture_.bytes = last_.data();
    }
    if (!o_.contactSheet.empty() && index % stride_ == 0) {
        // Every stride-th picture; when too many are kept, every other one
        // goes and the stride doubles, so those kept stay evenly spaced.
        const int h = std::max(1, int(int64_t{kThumbWidth} * p.rows / p.width)) & ~1;
        Thumb t{index, p.timestamp, {}};
        if (tools::YuvToRgb(p.bytes, int(p.width), int(p.rows), kThumbWidth, std::max(h, 2), t.image))
            thumbs_.push_back(std::move(t));
        if (thumbs_.size() > 2 * kSheetPictures) {
            std::vector<Thumb> kept;
            for (size_t i = 0; i < thumbs_.size(); i += 2) kept.push_back(std::move(thumbs_[i]));
            thumbs_ = std::move(kept);
            stride_ *= 2;
        }
    }
    return {};
}

Status PictureTaps::Finish(uint64_t pictures, const std::string &title, std::vector<std::string> &missing) {
    for (size_t i = 0; i < o_.snapshots.size(); ++i) {
        if (done_[i]) continue;
        const Snapshot &s = o_.snapshots[i];
        if (s.frame) {
            missing.push_back(
                s.path + ": the stream has no picture " + std::to_string(*s.frame) +
                (pictures ? "; the last is " + std::to_string(pictures - 1) : std::string("; it has none")));
            continue;
        }
        if (last_.empty()) {
            missing.push_back(s.path + ": the stream gave no picture");
            continue;
        }
        if (Status st = Save(s.path, lastPicture_); !st.Ok()) return st;
    }
    if (o_.contactSheet.empty()) return {};
    if (thumbs_.empty()) {
        missing.push_back(o_.contactSheet + ": the stream gave no picture");
        return {};
    }
    // Up to 16 of the kept pictures, evenly spaced, in a grid.
    std::vector<const Thumb *> chosen;
    const size_t n = std::min(kSheetPictures, thumbs_.size());
    for (size_t k = 0; k < n; ++k) chosen.push_back(&thumbs_[n == 1 ? 0 : k * (thumbs_.size() - 1) / (n - 1)]);
    int thumbHeight = 0;
    for (const Thumb *t : chosen) thumbHeight = std::max(thumbHeight, t->image.height);
    const int label = tools::TextHeight(kTextScale) + 6, titleHeight = tools::TextHeight(kTextScale) + 2 * kGap;
    const int columns = int(std::min<size_t>(kSheetColumns, n)), rows = int((n + kSheetColumns - 1) / kSheetColumns);
    tools::RgbImage sheet(kGap + columns * (kThumbWidth + kGap), titleHeight + rows * (thumbHeight + label + kGap),
                          kBackground);
    tools::DrawText(sheet, kGap, kGap, title, kTextScale, kText);
    for (size_t k = 0; k < n; ++k) {
        const int x = kGap + int(k % kSheetColumns) * (kThumbWidth + kGap);
        const int y = titleHeight + int(k / kSheetColumns) * (thumbHeight + label + kGap);
        tools::Blit(sheet, chosen[k]->image, x, y);
        tools::DrawText(sheet, x, y + chosen[k]->image.height + 4,
                        "#" + std::to_string(chosen[k]->index) + "  " + TimeText(chosen[k]->timestamp), kTextScale,
                        kText);
    }
    return tools::WritePng(o_.contactSheet, sheet);
}

}  // namespace kestrova::decode
