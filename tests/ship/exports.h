/*
 * What the Windows ship tests share: the types of Kestrova.dll's exports
 * they call, and Bind, which looks one up by name.
 */
#ifndef KESTROVA_TESTS_SHIP_EXPORTS_H
#define KESTROVA_TESTS_SHIP_EXPORTS_H

#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <windows.h>

#include <kestrova/kestrova.h>

typedef int32_t(KESTROVA_CALL *InitialFn)(void);
typedef int32_t(KESTROVA_CALL *CreateFn)(int32_t *, const int32_t *);
typedef int32_t(KESTROVA_CALL *DecodeFn)(int32_t, const uint8_t *, int32_t, DecodeOutput *);
typedef void(KESTROVA_CALL *ReleaseFn)(int32_t);
typedef void(KESTROVA_CALL *CleanupFn)(void);

/* The export `name` of module as a data pointer (GetProcAddress gives a
 * function pointer of another type), or NULL, said on standard output. */
static void *Bind(HMODULE module, const char *name) {
    FARPROC address = GetProcAddress(module, name);
    void *pointer = NULL;
    memcpy(&pointer, &address, sizeof pointer);
    if (pointer == NULL) printf("Kestrova.dll does not export %s\n", name);
    return pointer;
}

#endif
