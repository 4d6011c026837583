// Happens-before annotations for the hand-overs that gRPC makes between its
// own threads. The Debian gRPC library is not instrumented, so ThreadSanitizer
// cannot see the synchronisation that orders, say, a write started on one
// thread and its OnWriteDone on another. A reactor releases itself just before
// it hands work to gRPC (StartRead, StartWrite, Finish, returning from its
// constructor) and acquires itself first thing in each callback.
//
// Outside the ThreadSanitizer build (OSTREL_TSAN_ANNOTATE unset) the macros
// compile to nothing.
#pragma once

#if defined(OSTREL_TSAN_ANNOTATE) && OSTREL_TSAN_ANNOTATE
#include <sanitizer/tsan_interface.h>
#define OSTREL_TSAN_RELEASE(addr) \
  __tsan_release(const_cast<void*>(static_cast<const volatile void*>(addr)))
#define OSTREL_TSAN_ACQUIRE(addr) \
  __tsan_acquire(const_cast<void*>(static_cast<const volatile void*>(addr)))
#else
#define OSTREL_TSAN_RELEASE(addr) static_cast<void>(0)
#define OSTREL_TSAN_ACQUIRE(addr) static_cast<void>(0)
#endif
