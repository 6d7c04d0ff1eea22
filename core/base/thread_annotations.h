// Clang thread-safety attributes; empty for other compilers.
#pragma once

#if defined(__clang__)
#define ZARN_TSA(x) __attribute__((x))
#else
// The argument is dropped, so annotated declarations still compile.
#define ZARN_TSA(x)
#endif

#define ZARN_CAPABILITY(x) ZARN_TSA(capability(x))
#define ZARN_SCOPED_CAPABILITY ZARN_TSA(scoped_lockable)
#define ZARN_GUARDED_BY(x) ZARN_TSA(guarded_by(x))
// Guards the data pointed to, whereas GUARDED_BY guards the variable itself.
#define ZARN_PT_GUARDED_BY(x) ZARN_TSA(pt_guarded_by(x))
#define ZARN_ACQUIRED_BEFORE(...) ZARN_TSA(acquired_before(__VA_ARGS__))
#define ZARN_ACQUIRED_AFTER(...) ZARN_TSA(acquired_after(__VA_ARGS__))
// The caller holds the lock before and after the call; ACQUIRE and RELEASE mark functions that
// change what is held.
#define ZARN_REQUIRES(...) ZARN_TSA(requires_capability(__VA_ARGS__))
#define ZARN_REQUIRES_SHARED(...) ZARN_TSA(requires_shared_capability(__VA_ARGS__))
#define ZARN_ACQUIRE(...) ZARN_TSA(acquire_capability(__VA_ARGS__))
#define ZARN_ACQUIRE_SHARED(...) ZARN_TSA(acquire_shared_capability(__VA_ARGS__))
#define ZARN_RELEASE(...) ZARN_TSA(release_capability(__VA_ARGS__))
#define ZARN_RELEASE_SHARED(...) ZARN_TSA(release_shared_capability(__VA_ARGS__))
// Fits a release of either an exclusive or a shared hold.
#define ZARN_RELEASE_GENERIC(...) ZARN_TSA(release_generic_capability(__VA_ARGS__))
// The first argument is the return value that means success.
#define ZARN_TRY_ACQUIRE(...) ZARN_TSA(try_acquire_capability(__VA_ARGS__))
#define ZARN_TRY_ACQUIRE_SHARED(...) ZARN_TSA(try_acquire_shared_capability(__VA_ARGS__))
#define ZARN_EXCLUDES(...) ZARN_TSA(locks_excluded(__VA_ARGS__))
#define ZARN_RETURN_CAPABILITY(x) ZARN_TSA(lock_returned(x))
// Turns off checking inside the function body only.
#define ZARN_NO_THREAD_SAFETY_ANALYSIS ZARN_TSA(no_thread_safety_analysis)
