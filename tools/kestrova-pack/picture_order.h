// The presentation order of a stream that carries no timestamps (raw Annex
// B): each access unit's place among the pictures as they are shown, from
// its picture order count.
#ifndef KESTROVA_PACK_PICTURE_ORDER_H
#define KESTROVA_PACK_PICTURE_ORDER_H

#include "av.h"
#include "streamfile.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace kestrova::pack {

namespace sf = streamfile;

class PictureOrder {
public:
    // `maxWaiting`: how many access units may precede one in decoding
    // order and follow it in presentation order (the stream's reordering
    // depth, or more); beyond it the earliest waiting one is placed.
    // false when libavcodec has no parser for the codec.
    bool Open(sf::VideoCodec codec, size_t maxWaiting);

    // The next access unit in decoding order.
    void Add(const sf::Bytes &unit);
    // Places every access unit still waiting (the end of the stream).
    void Finish();

    struct Placed {
        uint64_t unit;  // its number in decoding order
        uint64_t rank;  // its number in presentation order
    };
    // The access units placed since the last call.
    std::vector<Placed> Take();

private:
    struct Waiting {
        uint64_t unit;
        int64_t poc;
    };
    void PlaceEarliest();

    sf::VideoCodec codec_ = sf::VideoCodec::H264;
    size_t maxWaiting_ = 0;
    kestrova::av::CodecContextPtr context_;
    std::unique_ptr<AVCodecParserContext, void (*)(AVCodecParserContext *)> parser_{nullptr, av_parser_close};
    sf::HevcPictureOrder hevc_;
    std::vector<Waiting> waiting_;
    std::vector<Placed> placed_;
    uint64_t units_ = 0, ranks_ = 0;
    int64_t lastPoc_ = 0;  // for an access unit whose count cannot be read
};

}  // namespace kestrova::pack

#endif
