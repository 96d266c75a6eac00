// kestrova-decode's picture taps: snapshots and the contact sheet.

#include "decode.h"
#include "png.h"

#include <algorithm>
#include <cstdio>

namespace kestrova::decode {

// 3723005 stands for 3723004 ms and gives "1:02:03.004". Hours are not wrapped into days.
std::string TimeText(uint32_t timestamp) {
    if (timestamp == 0) return "-";
    const uint64_t ms = timestamp - 1;
    char text[40];
    std::snprintf(text, sizeof text, "%llu:%02llu:%02llu.%03llu", static_cast<unsigned long long>(ms / 3600000),
                  static_cast<unsigned long long>(ms / 60000 % 60), static_cast<unsigned long long>(ms / 1000 % 60),
                  static_cast<unsigned long long>(ms % 1000));
    return text;
}

namespace {

constexpr size_t kSheetPictures = 16;
constexpr int kSheetColumns = 4, kThumbWidth = 240, kGap = 8, kTextScale = 2;
constexpr tools::Rgb kBackground{32, 32, 32}, kText{240, 240, 240};

}  // namespace

// Keeps a reference to the options, so they must outlive this object, and done_ runs parallel to
// the snapshots, so their list must not change afterwards.
PictureTaps::PictureTaps(const Options &o) : o_(o), done_(o.snapshots.size(), false) {}

Status PictureTaps::Save(const std::string &path, const Picture &p) {
    tools::RgbImage rgb;
    // Source and target size are the same: a snapshot is not scaled.
    if (!tools::YuvToRgb(p.bytes, int(p.width), int(p.rows), int(p.width), int(p.rows), rgb))
        return Status::Failed(path + ": cannot convert a " + std::to_string(p.width) + "x" + std::to_string(p.rows) +
                              " picture");
    return tools::WritePng(path, rgb);
}

Status PictureTaps::Take(uint64_t index, const Picture &p, bool middle) {
    for (size_t i = 0; i < o_.snapshots.size(); ++i) {
        const Snapshot &s = o_.snapshots[i];
        // A numbered snapshot waits for exactly its picture; one without a number takes the first
        // picture that comes with `middle` set.
        if (done_[i] || (s.frame ? *s.frame != index : !middle)) continue;
        if (Status st = Save(s.path, p); !st.Ok()) return st;
        done_[i] = true;
    }
    // While a middle snapshot is due, each picture is copied, because a short stream may end
    // before `middle` turns true and Finish then needs the latest one. The copy's pointer is moved
    // to last_, so it does not depend on the caller's buffer.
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
        // The height is kept even: 1920x1080 gives 240 * 1080 / 1920 = 135, masked to 134. Very
        // flat pictures get at least 2 rows.
        Thumb t{index, p.timestamp, {}};
        if (tools::YuvToRgb(p.bytes, int(p.width), int(p.rows), kThumbWidth, std::max(h, 2), t.image))
            thumbs_.push_back(std::move(t));
        // With every picture converted, the 33rd thumb triggers the first thinning: pictures 0 to
        // 32 become 0, 2, up to 32, which is 17 thumbs, and the stride becomes 2. This bounds the
        // memory however long the stream is.
        if (thumbs_.size() > 2 * kSheetPictures) {
            std::vector<Thumb> kept;
            for (size_t i = 0; i < thumbs_.size(); i += 2) kept.push_back(std::move(thumbs_[i]));
            thumbs_ = std::move(kept);
            stride_ *= 2;
        }
    }
    return {};
}

// Snapshots that cannot be made are listed in `missing` and the rest goes on; only a failed
// conversion or write ends it early. A middle snapshot still due gets the last picture.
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
    // Spreads the choice from the first thumb to the last: of 20 kept, k = 0, 1 and 15 take 0, 1
    // and 19. A single thumb is handled apart, as n - 1 would divide by zero.
    for (size_t k = 0; k < n; ++k) chosen.push_back(&thumbs_[n == 1 ? 0 : k * (thumbs_.size() - 1) / (n - 1)]);
    // Pictures may differ in shape, so the tallest thumb sets the height of every row in the grid.
    int thumbHeight = 0;
    for (const Thumb *t : chosen) thumbHeight = std::max(thumbHeight, t->image.height);
    const int label = tools::TextHeight(kTextScale) + 6, titleHeight = tools::TextHeight(kTextScale) + 2 * kGap;
    // Fewer than 4 thumbs narrow the sheet; 5 make 4 columns and 2 rows. Four columns are 8 + 4 *
    // 248 = 1000 pixels wide.
    const int columns = int(std::min<size_t>(kSheetColumns, n)), rows = int((n + kSheetColumns - 1) / kSheetColumns);
    tools::RgbImage sheet(kGap + columns * (kThumbWidth + kGap), titleHeight + rows * (thumbHeight + label + kGap),
                          kBackground);
    tools::DrawText(sheet, kGap, kGap, title, kTextScale, kText);
    for (size_t k = 0; k < n; ++k) {
        const int x = kGap + int(k % kSheetColumns) * (kThumbWidth + kGap);
        const int y = titleHeight + int(k / kSheetColumns) * (thumbHeight + label + kGap);
        tools::Blit(sheet, chosen[k]->image, x, y);
        // The label hangs under its own thumb, not under the tallest of the row.
        tools::DrawText(sheet, x, y + chosen[k]->image.height + 4,
                        "#" + std::to_string(chosen[k]->index) + "  " + TimeText(chosen[k]->timestamp), kTextScale,
                        kText);
    }
    return tools::WritePng(o_.contactSheet, sheet);
}

}  // namespace kestrova::decode
