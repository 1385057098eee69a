// Marks a kernel for an AVX2 copy chosen at load time. The choice is an ifunc resolver, which the loader
// runs before ThreadSanitizer has started; instrumented, it crashes the program, so thread-checked builds
// keep the portable copy only.
#pragma once

#if defined(__SANITIZE_THREAD__)
#define CGR_AVX2_CLONES
#else
#define CGR_AVX2_CLONES __attribute__((target_clones("avx2", "default")))
#endif
