#pragma once
// GLib hands work from one thread to another through its own locks and
// atomics, which ThreadSanitizer cannot see as long as GLib itself is not
// built with it (Debian's is not): whatever a thread puts into a GLib queue
// then looks raced when the loop's thread takes it out. Marking the hand-over
// itself tells ThreadSanitizer the order that GLib guarantees. Not needed by
// a build against an instrumented GLib; compiled away outside TSan builds.
#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
#endif

namespace shell::detail {

// Before the pointer goes into a GLib queue.
inline void handing_over(void* what) {
#if defined(__SANITIZE_THREAD__)
  __tsan_release(what);
#else
  (void)what;
#endif
}

// First thing on the thread that takes it out (and in its destroy notify).
inline void taking_over(void* what) {
#if defined(__SANITIZE_THREAD__)
  __tsan_acquire(what);
#else
  (void)what;
#endif
}

}  // namespace shell::detail
