/*
 * Loads Kestrova.dll from a folder that is neither the program's nor on
 * PATH, as docs/windows.md describes: LoadLibraryExA with the full path and
 * LOAD_WITH_ALTERED_SEARCH_PATH. The module must then find its companions
 * in that folder, and the companions their own imports (FFmpeg's DLLs)
 * there too, and decode.
 *
 *   load_from_folder.exe FOLDER [restricted]
 *
 * With "restricted" the program first narrows its search order with
 * SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_DEFAULT_DIRS), the mitigation
 * docs/windows.md recommends. Exit status 0 when everything loaded from
 * FOLDER and the calls gave what they should; 2 when the setting is not
 * what the test needs (the folder beside the program or on PATH).
 */
#include "exports.h"

/* The folder part of a path, with its last separator. */
static size_t FolderLength(const char *path) {
    size_t length = 0;
    for (size_t i = 0; path[i] != '\0'; ++i)
        if (path[i] == '\\' || path[i] == '/') length = i + 1;
    return length;
}

/* Whether the library loaded under name came from folder (with its separator). */
static int LoadedFrom(const char *name, const char *folder) {
    char path[MAX_PATH];
    HMODULE module = GetModuleHandleA(name);
    if (module == NULL || GetModuleFileNameA(module, path, sizeof path) == 0) {
        printf("%s is not loaded\n", name);
        return 0;
    }
    if (FolderLength(path) != strlen(folder) || _strnicmp(path, folder, strlen(folder)) != 0) {
        printf("%s was loaded from %s, not from %s\n", name, path, folder);
        return 0;
    }
    return 1;
}

int main(int argc, char **argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: %s FOLDER [restricted]\n", argv[0]);
        return 2;
    }
    char folder[MAX_PATH];
    if (GetFullPathNameA(argv[1], sizeof folder - 2, folder, NULL) == 0) return 2;
    if (FolderLength(folder) != strlen(folder)) strcat(folder, "\\");

    char program[MAX_PATH];
    GetModuleFileNameA(NULL, program, sizeof program);
    if (FolderLength(program) == strlen(folder) && _strnicmp(program, folder, strlen(folder)) == 0) {
        printf("the program lies in %s itself\n", folder);
        return 2;
    }
    char searchPath[32768];
    const DWORD pathLength = GetEnvironmentVariableA("PATH", searchPath, sizeof searchPath);
    char folderNoSlash[MAX_PATH];
    strcpy(folderNoSlash, folder);
    folderNoSlash[strlen(folderNoSlash) - 1] = '\0';
    for (char *entry = pathLength ? strtok(searchPath, ";") : NULL; entry != NULL; entry = strtok(NULL, ";")) {
        if (_stricmp(entry, folder) == 0 || _stricmp(entry, folderNoSlash) == 0) {
            printf("%s is on PATH\n", folder);
            return 2;
        }
    }

    if (argc > 2 && strcmp(argv[2], "restricted") == 0) {
        typedef BOOL(WINAPI * SetDefaultDllDirectoriesFn)(DWORD);
        FARPROC address = GetProcAddress(GetModuleHandleA("kernel32.dll"), "SetDefaultDllDirectories");
        SetDefaultDllDirectoriesFn set = NULL;
        memcpy(&set, &address, sizeof set);
        if (set == NULL || !set(0x00001000)) { /* LOAD_LIBRARY_SEARCH_DEFAULT_DIRS */
            printf("SetDefaultDllDirectories failed\n");
            return 1;
        }
    }

    char modulePath[MAX_PATH];
    snprintf(modulePath, sizeof modulePath, "%sKestrova.dll", folder);
    HMODULE module = LoadLibraryExA(modulePath, NULL, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (module == NULL) {
        printf("%s could not be loaded (error %lu)\n", modulePath, (unsigned long)GetLastError());
        return 1;
    }
    InitialFn initial = (InitialFn)Bind(module, "Initial");
    CreateFn create = (CreateFn)Bind(module, "Create");
    DecodeFn decode = (DecodeFn)Bind(module, "Decode");
    ReleaseFn release = (ReleaseFn)Bind(module, "Release");
    CleanupFn cleanup = (CleanupFn)Bind(module, "Cleanup");
    if (!initial || !create || !decode || !release || !cleanup) return 1;

    int failures = 0;
    const int32_t initialised = initial();
    if (initialised != 0) {
        printf("Initial: %d\n", (int)initialised);
        return 1;
    }
    static const char *const loaded[] = {"brantel.dll", "Lumacorde.dll", "Tonivale.dll", "avcodec-59.dll",
                                         "avutil-57.dll"};
    for (size_t i = 0; i < sizeof loaded / sizeof loaded[0]; ++i) failures += !LoadedFrom(loaded[i], folder);

    /* One packet: an access unit delimiter and two G.711 frames. */
    static uint8_t packet[32 + 6 + 320];
    static const uint8_t video[6] = {0, 0, 0, 1, 0x09, 0xF0};
    FrameHeader header;
    memset(&header, 0, sizeof header);
    header.s32FrameLen = (int32_t)sizeof packet;
    header.u32VFrameLen = sizeof video;
    header.u16AFrameNum = 2;
    header.u16AFrameSize = 160;
    header.u8ACoder = 1;
    memcpy(packet, &header, sizeof header);
    memcpy(packet + sizeof header, video, sizeof video);
    memset(packet + sizeof header + sizeof video, 0xD5, 320);

    const int32_t size[2] = {704, 576};
    int32_t handle = -1;
    if (create(&handle, size) != 0) {
        printf("Create failed\n");
        ++failures;
    } else {
        DecodeOutput out;
        decode(handle, packet, (int32_t)sizeof packet, &out);
        if (out.s32AudioLen <= 0) {
            printf("Decode gave no audio\n");
            ++failures;
        }
        release(handle);
    }
    cleanup();
    FreeLibrary(module);
    printf("%s: Kestrova.dll, its companions and FFmpeg's DLLs from %s\n", failures == 0 ? "ok" : "FAILED", folder);
    return failures == 0 ? 0 : 1;
}
