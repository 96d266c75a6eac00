// H.264 and H.265 Annex B handling that kestrova-pack, kestrova-decode and
// the tests share: access units, the SPS picture size, user-data SEI
// messages, the reordering bound of an H.264 SPS, H.265 picture order counts.
#ifndef KESTROVA_STREAMFILE_ANNEXB_H
#define KESTROVA_STREAMFILE_ANNEXB_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace kestrova::streamfile {

using Bytes = std::vector<uint8_t>;

enum class VideoCodec { H264, H265 };

// "H.264" or "H.265".
const char *CodecName(VideoCodec codec);

// The codec of an Annex B stream, from its first NAL unit header that
// decides: an H.265 VPS, SPS, PPS, access unit delimiter or IRAP slice (a
// header of type 32..35 or 16..21 with layer 0 and temporal id 0, an even
// first byte that no H.264 SPS or IDR slice has) is H.265; an H.264 SPS,
// PPS or IDR slice with a non-zero nal_ref_idc is H.264. Other units (SEI
// of either codec) are passed over; a stream without a deciding unit is
// H.264.
VideoCodec DetectCodec(const uint8_t *data, size_t n);

// Moves the VPS, SPS and PPS of an H.265 access unit in front of its other
// units (after an access unit delimiter), each kind keeping its order.
// hevc_mp4toannexb puts the SEI that an MP4 or Matroska muxer stored in
// hvcC (x265's picture timing of the first field) before the parameter
// sets, where a decoder, which reads an SEI with the SPS active at the
// time, cannot read it.
void ParameterSetsFirst(Bytes &au);

// Whether the first H.265 SPS of an Annex B buffer codes fields as
// pictures (field_seq_flag in its VUI). false when there is none or it
// cannot be read that far.
bool CodesFieldsAsPictures(const uint8_t *data, size_t n);

// Splits an Annex B byte stream into access units, each with its start
// codes. H.264: an access unit starts at an access unit delimiter, SPS,
// PPS, SEI or NAL types 14..18 that follow a slice, or at a slice whose
// first_mb_in_slice is 0 that follows a slice. H.265: at an access unit
// delimiter, VPS, SPS, PPS, prefix SEI or NAL types 41..44 and 48..55 that
// follow a slice segment, or at a slice segment whose
// first_slice_segment_in_pic_flag is set that follows one.
std::vector<Bytes> SplitAccessUnits(const uint8_t *data, size_t n, VideoCodec codec = VideoCodec::H264);

// Whether an Annex B buffer holds a slice (H.264 NAL types 1..5, H.265 types
// 0..31): an access unit without one gives no picture.
bool HoldsSlice(const uint8_t *data, size_t n, VideoCodec codec = VideoCodec::H264);

// The picture size that the first sequence parameter set in an Annex B
// stream declares (frame size after cropping; for H.265 the size of each
// coded picture, after the conformance window, with twice its lines when
// the SPS codes fields as pictures). false when there is none or it cannot
// be read.
bool FindPictureSize(const uint8_t *data, size_t n, uint32_t &width, uint32_t &height,
                     VideoCodec codec = VideoCodec::H264);

// An SEI NAL unit (with a 4-byte start code; for H.265 a prefix SEI) holding
// one "user data unregistered" message: uuid, then payload.
Bytes MakeUserDataSei(const uint8_t (&uuid)[16], const Bytes &payload, VideoCodec codec = VideoCodec::H264);

// Inserts a NAL unit (with its start code) before the first slice of an
// access unit, or at its end when it has none.
void InsertBeforeFirstSlice(Bytes &au, const Bytes &nal, VideoCodec codec = VideoCodec::H264);

// The block of a Kestrova user-data record: value1, value2 (16 bits each),
// the text length (16 bits), the text; little-endian.
Bytes MakeUserDataBlock(uint16_t value1, uint16_t value2, const std::string &text);

// The UUID that kestrova-pack puts in front of its user-data blocks.
extern const uint8_t kUserDataUuid[16];

// The H.264 SPS rewriter. Each goes through the NAL units of an Annex B
// buffer and rewrites every SPS whose reordering is not bounded as asked,
// keeping every other field; the result is how many it rewrote.
// BoundReordering: an SPS without a VUI bitstream_restriction gets one (a
// VUI of nothing else when it has none) with max_num_reorder_frames
// `depth` and max_dec_frame_buffering the level's whole DPB (what a decoder
// assumes without it, or the SPS's reference frames and `depth` when
// more), and the other restriction fields at "no constraint".
// RemoveReorderBound: an SPS with a bitstream_restriction loses it.
// An SPS that cannot be read is left as it is.
int BoundReordering(Bytes &annexB, uint32_t depth);
int RemoveReorderBound(Bytes &annexB);

// The picture order counts of an H.265 stream, access unit by access unit
// in decoding order (as clause 8.3.1 derives them).
class HevcPictureOrder {
public:
    struct Picture {
        int32_t poc = 0;
        bool newSequence = false;  // an IDR or BLA picture, or a CRA that starts the stream or follows an end of
                                   // sequence: counts start again
    };
    // false when the access unit has no slice whose header can be read.
    bool Next(const uint8_t *au, size_t n, Picture &picture);

private:
    struct Sps {
        uint32_t log2MaxPocLsb = 4;
        bool separateColourPlanes = false;
    };
    struct Pps {
        uint32_t sps = 0;
        bool outputFlagPresent = false;
        uint32_t extraSliceHeaderBits = 0;
    };
    std::map<uint32_t, Sps> sps_;
    std::map<uint32_t, Pps> pps_;
    bool first_ = true, afterEndOfSequence_ = false;
    int32_t prevTid0Poc_ = 0;
};

}  // namespace kestrova::streamfile

#endif
