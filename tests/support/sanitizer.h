// Whether this build runs under AddressSanitizer, whose shadow memory does
// not fit under an address-space limit; and whether under any sanitizer whose
// shadow memory does not (ThreadSanitizer's neither).
#pragma once

#ifndef __has_feature
#define __has_feature(x) 0
#endif
#if defined(__SANITIZE_ADDRESS__) || __has_feature(address_sanitizer)
inline constexpr bool kAddressSanitizer = true;
#else
inline constexpr bool kAddressSanitizer = false;
#endif
#if defined(__SANITIZE_THREAD__) || __has_feature(thread_sanitizer)
inline constexpr bool kShadowMemory = true;
#else
inline constexpr bool kShadowMemory = kAddressSanitizer;
#endif
