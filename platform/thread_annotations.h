// Annotations for Clang's thread-safety analysis (-Wthread-safety).
//
// They state which lock guards which field and which lock a function needs
// or takes, so that the compiler checks every access instead of a comment
// asking for it.  On a compiler without the analysis they expand to
// nothing.
//
//   CAPABILITY(name)       the type is a lock (udf_mutex)
//   SCOPED_CAPABILITY      the type holds a lock for its lifetime (guards)
//   GUARDED_BY(m)          the field is read and written only with m held
//   PT_GUARDED_BY(m)       what the pointer points at is guarded by m
//   ACQUIRED_BEFORE(m...)  the lock order: this lock comes before m
//   ACQUIRED_AFTER(m...)   this lock comes after m
//   REQUIRES(m...)         the caller holds m (exclusively)
//   ACQUIRE(m...)          the function takes m and returns with it held
//   RELEASE(m...)          the function releases m
//   EXCLUDES(m...)         the caller must not hold m (the function takes it)
//   RETURN_CAPABILITY(m)   the function returns (a reference to) lock m
//   NO_THREAD_SAFETY_ANALYSIS  the body is not checked: only where the
//                          analysis cannot follow, with a comment saying why
//
// The lock order is checked only with -Wthread-safety-beta.
#pragma once

#if defined(__clang__) && !defined(SWIG)
#define UDF_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define UDF_THREAD_ANNOTATION(x)
#endif

#ifndef CAPABILITY
#define CAPABILITY(x) UDF_THREAD_ANNOTATION(capability(x))
#endif

#ifndef SCOPED_CAPABILITY
#define SCOPED_CAPABILITY UDF_THREAD_ANNOTATION(scoped_lockable)
#endif

#ifndef GUARDED_BY
#define GUARDED_BY(x) UDF_THREAD_ANNOTATION(guarded_by(x))
#endif

#ifndef PT_GUARDED_BY
#define PT_GUARDED_BY(x) UDF_THREAD_ANNOTATION(pt_guarded_by(x))
#endif

#ifndef ACQUIRED_BEFORE
#define ACQUIRED_BEFORE(...) UDF_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#endif

#ifndef ACQUIRED_AFTER
#define ACQUIRED_AFTER(...) UDF_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#endif

#ifndef REQUIRES
#define REQUIRES(...) UDF_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#endif

#ifndef ACQUIRE
#define ACQUIRE(...) UDF_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#endif

#ifndef RELEASE
#define RELEASE(...) UDF_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#endif

#ifndef EXCLUDES
#define EXCLUDES(...) UDF_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#endif

#ifndef RETURN_CAPABILITY
#define RETURN_CAPABILITY(x) UDF_THREAD_ANNOTATION(lock_returned(x))
#endif

#ifndef NO_THREAD_SAFETY_ANALYSIS
#define NO_THREAD_SAFETY_ANALYSIS \
  UDF_THREAD_ANNOTATION(no_thread_safety_analysis)
#endif
