/*
 * Digest host: loads the library at run time (dlopen, or LoadLibrary on
 * Windows), runs the fixed cases of digest_cases.h and prints the digest of
 * every output bit. With --expect it fails unless the digest is the given
 * one, the committed reference.
 *
 * --fp-env runs every case again with the caller's floating-point
 * environment changed around each call: each rounding mode, flush-to-zero
 * and denormals-are-zero, exceptions unmasked (a raised one would be
 * SIGFPE), and status flags already set. Every run must give the same
 * digest, and the environment must come back exactly as the host left it.
 *
 * usage: digest_host [--expect HEX] [--fp-env] PATH-TO-LIBRARY
 */
#include <fenv.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#if defined(__x86_64__) || defined(_M_X64)
#include <xmmintrin.h>
#define HOST_MXCSR 1
#endif

#include "digest_cases.h"

static sdpminf_unsteady_subsonic_fn load_routine(const char *path)
{
    sdpminf_unsteady_subsonic_fn fn = NULL;
#ifdef _WIN32
    HMODULE lib = LoadLibraryA(path);
    if (lib) {
        FARPROC p = GetProcAddress(lib, "sdpminf_unsteady_subsonic");
        memcpy(&fn, &p, sizeof fn);
    }
#else
    void *lib = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (lib) {
        void *p = dlsym(lib, "sdpminf_unsteady_subsonic");
        memcpy(&fn, &p, sizeof fn);
    }
#endif
    return fn;
}

/* One caller environment: how to set it around a call, and whether the
 * call gave it back. */
struct environment {
    const char *name;
    int rounding;        /* FE_TONEAREST, ... */
    unsigned mxcsr_bits; /* x86-64: bits set in MXCSR on top of the rounding */
    unsigned mxcsr_clear;
    int restored; /* cleared when a call changed the environment */
};

#ifdef HOST_MXCSR
#define FTZ_DAZ 0x8040u    /* flush-to-zero, denormals-are-zero */
#define ALL_FLAGS 0x003fu  /* every status flag raised */
#define TRAP_MASKS 0x0680u /* invalid, divide-by-zero, overflow masks */
#endif

static void around(int entering, void *context)
{
    struct environment *e = (struct environment *)context;
#ifdef HOST_MXCSR
    static unsigned before;
    if (entering) {
        fesetround(e->rounding);
        _mm_setcsr((_mm_getcsr() | e->mxcsr_bits) & ~e->mxcsr_clear);
        before = _mm_getcsr();
    } else {
        const unsigned after = _mm_getcsr();
        _mm_setcsr(0x1f80u); /* the host's own work in the default */
        if (after != before) {
            if (e->restored)
                fprintf(stderr, "digest_host: %s: MXCSR was %04x before the call, %04x after\n",
                        e->name, before, after);
            e->restored = 0;
        }
    }
#else
    static int before_round, before_flags;
    if (entering) {
        feclearexcept(FE_ALL_EXCEPT);
        fesetround(e->rounding);
        before_round = fegetround();
        before_flags = fetestexcept(FE_ALL_EXCEPT);
    } else {
        const int after_round = fegetround(), after_flags = fetestexcept(FE_ALL_EXCEPT);
        fesetround(FE_TONEAREST);
        feclearexcept(FE_ALL_EXCEPT);
        if (after_round != before_round || after_flags != before_flags) {
            if (e->restored)
                fprintf(stderr,
                        "digest_host: %s: rounding %d, flags %x before the call; "
                        "%d, %x after\n",
                        e->name, before_round, before_flags, after_round, after_flags);
            e->restored = 0;
        }
    }
#endif
}

static int run_environments(sdpminf_unsteady_subsonic_fn routine, uint64_t want)
{
    struct environment envs[] = {
        {"to nearest", FE_TONEAREST, 0, 0, 1},
        {"downward", FE_DOWNWARD, 0, 0, 1},
        {"upward", FE_UPWARD, 0, 0, 1},
        {"toward zero", FE_TOWARDZERO, 0, 0, 1},
#ifdef HOST_MXCSR
        {"to nearest, FTZ+DAZ", FE_TONEAREST, FTZ_DAZ, 0, 1},
        {"downward, FTZ+DAZ", FE_DOWNWARD, FTZ_DAZ, 0, 1},
        {"upward, FTZ+DAZ", FE_UPWARD, FTZ_DAZ, 0, 1},
        {"toward zero, FTZ+DAZ", FE_TOWARDZERO, FTZ_DAZ, 0, 1},
        {"invalid, divide-by-zero, overflow unmasked", FE_TONEAREST, 0, TRAP_MASKS, 1},
        {"every flag already raised", FE_TONEAREST, ALL_FLAGS, 0, 1},
        {"all at once", FE_UPWARD, FTZ_DAZ | ALL_FLAGS, TRAP_MASKS, 1},
#endif
    };
    int failed = 0;
    size_t i;
    for (i = 0; i < sizeof envs / sizeof envs[0]; ++i) {
        const uint64_t got = digest_all(routine, around, &envs[i]);
        char buf[17];
        const int ok = got == want && envs[i].restored;
        digest_format(got, buf);
        printf("%-44s digest: %s, environment %s%s\n", envs[i].name, buf,
               envs[i].restored ? "restored" : "CHANGED", got == want ? "" : " (DIFFERS)");
        fflush(stdout); /* shown even if a later environment kills the host */
        failed += !ok;
    }
    return failed;
}

int main(int argc, char **argv)
{
    const char *expect = NULL, *path = NULL;
    int fp_env = 0, i, failed = 0;
    sdpminf_unsteady_subsonic_fn routine;
    uint64_t h;
    char buf[17];
    for (i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--expect") == 0 && i + 1 < argc)
            expect = argv[++i];
        else if (strcmp(argv[i], "--fp-env") == 0)
            fp_env = 1;
        else if (!path && argv[i][0] != '-')
            path = argv[i];
        else
            path = NULL, i = argc;
    }
    if (!path) {
        fprintf(stderr, "usage: digest_host [--expect HEX] [--fp-env] PATH-TO-LIBRARY\n");
        return 2;
    }
    routine = load_routine(path);
    if (!routine) {
        fprintf(stderr, "digest_host: cannot load sdpminf_unsteady_subsonic from %s\n", path);
        return 1;
    }
    h = digest_all(routine, NULL, NULL);
    digest_format(h, buf);
    printf("digest: %s\n", buf);
    if (expect)
        failed = digest_differs(path, buf, expect);
    if (fp_env)
        failed += run_environments(routine, h);
    return failed ? 1 : 0;
}
