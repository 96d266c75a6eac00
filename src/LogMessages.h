// The module's log texts and the line numbers of its located records, in
// one place, and the two call forms of the logging library.
#ifndef KESTROVA_LOG_MESSAGES_H
#define KESTROVA_LOG_MESSAGES_H

#include "kestrova/companion/brantel.h"

namespace kestrova {

// A located record: where it is reported from and its message format.
struct LocatedRecord {
    const char *source;
    int line;
    const char *format;
};

namespace logmsg {

inline constexpr char kSourceKestrova[] = ".\\Kestrova";
inline constexpr char kSourceCommonFun[] = ".\\Share\\CommonFun";
inline constexpr char kSourceDecoder[] = ".\\CLS_H264Decoder";

// Located records; those with " lines:(%d),function(%s)" take the line and the routine's name.
// The line numbers are fixed identifiers of the records, which log readers
// and the tests match on; they are not lines of this tree's sources and stay
// as they are when the code moves.
inline constexpr LocatedRecord kInstanceNoMemory{kSourceKestrova, 91,
                                                 "[Kestrova]:failed to apply for memory lines:(%d),function(%s)"};
inline constexpr LocatedRecord kReloadBesideModule{kSourceCommonFun, 85,
                                                   "hMod == NULL, LoadLibrary will reload local %s"};
inline constexpr LocatedRecord kPlanesMissing{kSourceDecoder, 467, "m_outframe.pucOutYUV Invalid Memory"};
inline constexpr LocatedRecord kDrainWithoutOutput{kSourceDecoder, 685, "NULL == _pDecOut"};
inline constexpr LocatedRecord kAudioEncBuffer{kSourceDecoder, 502,
                                               "[DecodeAudio]:Invalid Memory(m_ucEncAudioBuf) lines:(%d),function(%s)"};
inline constexpr LocatedRecord kAudioDecBuffer{kSourceDecoder, 511,
                                               "[DecodeAudio]:Invalid Memory(m_ucDecAudioBuf) lines:(%d),function(%s)"};
inline constexpr LocatedRecord kAudioBlock{kSourceDecoder, 529,
                                           "[DecodeAudio]:Invalid Memory(m_pDecAudioBuf) lines:(%d),function(%s)"};
inline constexpr LocatedRecord kAudioPacketShort{
    kSourceDecoder, 547,
    "[DecodeAudio]:i*m_frmHeader.u16AFrameSize + m_frmHeader.u16AFrameSize > _iMaxLen lines:(%d),function(%s)"};
inline constexpr LocatedRecord kAudioNeedsMore{kSourceDecoder, 557,
                                               "[DecodeAudio]:iRet == ERROR_PARAM_LENGTH lines:(%d),function(%s)"};
inline constexpr LocatedRecord kAudioDecRebuild{
    kSourceDecoder, 565, "[DecodeAudio]:Invalid Memory(m_ucDecAudioBuf rebuild) lines:(%d),function(%s)"};
inline constexpr LocatedRecord kAudioBlockGrow{kSourceDecoder, 576,
                                               "[DecodeAudio]:Invalid Memory(m_pDecAudioBuf) lines:(%d),function(%s)"};
inline constexpr LocatedRecord kAudioStillTooSmall{
    kSourceDecoder, 585, "[DecodeAudio]:Invalid Lenth(ERROR_PARAM_LENGTH) lines:(%d),function(%s)"};

// One-line messages.
inline constexpr char kPreferredVideoLoadFailed[] = "\n\n===========Kestrova Load Lumacorde_mx.dll failed=========\n\n";
inline constexpr char kFallbackVideoLoadFailed[] = "\n\n===========Kestrova Load Lumacorde.dll failed=========\n\n";
inline constexpr char kCreateDecoderFailed[] = "[CLS_H264Decoder::Initial] Create decoder failed!\n";
inline constexpr char kPictureBufferFailed[] = "[CLS_H264Decoder::Initial] Malloc decoder buffer failed!\n";
inline constexpr char kDecoderNoMemory[] = "[CLS_H264Decoder::DecodePacket] Decoder out of memory, pictures lost!\n";
inline constexpr char kDecoderDroppedPictures[] =
    "[CLS_H264Decoder::DecodePacket] Decoder dropped pictures, stream reorders deeper than announced!\n";
inline constexpr char kAudioDecodeFailed[] =
    "m_iAudioDecHandle %d, m_frmHeader.u8ACoder %d, (char*)m_ucEncAudioBuf %d, m_frmHeader.u16AFrameSize %d, "
    "(char*)m_ucDecAudioBuf %d, iLen %d";

}  // namespace logmsg

#if defined(__GNUC__)
#  pragma GCC diagnostic push
#  pragma GCC diagnostic ignored "-Wformat-nonliteral"
#  pragma GCC diagnostic ignored "-Wformat-security"
#endif

// A located record: lock, date, "file: ... line: ... ", then the message.
template <class... Args>
void LogLocated(const LocatedRecord &record, Args... args) {
    sdk_log_buf_lock();
    sdk_log_buf_date();
    sdk_log_buf_msg("file: %s line: %d ", record.source, record.line);
    sdk_err_buf_msg_unlock(record.format, args...);
}

// A located record whose message ends in " lines:(%d),function(%s)".
inline void LogLocatedIn(const LocatedRecord &record, const char *function) {
    LogLocated(record, record.line, function);
}

// A one-line message.
template <class... Args>
void LogLine(const char *format, Args... args) {
    sdk_log_msg(format, args...);
}

#if defined(__GNUC__)
#  pragma GCC diagnostic pop
#endif

}  // namespace kestrova

#endif
