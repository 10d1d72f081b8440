// What kind of build the tests run in, for the few tests whose duration or
// memory figures only mean something without a sanitizer's overhead.
#pragma once

#if defined(__SANITIZE_THREAD__)
#define VLT_TSAN_BUILD 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VLT_TSAN_BUILD 1
#endif
#endif
#ifndef VLT_TSAN_BUILD
#define VLT_TSAN_BUILD 0
#endif

#if VLT_TSAN_BUILD || defined(__SANITIZE_ADDRESS__)
#define VLT_SANITIZER_BUILD 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VLT_SANITIZER_BUILD 1
#endif
#endif
#ifndef VLT_SANITIZER_BUILD
#define VLT_SANITIZER_BUILD 0
#endif

namespace vlt::testutil {

// True in the ASan/UBSan and TSan builds. Long soak runs are shortened there:
// the normal build runs them at full length, and the sanitizer build only
// needs enough of the same paths to check them for faults.
inline constexpr bool kSanitizerBuild = VLT_SANITIZER_BUILD != 0;

// True in the TSan build only. Its shadow memory grows with every byte the
// process touches, so resident-set bounds measured without it do not hold
// there; ASan's redzones stay within them.
inline constexpr bool kThreadSanitizerBuild = VLT_TSAN_BUILD != 0;

}  // namespace vlt::testutil
