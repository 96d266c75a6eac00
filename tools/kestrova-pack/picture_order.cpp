// The presentation order of access units from their picture order counts:
// H.264's from libavcodec's parser, H.265's from the slice headers.

#include "picture_order.h"

#include <algorithm>

namespace kestrova::pack {

namespace {

// An H.264 access unit with an IDR slice: the counts start again.
bool HasIdrSlice(const sf::Bytes &unit) {
    for (size_t i = 0; i + 3 < unit.size(); ++i)
        if (unit[i] == 0 && unit[i + 1] == 0 && unit[i + 2] == 1 && (unit[i + 3] & 0x1F) == 5) return true;
    return false;
}

}  // namespace

bool PictureOrder::Open(sf::VideoCodec codec, size_t maxWaiting) {
    codec_ = codec;
    maxWaiting_ = maxWaiting;
    if (codec != sf::VideoCodec::H264) return true;
    parser_.reset(av_parser_init(AV_CODEC_ID_H264));
    context_.reset(avcodec_alloc_context3(nullptr));
    if (!parser_ || !context_) return false;
    parser_->flags |= PARSER_FLAG_COMPLETE_FRAMES;
    return true;
}

void PictureOrder::Add(const sf::Bytes &unit) {
    bool restart = false;
    int64_t poc = lastPoc_;
    if (codec_ == sf::VideoCodec::H264) {
        uint8_t *out = nullptr;
        int outSize = 0;
        av_parser_parse2(parser_.get(), context_.get(), &out, &outSize, unit.data(), int(unit.size()), AV_NOPTS_VALUE,
                         AV_NOPTS_VALUE, 0);
        restart = HasIdrSlice(unit);
        poc = parser_->output_picture_number;
    } else {
        sf::HevcPictureOrder::Picture picture;
        if (hevc_.Next(unit.data(), unit.size(), picture)) {
            restart = picture.newSequence;
            poc = picture.poc;
        }
    }
    // The counts of a new sequence start again: every picture before it
    // is shown first.
    if (restart)
        while (!waiting_.empty()) PlaceEarliest();
    waiting_.push_back({units_++, poc});
    lastPoc_ = poc;
    while (waiting_.size() > maxWaiting_) PlaceEarliest();
}

void PictureOrder::Finish() {
    while (!waiting_.empty()) PlaceEarliest();
}

void PictureOrder::PlaceEarliest() {
    // The smallest count, and of equal ones the first decoded.
    const auto earliest = std::min_element(waiting_.begin(), waiting_.end(), [](const Waiting &a, const Waiting &b) {
        return a.poc != b.poc ? a.poc < b.poc : a.unit < b.unit;
    });
    placed_.push_back({earliest->unit, ranks_++});
    waiting_.erase(earliest);
}

std::vector<PictureOrder::Placed> PictureOrder::Take() {
    std::vector<Placed> placed;
    placed.swap(placed_);
    return placed;
}

}  // namespace kestrova::pack
