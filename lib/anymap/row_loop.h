// ROW_LOOP marks a loop over every sample of an image to be built twice: for
// AVX2, which handles twice the samples per instruction, and for any x86-64
// processor; the program picks one when it starts (an ifunc). Under
// ThreadSanitizer there is one build: the choice runs before the sanitizer
// is set up, and its instrumented code would crash the program at start.
#pragma once

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define ROW_LOOP_UNDER_TSAN 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define ROW_LOOP_UNDER_TSAN 1
#endif

#if defined(__x86_64__) && defined(__GLIBC__) && !defined(ROW_LOOP_UNDER_TSAN)
#define ROW_LOOP [[gnu::target_clones("avx2", "default")]]
#else
#define ROW_LOOP
#endif
