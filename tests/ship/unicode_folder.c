/*
 * Kestrova.dll in a folder whose name lies outside the ANSI code page: the
 * module must still find its companions beside itself (and they their
 * FFmpeg DLLs), so Initial answers 0 and the companions come from that
 * folder.
 *
 *   unicode_folder.exe DLL_FOLDER WORK_FOLDER cyrillic|cjk
 *
 * Copies every DLL of DLL_FOLDER into WORK_FOLDER\<name>\Kestrova\ (<name>
 * "Камера" or "相机"), loads Kestrova.dll from there by its full path
 * (LoadLibraryExW, LOAD_WITH_ALTERED_SEARCH_PATH), then Initial, Create,
 * Release and Cleanup. Exit status 0 when all is as it should be.
 */
#include <wchar.h>

#include "exports.h"

/* to = a followed by b, within MAX_PATH. */
static int Join(wchar_t *to, const wchar_t *a, const wchar_t *b) {
    if (wcslen(a) + wcslen(b) >= MAX_PATH) return 0;
    wcscpy(to, a);
    wcscat(to, b);
    return 1;
}

/* Whether the library loaded under name came from folder (ending in a backslash). */
static int LoadedFrom(const wchar_t *name, const wchar_t *folder) {
    wchar_t path[MAX_PATH * 2];
    HMODULE module = GetModuleHandleW(name);
    if (module == NULL || GetModuleFileNameW(module, path, MAX_PATH * 2) == 0) {
        printf("%ls is not loaded\n", name);
        return 0;
    }
    const size_t length = wcslen(folder);
    if (_wcsnicmp(path, folder, length) != 0 || wcschr(path + length, L'\\') != NULL) {
        printf("%ls was not loaded from the Unicode folder\n", name);
        return 0;
    }
    return 1;
}

int wmain(int argc, wchar_t **argv) {
    if (argc < 4) {
        fprintf(stderr, "usage: unicode_folder.exe DLL_FOLDER WORK_FOLDER cyrillic|cjk\n");
        return 2;
    }
    const wchar_t *name = NULL;
    if (wcscmp(argv[3], L"cyrillic") == 0) name = L"\u041a\u0430\u043c\u0435\u0440\u0430";
    if (wcscmp(argv[3], L"cjk") == 0) name = L"\u76f8\u673a";
    if (name == NULL) return 2;

    wchar_t work[MAX_PATH], folder[MAX_PATH], pattern[MAX_PATH], dlls[MAX_PATH];
    if (!Join(work, argv[2], L"\\") || !Join(folder, work, name) || !Join(dlls, argv[1], L"\\") ||
        !Join(pattern, dlls, L"*.dll"))
        return 2;
    CreateDirectoryW(argv[2], NULL);
    CreateDirectoryW(folder, NULL);
    wcscat(folder, L"\\Kestrova\\");
    if (!CreateDirectoryW(folder, NULL) && GetLastError() != ERROR_ALREADY_EXISTS) {
        printf("cannot make the folder (error %lu)\n", GetLastError());
        return 1;
    }

    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW(pattern, &found);
    if (search == INVALID_HANDLE_VALUE) {
        printf("no DLLs in %ls\n", argv[1]);
        return 1;
    }
    int copied = 0;
    do {
        wchar_t from[MAX_PATH], to[MAX_PATH];
        if (!Join(from, dlls, found.cFileName) || !Join(to, folder, found.cFileName) || !CopyFileW(from, to, FALSE)) {
            printf("cannot copy %ls (error %lu)\n", found.cFileName, GetLastError());
            FindClose(search);
            return 1;
        }
        ++copied;
    } while (FindNextFileW(search, &found));
    FindClose(search);

    wchar_t modulePath[MAX_PATH];
    if (!Join(modulePath, folder, L"Kestrova.dll")) return 2;
    HMODULE module = LoadLibraryExW(modulePath, NULL, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (module == NULL) {
        printf("Kestrova.dll does not load from the Unicode folder (error %lu)\n", GetLastError());
        return 1;
    }
    InitialFn initial = (InitialFn)Bind(module, "Initial");
    CreateFn create = (CreateFn)Bind(module, "Create");
    ReleaseFn release = (ReleaseFn)Bind(module, "Release");
    CleanupFn cleanup = (CleanupFn)Bind(module, "Cleanup");
    if (!initial || !create || !release || !cleanup) return 1;

    int failures = 0;
    const int32_t result = initial();
    if (result != 0) {
        printf("Initial answered %d in the Unicode folder\n", (int)result);
        return 1;
    }
    failures += !LoadedFrom(L"Lumacorde.dll", folder);
    failures += !LoadedFrom(L"Tonivale.dll", folder);
    const int32_t size[2] = {352, 288};
    int32_t handle = -1;
    if (create(&handle, size) != 0) {
        printf("Create failed in the Unicode folder\n");
        ++failures;
    } else {
        release(handle);
    }
    cleanup();
    if (failures == 0) printf("%d DLLs in the %ls folder: Initial, Create as expected\n", copied, argv[3]);
    return failures == 0 ? 0 : 1;
}
