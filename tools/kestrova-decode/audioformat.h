// The output format of the stream's audio, asked of the audio library that
// the module loaded: the tool links no companion library itself.
#ifndef KESTROVA_DECODE_AUDIOFORMAT_H
#define KESTROVA_DECODE_AUDIOFORMAT_H

#include <cstdint>

namespace kestrova::decode {

// Sample rate and channels of codec id `coder`, read from its first frame
// where the codec needs that (AAC). False when the loaded audio library has
// no TonivaleOutputFormat export or does not know the id.
bool LoadedAudioFormat(int32_t coder, const uint8_t *frame, int32_t length, int32_t *rate, int32_t *channels);

}  // namespace kestrova::decode

#endif
