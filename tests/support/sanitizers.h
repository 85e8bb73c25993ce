#pragma once

// The sanitizers reserve terabytes of address space, so a run under them
// cannot be given an address-space limit. ThreadSanitizer also writes a file
// of its own before main, which a file-size limit of 0 ends with SIGXFSZ.
#if defined(__SANITIZE_ADDRESS__)
#define TILESTITCH_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TILESTITCH_UNDER_ASAN 1
#endif
#endif
#ifndef TILESTITCH_UNDER_ASAN
#define TILESTITCH_UNDER_ASAN 0
#endif
#if defined(__SANITIZE_THREAD__)
#define TILESTITCH_UNDER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TILESTITCH_UNDER_TSAN 1
#endif
#endif
#ifndef TILESTITCH_UNDER_TSAN
#define TILESTITCH_UNDER_TSAN 0
#endif
#define TILESTITCH_UNDER_SANITIZER (TILESTITCH_UNDER_ASAN || TILESTITCH_UNDER_TSAN)
