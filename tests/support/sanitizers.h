#pragma once

// Which sanitizers this test program runs under, whichever compiler built it: GCC defines
// __SANITIZE_ADDRESS__ and __SANITIZE_THREAD__, clang answers __has_feature instead (and alone
// tells of the undefined-behaviour sanitizer). Tests whose subject a sanitizer changes (crashes,
// descriptor exhaustion, timing) ask here.

#if defined(__SANITIZE_ADDRESS__)
#define ZORVEL_TEST_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZORVEL_TEST_ADDRESS_SANITIZER 1
#endif
#endif

#if defined(__SANITIZE_THREAD__)
#define ZORVEL_TEST_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define ZORVEL_TEST_THREAD_SANITIZER 1
#endif
#endif

#if defined(__has_feature)
#if __has_feature(undefined_behavior_sanitizer)
#define ZORVEL_TEST_UNDEFINED_SANITIZER 1
#endif
#endif

namespace zorvel::test {

#ifdef ZORVEL_TEST_ADDRESS_SANITIZER
inline constexpr bool kUnderAddressSanitizer = true;
#else
inline constexpr bool kUnderAddressSanitizer = false;
#endif

#ifdef ZORVEL_TEST_THREAD_SANITIZER
inline constexpr bool kUnderThreadSanitizer = true;
#else
inline constexpr bool kUnderThreadSanitizer = false;
#endif

#ifdef ZORVEL_TEST_UNDEFINED_SANITIZER
inline constexpr bool kUnderUndefinedSanitizer = true;
#else
inline constexpr bool kUnderUndefinedSanitizer = false;
#endif

// Any of them: their runtimes have fault handlers, shadow memory and descriptors of their own.
inline constexpr bool kUnderSanitizer = kUnderAddressSanitizer || kUnderThreadSanitizer || kUnderUndefinedSanitizer;

}  // namespace zorvel::test
