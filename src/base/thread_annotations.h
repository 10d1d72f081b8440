// Clang thread-safety annotations, checked by the clang build
// (-Wthread-safety) and empty for other compilers.
//
//   mutable vlt::Mutex mu_;
//   int count_ GUARDED_BY(mu_);
//   void bumpLocked() REQUIRES(mu_);
//   void Bump() EXCLUDES(mu_);
//
// The analysis only understands capabilities that are annotated types, so
// guarded state uses the wrappers below (std::mutex and std::shared_mutex
// with the same interface plus the annotations) and the scoped lockers
// `MutexLock`, `ReaderLock` and `WriterLock`. Lock order is declared with
// ACQUIRED_BEFORE / ACQUIRED_AFTER on the mutex members and written down
// once in the header of the class that owns the first lock.
#pragma once

#include <mutex>
#include <shared_mutex>

#if defined(__clang__)
#define VLT_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define VLT_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) VLT_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY VLT_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) VLT_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) VLT_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) VLT_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) VLT_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define REQUIRES(...) VLT_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) VLT_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) VLT_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) VLT_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) VLT_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) VLT_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) VLT_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) VLT_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) VLT_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define RETURN_CAPABILITY(x) VLT_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS VLT_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace vlt {

// std::mutex as a capability the analysis can follow.
class CAPABILITY("mutex") Mutex {
 public:
  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mu_.try_lock(); }
  // For std::condition_variable_any and other code that needs the raw mutex.
  std::mutex& native() { return mu_; }

 private:
  std::mutex mu_;
};

// std::shared_mutex as a capability: exclusive for writers, shared for
// readers.
class CAPABILITY("mutex") SharedMutex {
 public:
  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  void lock_shared() ACQUIRE_SHARED() { mu_.lock_shared(); }
  void unlock_shared() RELEASE_SHARED() { mu_.unlock_shared(); }

 private:
  std::shared_mutex mu_;
};

// Holds a Mutex for its scope.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() RELEASE() { mu_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mu_;
};

// Holds a SharedMutex exclusively for its scope.
class SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(SharedMutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~WriterLock() RELEASE() { mu_.unlock(); }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  SharedMutex& mu_;
};

// Holds a SharedMutex shared for its scope.
class SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& mu) ACQUIRE_SHARED(mu) : mu_(mu) { mu_.lock_shared(); }
  ~ReaderLock() RELEASE() { mu_.unlock_shared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  SharedMutex& mu_;
};

}  // namespace vlt
