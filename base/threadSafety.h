// What a lock guards, said so that the compiler checks it: Clang's thread-safety attributes
// behind short macros (empty on other compilers), and a mutex and a scoped lock that carry
// them. Build with Clang and -Wthread-safety (scripts/test.sh --all does) and every read or
// write of a GUARDED_BY member without its lock, and every call of a REQUIRES function without
// it, is an error.
//
// Members that one thread alone touches can say so too: GUARDED_BY a ThreadRole, with every
// function that runs on that thread REQUIRES it; a function of another thread that touches
// them is then an error.
//
// libstdc++'s std::mutex carries no attributes, hence the two small types here. A condition
// variable waits through the lock (MutexLock::wait); its predicate is a loop around the wait,
// written where the lock is known to be held, not a lambda the analysis cannot see into.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define VIRUDI_THREAD_ATTRIBUTE(x) __attribute__((x))
#else
#define VIRUDI_THREAD_ATTRIBUTE(x)
#endif

#define CAPABILITY(name) VIRUDI_THREAD_ATTRIBUTE(capability(name))
#define SCOPED_CAPABILITY VIRUDI_THREAD_ATTRIBUTE(scoped_lockable)
#define GUARDED_BY(lock) VIRUDI_THREAD_ATTRIBUTE(guarded_by(lock))
#define PT_GUARDED_BY(lock) VIRUDI_THREAD_ATTRIBUTE(pt_guarded_by(lock))
#define REQUIRES(...) VIRUDI_THREAD_ATTRIBUTE(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) VIRUDI_THREAD_ATTRIBUTE(acquire_capability(__VA_ARGS__))
#define RELEASE(...) VIRUDI_THREAD_ATTRIBUTE(release_capability(__VA_ARGS__))
#define EXCLUDES(...) VIRUDI_THREAD_ATTRIBUTE(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) VIRUDI_THREAD_ATTRIBUTE(assert_capability(x))

namespace virudi {

class CAPABILITY("mutex") Mutex {
  public:
    void lock() ACQUIRE() { mutex_.lock(); }
    void unlock() RELEASE() { mutex_.unlock(); }

  private:
    friend class MutexLock;
    std::mutex mutex_;
};

// A thread's part in a class (the build's, the window's): a capability no lock stands behind,
// held by declaration on the functions that run on that thread, and claimed where such a
// thread starts its part.
class CAPABILITY("role") ThreadRole {
  public:
    void claim() const ASSERT_CAPABILITY(this) {}
};

// Holds `mutex` from construction to destruction.
class SCOPED_CAPABILITY MutexLock {
  public:
    explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : lock_(mutex.mutex_) {}
    ~MutexLock() RELEASE() {}
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

    // Sleeps until `changed` is notified (or wakes spuriously): the mutex is let go meanwhile
    // and held again on return.
    void wait(std::condition_variable& changed) { changed.wait(lock_); }
    // The same, until `deadline` at the latest; false once it has passed.
    template <typename Clock, typename Duration>
    bool waitUntil(std::condition_variable& changed,
                   const std::chrono::time_point<Clock, Duration>& deadline) {
        return changed.wait_until(lock_, deadline) == std::cv_status::no_timeout;
    }

  private:
    std::unique_lock<std::mutex> lock_;
};

}  // namespace virudi
