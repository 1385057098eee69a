// Row loops with an AVX2 copy chosen at run time. The loop is written once, as an always-inline
// function template; VEXA_ROW_KERNEL makes a portable and an AVX2 instance of it, which the compiler
// vectorises for its own target, and a dispatcher. The AVX2 target has no fused multiply-add, so both
// copies perform the same roundings. Thread-checked builds keep the portable copy only.
#pragma once

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__SANITIZE_THREAD__)
#define VEXA_ROW_AVX2 1
#endif

#define VEXA_ROW_BODY inline __attribute__((always_inline))

namespace vexa {

// Whether the dispatchers take the AVX2 copies (false in tests forcing the portable ones).
bool rowKernelsUseAvx2();
void setRowKernelsUseAvx2(bool use);

}  // namespace vexa

#if VEXA_ROW_AVX2
#define VEXA_ROW_KERNEL(name, body)                                                    \
    template <typename... A>                                                           \
    __attribute__((noinline)) void name##Portable(A... a)                              \
    {                                                                                  \
        body(a...);                                                                    \
    }                                                                                  \
    template <typename... A>                                                           \
    __attribute__((target("avx2"), noinline)) void name##Avx2(A... a)                 \
    {                                                                                  \
        body(a...);                                                                    \
    }                                                                                  \
    template <typename... A>                                                           \
    inline void name(A... a)                                                           \
    {                                                                                  \
        if (vexa::rowKernelsUseAvx2()) name##Avx2(a...);                               \
        else name##Portable(a...);                                                     \
    }
#else
#define VEXA_ROW_KERNEL(name, body)                                                    \
    template <typename... A>                                                           \
    inline void name(A... a)                                                           \
    {                                                                                  \
        body(a...);                                                                    \
    }
#endif
