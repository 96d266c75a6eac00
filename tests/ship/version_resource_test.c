/*
 * Reads the version resource of each DLL named on the command line and
 * checks it against kestrova.h: the numeric file and product versions, the
 * strings a file's properties show, and that OriginalFilename is the file's
 * own name. Exit status 0 when every DLL passes.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>

#include <kestrova/kestrova.h>

/* Answers 1 so that a caller can report a mismatch and add it to its failure count in one step. */
static int Fail(const char *path, const char *what, const char *got, const char *wanted) {
    printf("%s: %s is \"%s\", expected \"%s\"\n", path, what, got, wanted);
    return 1;
}

/* The result points into path and lives as long as it does. Both separators count; a path with
   neither is returned whole. */
static const char *FileName(const char *path) {
    const char *name = path;
    for (const char *p = path; *p != '\0'; ++p)
        if (*p == '\\' || *p == '/') name = p + 1;
    return name;
}

/* Answers the number of failed checks, 0 for a good file. A missing or unreadable resource ends
   the work at once with 1, since no later check could run; after that, each check runs even if an
   earlier one failed. */
static int CheckFile(const char *path) {
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeA(path, &ignored);
    if (size == 0) {
        printf("%s: no version resource (error %lu)\n", path, (unsigned long)GetLastError());
        return 1;
    }
    void *data = malloc(size);
    /* Either half may fail, and free accepts the NULL of a failed malloc, so one exit serves both. */
    if (data == NULL || !GetFileVersionInfoA(path, 0, size, data)) {
        printf("%s: the version resource cannot be read\n", path);
        free(data);
        return 1;
    }

    int failures = 0;
    VS_FIXEDFILEINFO *fixed = NULL;
    UINT length = 0;
    /* Each DWORD packs two 16-bit parts, the higher one first. Version 1.2.3 would be 0x00010002
       here and 0x00030000 below, with the fourth part zero. */
    const DWORD wantedMs = ((DWORD)KESTROVA_VERSION_MAJOR << 16) | KESTROVA_VERSION_MINOR;
    const DWORD wantedLs = (DWORD)KESTROVA_VERSION_PATCH << 16;
    /* The query "\\" asks for the fixed record. The pointer it gives lies inside data, as do the
       string values below, so data is freed only at the end. The length is checked before a field
       is read. */
    if (!VerQueryValueA(data, "\\", (void **)&fixed, &length) || length < sizeof *fixed) {
        printf("%s: no fixed version record\n", path);
        ++failures;
    } else if (fixed->dwFileVersionMS != wantedMs || fixed->dwFileVersionLS != wantedLs ||
               fixed->dwProductVersionMS != wantedMs || fixed->dwProductVersionLS != wantedLs ||
               fixed->dwFileType != VFT_DLL) {
        printf("%s: file version %lx.%lx, product version %lx.%lx, type %lu; expected %lx.%lx and a DLL\n", path,
               (unsigned long)fixed->dwFileVersionMS, (unsigned long)fixed->dwFileVersionLS,
               (unsigned long)fixed->dwProductVersionMS, (unsigned long)fixed->dwProductVersionLS,
               (unsigned long)fixed->dwFileType, (unsigned long)wantedMs, (unsigned long)wantedLs);
        ++failures;
    }

    /* The strings, U.S. English in Unicode; NULL: present and not empty. */
    static const struct {
        const char *name;
        /* An empty string stands for the file's own name, which is known only at run time. */
        const char *wanted;
    } strings[] = {
        {"FileVersion", KESTROVA_VERSION_STRING},
        {"ProductVersion", KESTROVA_VERSION_STRING},
        {"CompanyName", "Kestrova"},
        {"ProductName", "Kestrova"},
        {"FileDescription", NULL},
        {"LegalCopyright", NULL},
        {"OriginalFilename", ""},
    };
    for (size_t i = 0; i < sizeof strings / sizeof strings[0]; ++i) {
        char query[96];
        /* 0409 is the language and 04B0 the code page; strings stored under another pair count as
           missing. */
        snprintf(query, sizeof query, "\\StringFileInfo\\040904B0\\%s", strings[i].name);
        char *value = NULL;
        UINT chars = 0;
        if (!VerQueryValueA(data, query, (void **)&value, &chars) || value == NULL) {
            failures += Fail(path, strings[i].name, "(missing)", strings[i].wanted ? strings[i].wanted : "(any)");
            /* There is no value to compare, so the checks below must be skipped. */
            continue;
        }
        const char *wanted = strings[i].wanted;
        if (wanted != NULL && wanted[0] == '\0') wanted = FileName(path);
        /* The comparison ignores case, as Windows file names do: a DLL named on the command line
           in another case still passes. */
        if (wanted == NULL ? value[0] == '\0' : _stricmp(value, wanted) != 0)
            failures += Fail(path, strings[i].name, value, wanted ? wanted : "(not empty)");
    }
    if (failures == 0) printf("%s: version %s, as kestrova.h\n", path, KESTROVA_VERSION_STRING);
    free(data);
    return failures;
}

int main(int argc, char **argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: %s DLL...\n", argv[0]);
        return 2;
    }
    int failures = 0;
    /* A failing DLL does not stop the run, so one run reports on all of them. */
    for (int i = 1; i < argc; ++i) failures += CheckFile(argv[i]);
    return failures == 0 ? 0 : 1;
}
