#pragma once
// TVX_OWN_ALLOCATOR is defined where a sanitizer brings its own allocator
// (AddressSanitizer, ThreadSanitizer), which a replaced operator new only half
// replaces: tests that watch the allocations have nothing to watch there.

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TVX_OWN_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define TVX_OWN_ALLOCATOR 1
#endif
#endif
