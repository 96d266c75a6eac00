// The codecs of libTonivale: G.711, IMA ADPCM and PCM in own code, G.726 and
// AAC on libavcodec.

#include "codecs.h"

#include "tonivale.h"

#include "media/adts.h"
#include "media/av_owners.h"
#include "media/le.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
#include <libavutil/samplefmt.h>
}

#include <array>
#include <cmath>
#include <cstring>
#include <new>

namespace tonivale {
namespace {

// Turns encoded audio frames into 16-bit little-endian PCM bytes. MakeCodec picks a decoder for a
// codec id and its Decode is then called frame by frame; OutputFormat answers on its own, without
// a decoder. The G.711 and ADPCM decoders size the output first and store through PutS16, whose
// index counts samples, not bytes, so the buffer must already be large enough. The libavcodec
// decoders clear the output and append whatever frames each packet yields. Only these keep state
// between calls, so one object must get the frames of one stream in order.
void PutS16(std::vector<uint8_t> &pcm, size_t index, int16_t v) {
    kestrova::media::Put16(&pcm[2 * index], static_cast<uint16_t>(v));
}

// ---- G.711 (ITU-T G.711 expansion) ----

constexpr int16_t AlawToLinear(uint8_t a) {
    // A-law bytes travel with every other bit inverted; this undoes it before the fields are read.
    // 0xAA becomes 0xFF: mantissa 240, segment 7, (240 + 264) << 6 = 32256, and the set top bit
    // makes it positive.
    a ^= 0x55;
    int t = (a & 0x0F) << 4;
    const int seg = (a & 0x70) >> 4;
    // Segment 0 is linear and gets only the half-step offset of 8. Higher segments also add the
    // implied leading bit (0x100) and double the step each time.
    if (seg == 0) t += 8;
    else t = (t + 0x108) << (seg - 1);
    return static_cast<int16_t>((a & 0x80) ? t : -t);
}

constexpr int16_t UlawToLinear(uint8_t u) {
    // Mu-law bytes are stored complemented. 0x80 becomes 0x7F: (120 + 132) << 7 = 32256, less the
    // bias of 132 gives 32124. After the complement a set top bit means negative, the reverse of
    // A-law.
    u = static_cast<uint8_t>(~u);
    int t = (((u & 0x0F) << 3) + 0x84) << ((u & 0x70) >> 4);
    return static_cast<int16_t>((u & 0x80) ? (0x84 - t) : (t - 0x84));
}

// Expand is a template argument so that each table is computed at compile time and decoding a byte
// is one lookup.
template <int16_t (*Expand)(uint8_t)>
constexpr std::array<int16_t, 256> MakeTable() {
    std::array<int16_t, 256> t{};
    for (int i = 0; i < 256; ++i) t[static_cast<size_t>(i)] = Expand(static_cast<uint8_t>(i));
    return t;
}

constexpr std::array<int16_t, 256> kAlaw = MakeTable<AlawToLinear>();
constexpr std::array<int16_t, 256> kUlaw = MakeTable<UlawToLinear>();
static_assert(kAlaw[0xD5] == 8 && kAlaw[0x55] == -8 && kAlaw[0xAA] == 32256);
static_assert(kUlaw[0xFF] == 0 && kUlaw[0x80] == 32124 && kUlaw[0x00] == -32124);

class G711 final : public Codec {
public:
    explicit G711(const std::array<int16_t, 256> &table) : table_(table) {}
    bool Decode(const uint8_t *in, size_t n, std::vector<uint8_t> &pcm) override {
        pcm.resize(2 * n);
        for (size_t i = 0; i < n; ++i) PutS16(pcm, i, table_[in[i]]);
        return true;
    }

private:
    // Held by reference, so the table must outlive the decoder; kAlaw and kUlaw last for the whole
    // program.
    const std::array<int16_t, 256> &table_;
};

// ---- 16-bit PCM ----

class Pcm16 final : public Codec {
public:
    bool Decode(const uint8_t *in, size_t n, std::vector<uint8_t> &pcm) override {
        // An odd length would end in half a sample, so the frame is refused; an even one is
        // already in the output's byte order and is copied as it is.
        if (n % 2 != 0) return false;
        pcm.assign(in, in + n);
        return true;
    }
};

// ---- IMA ADPCM, one mono block as in WAV files ----
// A block: the first sample (16 bits, little-endian), the step index (16
// bits, 0..88), then groups of 4 bytes of 8 codes, low nibble first. A
// block of n bytes gives 1 + 8 * ((n - 4) / 4) samples; bytes after the last
// whole group are not used.

constexpr std::array<int16_t, 89> kImaStep = {
    7,    8,     9,     10,    11,    12,    13,    14,    16,    17,    19,    21,    23,    25,   28,
    31,   34,    37,    41,    45,    50,    55,    60,    66,    73,    80,    88,    97,    107,  118,
    130,  143,   157,   173,   190,   209,   230,   253,   279,   307,   337,   371,   408,   449,  494,
    544,  598,   658,   724,   796,   876,   963,   1060,  1166,  1282,  1411,  1552,  1707,  1878, 2066,
    2272, 2499,  2749,  3024,  3327,  3660,  4026,  4428,  4871,  5358,  5894,  6484,  7132,  7845, 8630,
    9493, 10442, 11487, 12635, 13899, 15289, 16818, 18500, 20350, 22385, 24623, 27086, 29794, 32767};
// Indexed by the whole code. The sign bit has no influence on the step, so the second half repeats
// the first: small codes lower the index by 1, large ones raise it by up to 8.
constexpr std::array<int, 16> kImaIndex = {-1, -1, -1, -1, 2, 4, 6, 8, -1, -1, -1, -1, 2, 4, 6, 8};

// Each block carries its own predictor and step index, so nothing is kept between calls and a lost
// block does not disturb the next.
class ImaAdpcm final : public Codec {
public:
    bool Decode(const uint8_t *in, size_t n, std::vector<uint8_t> &pcm) override {
        if (n < 4) return false;
        int predictor = static_cast<int16_t>(in[0] | (in[1] << 8));
        int index = static_cast<int16_t>(in[2] | (in[3] << 8));
        // The index comes from the input and selects from kImaStep, so anything outside its 89
        // entries must be refused before the loop.
        if (index < 0 || index > 88) return false;
        const size_t groups = (n - 4) / 4;
        // A block of 256 bytes has 63 groups and gives 505 samples, 1010 bytes. The header's
        // predictor is itself the first sample.
        pcm.resize(2 * (1 + 8 * groups));
        size_t k = 0;
        PutS16(pcm, k++, static_cast<int16_t>(predictor));
        for (size_t i = 4; i < 4 + 4 * groups; ++i) {
            for (int nibble : {in[i] & 0x0F, in[i] >> 4}) {
                const int step = kImaStep[static_cast<size_t>(index)];
                // (2d+1)*step/8: the multiplication form of the standard's
                // shift-and-add sum, as FFmpeg decodes it.
                const int diff = ((2 * (nibble & 7) + 1) * step) >> 3;
                // The step is scaled as a magnitude and signed afterwards, so codes 7 and 15 move
                // equally far: with step 7, (15 * 7) >> 3 = 13 up or down.
                predictor += (nibble & 8) ? -diff : diff;
                if (predictor > 32767) predictor = 32767;
                else if (predictor < -32768) predictor = -32768;
                index += kImaIndex[static_cast<size_t>(nibble)];
                // The new index applies from the next code on; clamping it keeps the next table
                // lookup in range.
                index = index < 0 ? 0 : (index > 88 ? 88 : index);
                PutS16(pcm, k++, static_cast<int16_t>(predictor));
            }
        }
        return true;
    }
};

// ---- libavcodec codecs ----

int16_t FloatToS16(float x) {
    // Full scale 1.0 maps to 32768, one more than fits, so the result is clamped to 32767, while
    // -1.0 fits exactly.
    const long v = std::lrintf(x * 32768.0f);
    return static_cast<int16_t>(v > 32767 ? 32767 : (v < -32768 ? -32768 : v));
}

// Appends a decoded frame as interleaved 16-bit samples.
bool AppendFrame(const AVFrame *f, std::vector<uint8_t> &pcm) {
    const int ch = f->ch_layout.nb_channels;
    const int ns = f->nb_samples;
    if (ch <= 0 || ns < 0) return false;
    // Samples already in pcm, from earlier frames of the same input, stay in front; new ones are
    // stored from this sample index on.
    const size_t base = pcm.size() / 2;
    pcm.resize(pcm.size() + 2 * static_cast<size_t>(ch) * static_cast<size_t>(ns));
    const auto fmt = static_cast<AVSampleFormat>(f->format);
    for (int s = 0; s < ns; ++s) {
        for (int c = 0; c < ch; ++c) {
            int16_t v;
            // Packed formats keep all channels in plane 0, interleaved; planar ones have a plane
            // per channel. A sample format not listed here fails the frame.
            switch (fmt) {
            case AV_SAMPLE_FMT_S16: v = reinterpret_cast<const int16_t *>(f->extended_data[0])[s * ch + c]; break;
            case AV_SAMPLE_FMT_S16P: v = reinterpret_cast<const int16_t *>(f->extended_data[c])[s]; break;
            case AV_SAMPLE_FMT_FLT:
                v = FloatToS16(reinterpret_cast<const float *>(f->extended_data[0])[s * ch + c]);
                break;
            case AV_SAMPLE_FMT_FLTP: v = FloatToS16(reinterpret_cast<const float *>(f->extended_data[c])[s]); break;
            default: return false;
            }
            PutS16(pcm, base + static_cast<size_t>(s) * static_cast<size_t>(ch) + static_cast<size_t>(c), v);
        }
    }
    return true;
}

// Shared base of the libavcodec decoders. Open must succeed before DecodePacket is used, which
// MakeLavc sees to.
class LavcCodec : public Codec {
public:
    bool Open(AVCodecID id, int bitsPerCodedSample) {
        const AVCodec *codec = avcodec_find_decoder(id);
        if (!codec) return false;
        ctx_.reset(avcodec_alloc_context3(codec));
        frame_.reset(av_frame_alloc());
        pkt_.reset(av_packet_alloc());
        if (!ctx_ || !frame_ || !pkt_) return false;
        // Frame threading would hold output back until later packets, while DecodePacket hands out
        // what its own packet gives.
        ctx_->thread_count = 1;
        // Raw G.726 data has no header, so rate, mono layout and code size must be set before
        // avcodec_open2. AAC passes 0 and takes its format from the stream.
        if (bitsPerCodedSample > 0) {
            ctx_->sample_rate = 8000;
            av_channel_layout_uninit(&ctx_->ch_layout);
            ctx_->ch_layout = AV_CHANNEL_LAYOUT_MONO;
            ctx_->bits_per_coded_sample = bitsPerCodedSample;
        }
        return avcodec_open2(ctx_.get(), codec, nullptr) >= 0;
    }

protected:
    // Decodes one packet of n bytes and appends every frame it gives.
    bool DecodePacket(const uint8_t *in, size_t n, std::vector<uint8_t> &pcm) {
        av_packet_unref(pkt_.get());
        // av_new_packet takes an int size and allocates the padding that libavcodec requires
        // behind the data, which the caller's buffer need not have.
        if (n > INT32_MAX || av_new_packet(pkt_.get(), static_cast<int>(n)) < 0) return false;
        std::memcpy(pkt_->data, in, n);
        if (avcodec_send_packet(ctx_.get(), pkt_.get()) < 0) return false;
        for (;;) {
            const int r = avcodec_receive_frame(ctx_.get(), frame_.get());
            // EAGAIN means that the decoder wants more input: the normal end of a packet, even if
            // it gave no frame.
            if (r == AVERROR(EAGAIN)) return true;
            if (r < 0) return false;
            const bool ok = AppendFrame(frame_.get(), pcm);
            av_frame_unref(frame_.get());
            if (!ok) return false;
        }
    }

private:
    kestrova::av::CodecContextPtr ctx_;
    kestrova::av::FramePtr frame_;
    kestrova::av::PacketPtr pkt_;
};

class G726 final : public LavcCodec {
public:
    bool Decode(const uint8_t *in, size_t n, std::vector<uint8_t> &pcm) override {
        pcm.clear();
        // An empty frame succeeds with no samples and never reaches libavcodec, for which a packet
        // without bytes is not ordinary input.
        return n == 0 || DecodePacket(in, n, pcm);
    }
};

using kestrova::media::AdtsFrame;

// An ADTS frame that names a sample rate.
bool ParseRatedAdts(const uint8_t *p, size_t n, AdtsFrame &h) {
    return kestrova::media::ParseAdts(p, n, h) && h.sampleRate != 0;
}

// A frame holds one or more ADTS frames back to back; bytes after the last
// (padding to a fixed frame size) are ignored.
class AacAdts final : public LavcCodec {
public:
    bool Decode(const uint8_t *in, size_t n, std::vector<uint8_t> &pcm) override {
        pcm.clear();
        size_t pos = 0;
        int frames = 0;
        AdtsFrame h{};
        // ParseAdts must report a frameBytes above 0 and within n - pos, since it sets both the
        // copy and the advance. With frames of 200 and 180 bytes in 400, pos goes to 200, then
        // 380, and the loop ends if the last 20 do not parse.
        while (ParseRatedAdts(in + pos, n - pos, h)) {
            if (!DecodePacket(in + pos, h.frameBytes, pcm)) return false;
            pos += h.frameBytes;
            ++frames;
        }
        // Input without a readable first header, including an empty one, is a failure, unlike an
        // empty G.726 frame.
        return frames > 0;
    }
};

template <class T>
std::unique_ptr<Codec> MakeLavc(AVCodecID id, int bits) {
    // A failed allocation or Open gives null, and the half-built decoder is released on return.
    std::unique_ptr<T> c(new (std::nothrow) T);
    if (!c || !c->Open(id, bits)) return nullptr;
    return c;
}

}  // namespace

std::unique_ptr<Codec> MakeCodec(int32_t coder) {
    switch (coder) {
    case TONIVALE_PCM16: return std::unique_ptr<Codec>(new (std::nothrow) Pcm16);
    case TONIVALE_G711_ALAW: return std::unique_ptr<Codec>(new (std::nothrow) G711(kAlaw));
    case TONIVALE_G711_ULAW: return std::unique_ptr<Codec>(new (std::nothrow) G711(kUlaw));
    case TONIVALE_IMA_ADPCM: return std::unique_ptr<Codec>(new (std::nothrow) ImaAdpcm);
    case TONIVALE_AAC_ADTS: return MakeLavc<AacAdts>(AV_CODEC_ID_AAC, 0);
    case TONIVALE_G726_16:
    case TONIVALE_G726_24:
    case TONIVALE_G726_32:
    // Relies on the ids being consecutive by rate: 16 to 19 give 2 to 5 bits per code, so id 18
    // has 4 bits, which at 8000 Hz is 32 kbit/s. The LE decoder takes the first code from the low
    // bits, the one below from the high bits.
    case TONIVALE_G726_40: return MakeLavc<G726>(AV_CODEC_ID_ADPCM_G726LE, 2 + (coder - TONIVALE_G726_16));
    case TONIVALE_G726_16_AAL2:
    case TONIVALE_G726_24_AAL2:
    case TONIVALE_G726_32_AAL2:
    case TONIVALE_G726_40_AAL2: return MakeLavc<G726>(AV_CODEC_ID_ADPCM_G726, 2 + (coder - TONIVALE_G726_16_AAL2));
    default: return nullptr;
    }
}

bool OutputFormat(int32_t coder, const uint8_t *frame, size_t n, Format &fmt) {
    switch (coder) {
    case TONIVALE_PCM16:
    case TONIVALE_G711_ALAW:
    case TONIVALE_G711_ULAW:
    case TONIVALE_IMA_ADPCM: fmt = {8000, 1}; return true;
    case TONIVALE_AAC_ADTS: {
        AdtsFrame h{};
        // Only the first ADTS header is looked at. A channel count of 0 there gives no usable
        // format, so the query fails, although Decode does not check for it.
        if (!frame || !ParseRatedAdts(frame, n, h) || h.channels == 0) return false;
        fmt = {h.sampleRate, h.channels};
        return true;
    }
    default:
        // Covers both G.726 packings as one range, so an id added between these two would be
        // accepted here as 8000 Hz mono.
        if (coder >= TONIVALE_G726_16 && coder <= TONIVALE_G726_40_AAL2) {
            fmt = {8000, 1};
            return true;
        }
        return false;
    }
}

}  // namespace tonivale
