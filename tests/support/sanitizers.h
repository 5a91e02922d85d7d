// Whether this build runs under a sanitizer, for tests that pick a smaller
// default size there (g++ defines __SANITIZE_*__, clang answers
// __has_feature).
#pragma once

#if defined(__has_feature)
#define VESK_TEST_HAS_FEATURE(name) __has_feature(name)
#else
#define VESK_TEST_HAS_FEATURE(name) 0
#endif

namespace vesk::testing {

#if defined(__SANITIZE_THREAD__) || VESK_TEST_HAS_FEATURE(thread_sanitizer)
inline constexpr bool kThreadSanitizer = true;
#else
inline constexpr bool kThreadSanitizer = false;
#endif

#if defined(__SANITIZE_ADDRESS__) || VESK_TEST_HAS_FEATURE(address_sanitizer)
inline constexpr bool kAddressSanitizer = true;
#else
inline constexpr bool kAddressSanitizer = false;
#endif

}  // namespace vesk::testing
