/*
 * Turns packets of input audio into mono frames of a camera codec. Open sets up the decoder,
 * resampler, sample FIFO and encoder; Decode then takes the packets one by one, and Finish drains
 * the stages in turn. Samples run from Receive through Feed into the FIFO, EncodeWhole takes them
 * out in chunks, and Encode hands finished frames to Emit, which queues them in frames_. Samples
 * from before the recording's start are dropped ahead of Feed, the encoder's priming inside it.
 * Once the first decoded frame has set the start, time is kept by counting samples.
 */
#include "audio_encoder.h"

#include "media/adts.h"

#include <algorithm>
#include <cstring>

namespace kestrova::pack {

namespace {

// bitsPerSample decides the path through Encode: above 0, packets are joined and cut at
// frameSamples_ * bitsPerSample / 8 bytes; 0 keeps one packet as one frame. It must match what the
// encoder really produces, as G.726's 4 bits match 32000 bit/s at 8000 Hz.
constexpr CameraCodec kCodecs[] = {
    {"g711a", 2, "pcm_alaw", 8000, true, 8},      {"g711u", 3, "pcm_mulaw", 8000, true, 8},
    {"g726", 18, "g726le", 8000, true, 4},  // 32 kbit/s, RFC 3551 packing
    {"adpcm", 4, "adpcm_ima_wav", 8000, true, 0}, {"aac", 5, "aac", 16000, false, 0},
    {"pcm", 1, "pcm_s16le", 8000, true, 16},
};
constexpr int kDefaultFrameMs = 40;

// IMA ADPCM blocks of libavcodec are a power of two bytes; the one nearest
// to the duration asked for. A mono block of B bytes holds 1 + 2 (B - 4) samples.
int AdpcmBlockBytes(int rate, int frameMs) {
    // At 8000 Hz and 40 ms, 320 samples are wanted: 128 bytes hold 249 (71 off) and 256 hold 505
    // (185 off), so 128 wins. A tie keeps the smaller block.
    const double wanted = double(rate) * frameMs / 1000.0;
    int best = 32;
    for (int b = 32; b <= 8192; b *= 2)
        if (std::abs(1 + 2 * (b - 4) - wanted) < std::abs(1 + 2 * (best - 4) - wanted)) best = b;
    return best;
}

}  // namespace

// The pointer leads into the static table, so it stays valid after Open has stored it. The match
// is exact, case included.
const CameraCodec *FindCameraCodec(const std::string &name) {
    for (const CameraCodec &c : kCodecs)
        if (name == c.name) return &c;
    return nullptr;
}

std::string CameraCodecNames() {
    std::string names;
    for (const CameraCodec &c : kCodecs) names += (names.empty() ? "" : "|") + std::string(c.name);
    return names;
}

// The order matters: the resampler needs the formats that both opened codecs settled on, and the
// FIFO needs frameSamples_. codec is kept by pointer and must outlive this object.
Status CameraAudioEncoder::Open(const AVStream *input, const CameraCodec &codec, int rate, int frameMs,
                                int64_t originMs) {
    codec_ = &codec;
    rate_ = rate ? rate : codec.defaultRate;
    originMs_ = originMs;
    inTimeBase_ = input->time_base;
    const AVCodec *decoder = avcodec_find_decoder(input->codecpar->codec_id);
    if (!decoder)
        return Status::Failed(std::string("no decoder for the input's audio (") +
                              avcodec_get_name(input->codecpar->codec_id) + ")");
    dec_.reset(avcodec_alloc_context3(decoder));
    if (!dec_ || avcodec_parameters_to_context(dec_.get(), input->codecpar) < 0) return Status::Failed("out of memory");
    // Gives the decoder the unit of the packet times, which it needs to move a frame's time past
    // skipped samples; Receive relies on that time.
    dec_->pkt_timebase = input->time_base;
    if (const int e = avcodec_open2(dec_.get(), decoder, nullptr); e < 0)
        return Status::Failed("the input's audio decoder: " + av::ErrorText(e));

    const AVCodec *encoder = avcodec_find_encoder_by_name(codec.encoder);
    if (!encoder) return Status::Failed(std::string("libavcodec has no ") + codec.encoder + " encoder");
    enc_.reset(avcodec_alloc_context3(encoder));
    if (!enc_) return Status::Failed("out of memory");
    enc_->sample_rate = rate_;
    enc_->sample_fmt = encoder->sample_fmts ? encoder->sample_fmts[0] : AV_SAMPLE_FMT_S16;
    av_channel_layout_default(&enc_->ch_layout, 1);
    enc_->time_base = {1, rate_};
    AVDictionary *opts = nullptr;
    if (codec.coder == 18) {
        enc_->bit_rate = 32000;
    } else if (codec.coder == 5) {
        enc_->bit_rate = rate_ <= 16000 ? 32000 : 64000;
        enc_->profile = FF_PROFILE_AAC_LOW;
    } else if (codec.coder == 4) {
        av_dict_set_int(&opts, "block_size", AdpcmBlockBytes(rate_, frameMs ? frameMs : kDefaultFrameMs), 0);
    }
    // Byte-stream codecs get frames of the duration asked for (a multiple of
    // 8 samples: whole bytes at every G.726 rate); AAC and ADPCM frames are
    // the encoder's own.
    const int wantedSamples = std::max(8, int(int64_t{rate_} * (frameMs ? frameMs : kDefaultFrameMs) / 1000) / 8 * 8);
    const int opened = avcodec_open2(enc_.get(), encoder, &opts);
    av_dict_free(&opts);
    if (opened < 0)
        return Status::Failed(std::string("the ") + codec.name + " encoder refuses " + std::to_string(rate_) +
                              " Hz: " + av::ErrorText(opened));
    frameSamples_ = codec.bitsPerSample > 0 || enc_->frame_size <= 0 ? wantedSamples : enc_->frame_size;
    // An AAC decoder hands out the encoder's priming first (initial_padding
    // samples). As many of the recording's first samples are left out, so
    // that decoded sample n is the recording's sample n, on time.
    primingLeft_ = std::max(enc_->initial_padding, 0);
    // Counted as two bytes a sample: 32767 samples still pass, 32768 do not.
    if (frameSamples_ * 2 > 0xFFFF)
        return Status::Usage("--audio-frame-ms: frames of " + std::to_string(frameSamples_) +
                             " samples are too long for a packet's 16-bit frame size");

    AVChannelLayout inLayout;
    if (dec_->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC)
        av_channel_layout_default(&inLayout, dec_->ch_layout.nb_channels);
    else av_channel_layout_copy(&inLayout, &dec_->ch_layout);
    SwrContext *swr = nullptr;
    const int made = swr_alloc_set_opts2(&swr, &enc_->ch_layout, enc_->sample_fmt, rate_, &inLayout, dec_->sample_fmt,
                                         dec_->sample_rate, 0, nullptr);
    av_channel_layout_uninit(&inLayout);
    swr_.reset(swr);
    if (made < 0 || swr_init(swr) < 0) return Status::Failed("libswresample cannot convert the input's audio");
    // Only a starting size: av_audio_fifo_write enlarges the FIFO when more comes in.
    fifo_.reset(av_audio_fifo_alloc(enc_->sample_fmt, 1, frameSamples_ * 4));
    decoded_.reset(av_frame_alloc());
    chunk_.reset(av_frame_alloc());
    packet_.reset(av_packet_alloc());
    if (!fifo_ || !decoded_ || !chunk_ || !packet_) return Status::Failed("out of memory");
    return {};
}

Status CameraAudioEncoder::Decode(const AVPacket *packet) {
    const int sent = avcodec_send_packet(dec_.get(), packet);
    if (sent < 0 && sent != AVERROR_EOF) {
        ++errors_;  // a damaged audio packet: go on with the next
        return {};
    }
    return Receive();
}

Status CameraAudioEncoder::Receive() {
    for (;;) {
        const int got = avcodec_receive_frame(dec_.get(), decoded_.get());
        if (got == AVERROR(EAGAIN) || got == AVERROR_EOF) return {};
        if (got < 0) {
            ++errors_;
            return {};
        }
        // Runs for the first decoded frame; later frames are appended without a look at their
        // times. At 8000 Hz, sound that begins 500 ms after the start gives at = 4000 and as many
        // samples of silence; sound that begins 250 ms before it gives at = -2000 and dropLeft_ =
        // 2000.
        if (!started_) {
            // Where the sound begins against the start, at the camera's
            // rate: silence before it, or what lies before the start left out.
            started_ = true;
            // The frame's own time, which libavcodec moves on past the
            // samples it skipped (priming, skip-samples side data); the
            // best-effort time may be the packet's, from before the skip.
            const int64_t pts = decoded_->pts != AV_NOPTS_VALUE ? decoded_->pts : decoded_->best_effort_timestamp;
            const int64_t at = pts == AV_NOPTS_VALUE ? 0
                                                     : av_rescale_q(pts, inTimeBase_, {1, rate_}) -
                                                           av_rescale_q(originMs_, {1, 1000}, {1, rate_});
            if (at > 0)
                if (Status s = Feed(nullptr, at); !s.Ok()) return s;
            dropLeft_ = std::max<int64_t>(0, -at);
        }
        const int room = swr_get_out_samples(swr_.get(), decoded_->nb_samples);
        std::vector<uint8_t> out(size_t(std::max(room, 1)) * av_get_bytes_per_sample(enc_->sample_fmt));
        uint8_t *planes[1] = {out.data()};
        const int n = swr_convert(swr_.get(), planes, room, const_cast<const uint8_t **>(decoded_->extended_data),
                                  decoded_->nb_samples);
        av_frame_unref(decoded_.get());
        if (n < 0) return Status::Failed("libswresample failed on the input's audio");
        // The drop may span several frames: with 2000 left and n = 1024, this frame is dropped
        // whole and 976 remain for the next.
        const int64_t skip = std::min<int64_t>(dropLeft_, n);
        dropLeft_ -= skip;
        if (Status s = Feed(out.data() + size_t(skip) * size_t(av_get_bytes_per_sample(enc_->sample_fmt)), n - skip);
            !s.Ok())
            return s;
        if (Status s = EncodeWhole(false); !s.Ok()) return s;
    }
}

Status CameraAudioEncoder::Feed(const uint8_t *samples, int64_t n) {
    // Silence counts towards the priming as sound does, so the shift is the same whether or not
    // the recording begins with silence.
    const int64_t skip = std::min<int64_t>(primingLeft_, n);
    primingLeft_ -= skip;
    n -= skip;
    const size_t bytes = size_t(av_get_bytes_per_sample(enc_->sample_fmt));
    std::vector<uint8_t> silence;
    if (samples == nullptr) {
        silence.resize(size_t(std::max<int64_t>(n, 0)) * bytes);
        uint8_t *planes[1] = {silence.data()};
        av_samples_set_silence(planes, 0, int(n), 1, enc_->sample_fmt);
    }
    const uint8_t *from = samples ? samples + size_t(skip) * bytes : silence.data();
    for (int64_t done = 0; done < n;) {
        const int part = int(std::min<int64_t>(n - done, 1 << 20));
        uint8_t *planes[1] = {const_cast<uint8_t *>(from + size_t(done) * bytes)};
        if (av_audio_fifo_write(fifo_.get(), reinterpret_cast<void **>(planes), part) != part)
            return Status::Failed("out of memory");
        done += part;
    }
    return {};
}

Status CameraAudioEncoder::EncodeWhole(bool flush) {
    // What the encoder takes at once: its own frame size, else a camera frame.
    const int chunk = enc_->frame_size > 0 ? enc_->frame_size : frameSamples_;
    while (av_audio_fifo_size(fifo_.get()) >= chunk || (flush && av_audio_fifo_size(fifo_.get()) > 0)) {
        // A byte-stream codec's last chunk may be short (the padding of
        // Finish made the samples whole camera frames); a frame codec's last
        // frame is filled up with silence.
        const int n = codec_->bitsPerSample > 0 ? std::min(chunk, av_audio_fifo_size(fifo_.get())) : chunk;
        chunk_->nb_samples = n;
        chunk_->format = enc_->sample_fmt;
        chunk_->sample_rate = rate_;
        av_channel_layout_copy(&chunk_->ch_layout, &enc_->ch_layout);
        if (av_frame_get_buffer(chunk_.get(), 0) < 0) return Status::Failed("out of memory");
        // Silence goes in first because the read may return fewer than n samples: with 300 left
        // for a chunk of 1024, the last 724 stay silent.
        av_samples_set_silence(chunk_->extended_data, 0, n, 1, enc_->sample_fmt);
        if (av_audio_fifo_read(fifo_.get(), reinterpret_cast<void **>(chunk_->extended_data), n) <= 0)
            return Status::Failed("audio FIFO read failed");
        chunk_->pts = samplesOut_;
        samplesOut_ += n;
        const Status s = Encode(chunk_.get());
        av_frame_unref(chunk_.get());
        if (!s.Ok()) return s;
    }
    return {};
}

Status CameraAudioEncoder::Emit(AudioFrame f, int64_t samples) {
    if (f.bytes.size() > 0xFFFF) return Status::Failed("an encoded audio frame is larger than 65535 bytes");
    // The end of this frame: a start at 40 ms with 320 samples at 8000 Hz moves the clock to 80.
    // max keeps it from going back.
    clockMs_ = std::max(clockMs_, f.startMs + samples * 1000 / rate_);
    frames_.push_back(std::move(f));
    return {};
}

// A null frame tells the encoder to hand out what it holds. Packets need not match the frames sent
// one to one, so the loop takes what is ready until the encoder wants more input or has ended.
Status CameraAudioEncoder::Encode(AVFrame *frame) {
    if (const int e = avcodec_send_frame(enc_.get(), frame); e < 0 && e != AVERROR_EOF)
        return Status::Failed(std::string("the ") + codec_->name + " encoder: " + av::ErrorText(e));
    for (;;) {
        const int got = avcodec_receive_packet(enc_.get(), packet_.get());
        if (got == AVERROR(EAGAIN) || got == AVERROR_EOF) return {};
        if (got < 0) return Status::Failed(std::string("the ") + codec_->name + " encoder: " + av::ErrorText(got));
        if (codec_->bitsPerSample > 0) {
            // Cut the byte stream into camera frames.
            stream_.insert(stream_.end(), packet_->data, packet_->data + packet_->size);
            av_packet_unref(packet_.get());
            // 320 samples of 4 bits make 160 bytes: a 1000-byte packet yields 6 frames and leaves
            // 40 bytes in stream_ for the next packet.
            const size_t frameBytes = size_t(frameSamples_) * size_t(codec_->bitsPerSample) / 8;
            size_t used = 0;
            for (; stream_.size() - used >= frameBytes; used += frameBytes) {
                // The start comes from the total sample count, so rounding does not build up: with
                // 328 samples at 11025 Hz (29.75 ms), frames start at 0, 29 and 59.
                AudioFrame f{{stream_.begin() + ptrdiff_t(used), stream_.begin() + ptrdiff_t(used + frameBytes)},
                             startMs_ + streamSamples_ * 1000 / rate_};
                streamSamples_ += frameSamples_;
                if (Status s = Emit(std::move(f), frameSamples_); !s.Ok()) return s;
            }
            stream_.erase(stream_.begin(), stream_.begin() + ptrdiff_t(used));
            continue;
        }
        AudioFrame f;
        if (codec_->coder == 5) {
            // The encoder's packets carry no header of their own, so each gets an ADTS header that
            // states its size and rate.
            f.bytes = media::AdtsHeader(2, rate_, 1, size_t(packet_->size));
            if (f.bytes.empty())
                return Status::Usage("--audio-rate " + std::to_string(rate_) + " has no AAC sampling index");
        }
        f.bytes.insert(f.bytes.end(), packet_->data, packet_->data + packet_->size);
        const int64_t pts = packet_->pts == AV_NOPTS_VALUE ? 0 : std::max<int64_t>(0, packet_->pts);
        f.startMs = startMs_ + pts * 1000 / rate_;
        const int64_t samples = packet_->duration > 0 ? packet_->duration : frameSamples_;
        av_packet_unref(packet_.get());
        if (Status s = Emit(std::move(f), samples); !s.Ok()) return s;
    }
}

// Each stage is emptied into the next, so the order is fixed: decoder, resampler, padding, FIFO,
// encoder. To be called once, after the last Decode.
Status CameraAudioEncoder::Finish() {
    avcodec_send_packet(dec_.get(), nullptr);
    if (Status s = Receive(); !s.Ok()) return s;
    // What libswresample still holds.
    std::vector<uint8_t> out(size_t(frameSamples_) * 4 * av_get_bytes_per_sample(enc_->sample_fmt));
    uint8_t *planes[1] = {out.data()};
    // A null input makes swr_convert return the samples it held back, over as many rounds as it
    // takes.
    for (int n; (n = swr_convert(swr_.get(), planes, frameSamples_ * 4, nullptr, 0)) > 0;) {
        const int64_t skip = std::min<int64_t>(dropLeft_, n);
        dropLeft_ -= skip;
        if (Status s = Feed(out.data() + size_t(skip) * size_t(av_get_bytes_per_sample(enc_->sample_fmt)), n - skip);
            !s.Ok())
            return s;
    }
    if (codec_->bitsPerSample > 0) {
        // Silence up to the end of the last camera frame.
        const int64_t total = samplesOut_ + av_audio_fifo_size(fifo_.get());
        // 1000 samples at 320 a frame leave 40 over, so pad is 280; the outer modulo turns 320
        // into 0 when the total is already whole.
        const int pad = int((frameSamples_ - total % frameSamples_) % frameSamples_);
        if (pad > 0 && total > 0) {
            std::vector<uint8_t> silence(size_t(pad) * av_get_bytes_per_sample(enc_->sample_fmt));
            uint8_t *sp[1] = {silence.data()};
            av_samples_set_silence(sp, 0, pad, 1, enc_->sample_fmt);
            if (av_audio_fifo_write(fifo_.get(), reinterpret_cast<void **>(sp), pad) != pad)
                return Status::Failed("out of memory");
        }
    }
    if (Status s = EncodeWhole(true); !s.Ok()) return s;
    if (Status s = Encode(nullptr); !s.Ok()) return s;
    // Nothing more is to come, so a caller that waits on ClockMs is not held back.
    clockMs_ = INT64_MAX;
    return {};
}

}  // namespace kestrova::pack
