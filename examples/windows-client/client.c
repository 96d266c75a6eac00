/*
 * A small 32-bit Windows client of Kestrova.dll.
 *
 * Built two ways from this one file:
 *   - linked against the import library libKestrova.dll.a (the default), so
 *     Windows loads Kestrova.dll when the program starts;
 *   - with KESTROVA_CLIENT_LOADS_DLL defined, loading Kestrova.dll itself
 *     with LoadLibraryA and binding the exports with GetProcAddress.
 *
 * Before the module loads its companions (Initial), it takes the current
 * folder and PATH out of the process's search order for libraries, so that
 * only the program's folder and the system's are searched for them by
 * plain name (see docs/windows.md).
 *
 * It opens one instance, decodes one packet (a header, a few H.264 bytes and
 * two audio frames), drains what the decoder still holds and closes
 * everything. Exit status 0 when the module initialised and opened the
 * instance.
 */
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <windows.h>

#include <kestrova/kestrova.h>

/* SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_DEFAULT_DIRS): the program's
 * folder, System32 and folders added with AddDllDirectory. Windows 8 has it,
 * and Windows 7 with its update KB2533623; it is looked up, so that the
 * program still starts on a system without it (which then keeps its
 * standard search order). */
static void RestrictLibrarySearch(void) {
    typedef BOOL(WINAPI * SetDefaultDllDirectoriesFn)(DWORD);
    const DWORD searchDefaultDirs = 0x00001000; /* LOAD_LIBRARY_SEARCH_DEFAULT_DIRS */
    FARPROC address = GetProcAddress(GetModuleHandleA("kernel32.dll"), "SetDefaultDllDirectories");
    SetDefaultDllDirectoriesFn setDefaultDllDirectories;
    if (address == NULL) {
        printf("Search order: standard\n");
        return;
    }
    memcpy(&setDefaultDllDirectories, &address, sizeof address);
    printf("Search order: %s\n", setDefaultDllDirectories(searchDefaultDirs) ? "restricted" : "standard");
}

/* The module's exports, however they were bound. */
typedef struct KestrovaApi {
    int32_t(KESTROVA_CALL *Initial)(void);
    int32_t(KESTROVA_CALL *Create)(int32_t *, const int32_t *);
    int32_t(KESTROVA_CALL *Decode)(int32_t, const uint8_t *, int32_t, DecodeOutput *);
    void(KESTROVA_CALL *Release)(int32_t);
    void(KESTROVA_CALL *Cleanup)(void);
} KestrovaApi;

#if defined(KESTROVA_CLIENT_LOADS_DLL)
static HMODULE g_module;

/* GetProcAddress hands out a generic pointer; each export is a plain C function. */
#  define BIND(api, name)                                \
    do {                                                 \
      FARPROC address = GetProcAddress(g_module, #name); \
      if (address == NULL) return 0;                     \
      memcpy(&(api)->name, &address, sizeof address);    \
    } while (0)

static int BindApi(KestrovaApi *api) {
    g_module = LoadLibraryA("Kestrova.dll");
    if (g_module == NULL) {
        fprintf(stderr, "Kestrova.dll could not be loaded (error %lu)\n", (unsigned long)GetLastError());
        return 0;
    }
    BIND(api, Initial);
    BIND(api, Create);
    BIND(api, Decode);
    BIND(api, Release);
    BIND(api, Cleanup);
    return 1;
}

static void UnbindApi(void) { FreeLibrary(g_module); }
#else
static int BindApi(KestrovaApi *api) {
    api->Initial = Initial;
    api->Create = Create;
    api->Decode = Decode;
    api->Release = Release;
    api->Cleanup = Cleanup;
    return 1;
}

static void UnbindApi(void) {}
#endif

/* One packet: the 32-byte header, then the H.264 bytes, then the audio frames. */
static int32_t MakePacket(uint8_t *packet, int32_t capacity) {
    static const uint8_t video[] = {0, 0, 0, 1, 0x09, 0xF0}; /* an access unit delimiter */
    const uint16_t audioFrames = 2, audioFrameSize = 160;
    FrameHeader header;
    const int32_t length = (int32_t)(sizeof header + sizeof video + audioFrames * audioFrameSize);
    if (length > capacity) return -1;

    memset(&header, 0, sizeof header);
    header.s32FrameLen = length;
    header.u32TimeStamp = 40;
    header.u32VFrameLen = sizeof video;
    header.u16AFrameNum = audioFrames;
    header.u16AFrameSize = audioFrameSize;
    header.u8ACoder = 1;
    memcpy(packet, &header, sizeof header);
    memcpy(packet + sizeof header, video, sizeof video);
    memset(packet + sizeof header + sizeof video, 0xD5, (size_t)audioFrames * audioFrameSize); /* G.711 silence */
    return length;
}

int main(void) {
    KestrovaApi api;
    RestrictLibrarySearch();
    if (!BindApi(&api)) return 1;

    const int32_t initial = api.Initial();
    printf("Initial: %d\n", (int)initial);
    if (initial != 0) {
        fprintf(stderr, "the companion libraries could not be loaded\n");
        UnbindApi();
        return 1;
    }

    const int32_t size[2] = {704, 576};
    int32_t handle = -1;
    const int32_t created = api.Create(&handle, size);
    printf("Create: %d, handle %d\n", (int)created, (int)handle);
    if (created != 0) {
        api.Cleanup();
        UnbindApi();
        return 1;
    }

    uint8_t packet[512];
    const int32_t length = MakePacket(packet, (int32_t)sizeof packet);
    DecodeOutput out;
    const int32_t decoded = api.Decode(handle, packet, length, &out);
    printf("Decode: %d, picture %ux%u, %u bytes, audio %d bytes\n", (int)decoded, (unsigned)out.u32PicWidth,
           (unsigned)out.u32PicHeight, (unsigned)out.u32PicSize, (int)out.s32AudioLen);

    /* At the end of the stream, drain what the decoder still holds. */
    int drained = 0;
    while (api.Decode(handle, NULL, 0, &out) == 0) ++drained;
    printf("Drained: %d pictures\n", drained);

    api.Release(handle);
    api.Cleanup();
    UnbindApi();
    printf("Closed\n");
    return 0;
}
