/*
 * A client of Kestrova.dll built with another default calling convention
 * than the C one: MSVC's /Gz or GCC's -mrtd (stdcall), or /Gd for
 * comparison. The header states the exports' convention, so the calls must
 * work all the same: a caller that took them for stdcall functions would
 * leave their arguments on the stack, 16 bytes per Decode, and run out of
 * stack long before the last of the calls below.
 *
 * Built without a C runtime (ABI_CLIENT_NO_CRT, entry AbiClientMain: kernel32
 * for its output and its exit) by clang-cl and lld-link against Kestrova.lib,
 * and with MinGW's runtime (its stdio for the output) against
 * libKestrova.dll.a. ABI_CLIENT_DECODES sets the number of Decode
 * calls. Exit status 0 when every call gave what it should.
 */
#include <stddef.h>
#include <stdint.h>

#include <kestrova/kestrova.h>

#if !defined(ABI_CLIENT_DECODES)
#  define ABI_CLIENT_DECODES 300000
#endif

#if defined(ABI_CLIENT_NO_CRT)
/* The three kernel32 functions, declared here: no Windows headers needed. */
#  define ABI_WINAPI __stdcall
typedef void *AbiHandle;
__declspec(dllimport) AbiHandle ABI_WINAPI GetStdHandle(unsigned long handle);
__declspec(dllimport) int ABI_WINAPI
    WriteFile(AbiHandle file, const void *data, unsigned long size, unsigned long *written, void *overlapped);
__declspec(dllimport) void ABI_WINAPI ExitProcess(unsigned int status);

static void Write(const char *text) {
    unsigned long length = 0, written = 0;
    while (text[length] != '\0') ++length;
    WriteFile(GetStdHandle((unsigned long)-11), text, length, &written, NULL); /* STD_OUTPUT_HANDLE */
}
#else
/* MinGW's runtime declares its functions __cdecl: -mrtd leaves them alone. */
#  include <stdio.h>

static void Write(const char *text) { fputs(text, stdout); }
#endif

static void WriteNumber(long value) {
    char digits[16];
    int at = (int)sizeof digits - 1;
    const int negative = value < 0;
    unsigned long magnitude = negative ? 0ul - (unsigned long)value : (unsigned long)value;
    digits[at] = '\0';
    do {
        digits[--at] = (char)('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    if (negative) digits[--at] = '-';
    Write(digits + at);
}

static int Expect(const char *what, long got, long wanted) {
    if (got == wanted) return 0;
    Write(what);
    Write(": ");
    WriteNumber(got);
    Write(", expected ");
    WriteNumber(wanted);
    Write("\n");
    return 1;
}

/* One packet: the header, an access unit delimiter, two G.711 frames. */
static uint8_t g_packet[32 + 6 + 2 * 160];

static int32_t MakePacket(void) {
    static const uint8_t video[6] = {0, 0, 0, 1, 0x09, 0xF0};
    FrameHeader *header = (FrameHeader *)(void *)g_packet;
    size_t i;
    for (i = 0; i < sizeof g_packet; ++i) g_packet[i] = 0;
    header->s32FrameLen = (int32_t)sizeof g_packet;
    header->u32TimeStamp = 40;
    header->u32VFrameLen = sizeof video;
    header->u16AFrameNum = 2;
    header->u16AFrameSize = 160;
    header->u8ACoder = 1;
    for (i = 0; i < sizeof video; ++i) g_packet[32 + i] = video[i];
    for (i = 32 + sizeof video; i < sizeof g_packet; ++i) g_packet[i] = 0xD5;
    return (int32_t)sizeof g_packet;
}

static int Run(void) {
    int failures = 0;
    long decodes = 0;
    const int32_t size[2] = {704, 576};
    int32_t handle = -1;
    const int32_t length = MakePacket();
    DecodeOutput out;

    failures += Expect("Initial", Initial(), 0);
    if (failures != 0) return failures;
    failures += Expect("Create", Create(&handle, size), 0);
    failures += Expect("handle", handle, 0);
    failures += Expect("ClearBuf", ClearBuf(handle), 0);
    failures += Expect("AudioEncReset", AudioEncReset(1), -1);
    failures += Expect("AudioEncEncode", AudioEncEncode(1, 2, 3), -1);
    for (decodes = 0; decodes < ABI_CLIENT_DECODES && failures == 0; ++decodes) {
        Decode(handle, g_packet, length, &out);
        failures += Expect("audio bytes", out.s32AudioLen > 0, 1);
    }
    while (Decode(handle, NULL, 0, &out) == 0) {}
    Release(handle);
    failures += Expect("ClearBuf after Release", ClearBuf(handle), -1);
    Cleanup();
    failures += Expect("Create after Cleanup", Create(&handle, size), KESTROVA_NOT_INITIALISED);
    Write("abi client: ");
    WriteNumber(decodes);
    Write(failures == 0 ? " decodes, all calls as expected\n" : " decodes, failed\n");
    return failures;
}

#if defined(ABI_CLIENT_NO_CRT)
void __cdecl AbiClientMain(void) { ExitProcess(Run() == 0 ? 0 : 1); }
#else
int __cdecl main(void) { return Run() == 0 ? 0 : 1; }
#endif
