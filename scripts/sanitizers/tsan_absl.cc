// Lock annotations for ThreadSanitizer around Debian's abseil, which is
// built without them: preloaded (LD_PRELOAD) into the programs of the tsan
// stage of scripts/test, it takes the place of absl::Mutex, absl::CondVar
// and absl::Notification's out-of-line functions for every caller (our code,
// gRPC, abseil itself), tells ThreadSanitizer about each lock, unlock, wait
// and notification, and calls the library's own function. Without it
// ThreadSanitizer sees none of the ordering these give and reports every
// access they guard as a race.
//
// Calls from the program itself (our code, instrumented) are annotated as
// locks, so ThreadSanitizer also checks their order; calls from the
// uninstrumented libraries (gRPC's own locks) only as the ordering they
// give, since ThreadSanitizer sees but part of those libraries' locking and
// would report lock orders it cannot follow. Reads inside a Condition are
// evaluated by abseil at points this file cannot annotate; tsan.supp names
// them.
#include <dlfcn.h>
#include <link.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "absl/time/time.h"

extern "C" {
// Weak: a program without ThreadSanitizer (a shell, the ZooKeeper JVM) that
// inherits LD_PRELOAD still loads this file; it never calls these.
void __tsan_acquire(void* addr) __attribute__((weak));
void __tsan_release(void* addr) __attribute__((weak));
void __tsan_mutex_destroy(void* addr, unsigned flags) __attribute__((weak));
void __tsan_mutex_pre_lock(void* addr, unsigned flags) __attribute__((weak));
void __tsan_mutex_post_lock(void* addr, unsigned flags, int recursion) __attribute__((weak));
int __tsan_mutex_pre_unlock(void* addr, unsigned flags) __attribute__((weak));
void __tsan_mutex_post_unlock(void* addr, unsigned flags) __attribute__((weak));
}

namespace {

constexpr unsigned kRead = 1u << 3;       // __tsan_mutex_read_lock
constexpr unsigned kTry = 1u << 4;        // __tsan_mutex_try_lock
constexpr unsigned kTryFailed = 1u << 5;  // __tsan_mutex_try_lock_failed

// absl::Notification is {Mutex mutex_; std::atomic<bool> notified_yet_;};
// its inline HasBeenNotified() loads notified_yet_ with acquire order.
constexpr size_t kNotifiedOffset = sizeof(void*);

void* Real(std::atomic<void*>& slot, const char* name) {
  void* f = slot.load(std::memory_order_acquire);
  if (f == nullptr) {
    f = dlsym(RTLD_NEXT, name);
    if (f == nullptr) {
      std::fprintf(stderr, "tsan_absl: %s not found in the abseil library\n", name);
      std::abort();
    }
    slot.store(f, std::memory_order_release);
  }
  return f;
}

#define REAL(type, name)                          \
  static std::atomic<void*> slot_##name{nullptr}; \
  auto real = reinterpret_cast<type>(Real(slot_##name, #name))

bool Enabled() { return __tsan_mutex_pre_lock != nullptr; }

// The executable's code, where every instrumented caller lives.
std::atomic<uintptr_t> exe_begin{0}, exe_end{0};

int FindExe(dl_phdr_info* info, size_t, void*) {
  if (info->dlpi_name != nullptr && info->dlpi_name[0] != '\0') return 0;
  uintptr_t lo = UINTPTR_MAX, hi = 0;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD || !(ph.p_flags & PF_X)) continue;
    uintptr_t b = info->dlpi_addr + ph.p_vaddr;
    if (b < lo) lo = b;
    if (b + ph.p_memsz > hi) hi = b + ph.p_memsz;
  }
  exe_begin.store(lo);
  exe_end.store(hi);
  return 1;
}

// Whether the caller at `ret` gets lock annotations (the program's own code)
// rather than ordering alone (a library).
bool FromProgram(void* ret) {
  if (exe_end.load() == 0) dl_iterate_phdr(FindExe, nullptr);
  uintptr_t a = reinterpret_cast<uintptr_t>(ret);
  return a >= exe_begin.load() && a < exe_end.load();
}

#define CALLER FromProgram(__builtin_return_address(0))

// Mutexes this thread holds in shared mode, so that a wait releases and
// retakes a mutex in the mode it is held.
thread_local std::vector<void*> shared_held;

bool HeldShared(void* mu) {
  for (void* m : shared_held) {
    if (m == mu) return true;
  }
  return false;
}

void DropShared(void* mu) {
  for (size_t i = 0; i < shared_held.size(); ++i) {
    if (shared_held[i] == mu) {
      shared_held[i] = shared_held.back();
      shared_held.pop_back();
      return;
    }
  }
}

void BeforeLock(void* mu, unsigned flags, bool mine) {
  if (Enabled() && mine) __tsan_mutex_pre_lock(mu, flags);
}
void AfterLock(void* mu, unsigned flags, bool mine) {
  if (!Enabled()) return;
  if (!mine) {
    if (!(flags & kTryFailed)) __tsan_acquire(mu);
    return;
  }
  __tsan_mutex_post_lock(mu, flags, 0);
  if ((flags & kRead) && !(flags & kTryFailed)) shared_held.push_back(mu);
}
void BeforeUnlock(void* mu, unsigned flags, bool mine) {
  if (!Enabled()) return;
  if (!mine) {
    __tsan_release(mu);
    return;
  }
  __tsan_mutex_pre_unlock(mu, flags);
}
void AfterUnlock(void* mu, unsigned flags, bool mine) {
  if (!Enabled() || !mine) return;
  __tsan_mutex_post_unlock(mu, flags);
  if (flags & kRead) DropShared(mu);
}

// A wait on `mu` releases it and takes it again in the same mode.
unsigned ReleaseForWait(void* mu, bool mine) {
  unsigned mode = mine && HeldShared(mu) ? kRead : 0;
  BeforeUnlock(mu, mode, mine);
  AfterUnlock(mu, mode, mine);
  return mode;
}
void RetakeAfterWait(void* mu, unsigned mode, bool mine) {
  BeforeLock(mu, mode, mine);
  AfterLock(mu, mode, mine);
}

}  // namespace

using Mu = void*;
using Cond = const void*;

// Defines the exported function `sym` (abseil's mangled name) as the C
// function Shim_<sym>.
#define SHIM(ret, sym, ...)                                                                    \
  extern "C" __attribute__((visibility("default"))) ret Shim_##sym(__VA_ARGS__) __asm__(#sym); \
  extern "C" ret Shim_##sym(__VA_ARGS__)

namespace {

void Lock(Mu mu, bool mine) {
  REAL(void (*)(Mu), _ZN4absl7debian35Mutex4LockEv);
  BeforeLock(mu, 0, mine);
  real(mu);
  AfterLock(mu, 0, mine);
}

void ReaderLock(Mu mu, bool mine) {
  REAL(void (*)(Mu), _ZN4absl7debian35Mutex10ReaderLockEv);
  BeforeLock(mu, kRead, mine);
  real(mu);
  AfterLock(mu, kRead, mine);
}

void Await(Mu mu, Cond c, bool mine) {
  REAL(void (*)(Mu, Cond), _ZN4absl7debian35Mutex5AwaitERKNS0_9ConditionE);
  unsigned mode = ReleaseForWait(mu, mine);
  real(mu, c);
  RetakeAfterWait(mu, mode, mine);
}

bool AwaitWithTimeout(Mu mu, Cond c, absl::Duration d, bool mine) {
  REAL(bool (*)(Mu, Cond, absl::Duration),
       _ZN4absl7debian35Mutex16AwaitWithTimeoutERKNS0_9ConditionENS0_8DurationE);
  unsigned mode = ReleaseForWait(mu, mine);
  bool ok = real(mu, c, d);
  RetakeAfterWait(mu, mode, mine);
  return ok;
}

bool AwaitWithDeadline(Mu mu, Cond c, absl::Time t, bool mine) {
  REAL(bool (*)(Mu, Cond, absl::Time),
       _ZN4absl7debian35Mutex17AwaitWithDeadlineERKNS0_9ConditionENS0_4TimeE);
  unsigned mode = ReleaseForWait(mu, mine);
  bool ok = real(mu, c, t);
  RetakeAfterWait(mu, mode, mine);
  return ok;
}

}  // namespace

SHIM(void, _ZN4absl7debian35Mutex4LockEv, Mu mu) { Lock(mu, CALLER); }

SHIM(void, _ZN4absl7debian35Mutex6UnlockEv, Mu mu) {
  REAL(void (*)(Mu), _ZN4absl7debian35Mutex6UnlockEv);
  const bool mine = CALLER;
  BeforeUnlock(mu, 0, mine);
  real(mu);
  AfterUnlock(mu, 0, mine);
}

SHIM(bool, _ZN4absl7debian35Mutex7TryLockEv, Mu mu) {
  REAL(bool (*)(Mu), _ZN4absl7debian35Mutex7TryLockEv);
  const bool mine = CALLER;
  BeforeLock(mu, kTry, mine);
  bool ok = real(mu);
  AfterLock(mu, kTry | (ok ? 0 : kTryFailed), mine);
  return ok;
}

SHIM(void, _ZN4absl7debian35Mutex10ReaderLockEv, Mu mu) { ReaderLock(mu, CALLER); }

SHIM(void, _ZN4absl7debian35Mutex12ReaderUnlockEv, Mu mu) {
  REAL(void (*)(Mu), _ZN4absl7debian35Mutex12ReaderUnlockEv);
  const bool mine = CALLER;
  BeforeUnlock(mu, kRead, mine);
  real(mu);
  AfterUnlock(mu, kRead, mine);
}

SHIM(bool, _ZN4absl7debian35Mutex13ReaderTryLockEv, Mu mu) {
  REAL(bool (*)(Mu), _ZN4absl7debian35Mutex13ReaderTryLockEv);
  const bool mine = CALLER;
  BeforeLock(mu, kRead | kTry, mine);
  bool ok = real(mu);
  AfterLock(mu, kRead | kTry | (ok ? 0 : kTryFailed), mine);
  return ok;
}

SHIM(void, _ZN4absl7debian35Mutex5AwaitERKNS0_9ConditionE, Mu mu, Cond c) { Await(mu, c, CALLER); }

SHIM(bool, _ZN4absl7debian35Mutex16AwaitWithTimeoutERKNS0_9ConditionENS0_8DurationE, Mu mu, Cond c,
     absl::Duration d) {
  return AwaitWithTimeout(mu, c, d, CALLER);
}

SHIM(bool, _ZN4absl7debian35Mutex17AwaitWithDeadlineERKNS0_9ConditionENS0_4TimeE, Mu mu, Cond c,
     absl::Time t) {
  return AwaitWithDeadline(mu, c, t, CALLER);
}

// The LockWhen family is Lock() (or ReaderLock()) then the matching Await.
SHIM(void, _ZN4absl7debian35Mutex8LockWhenERKNS0_9ConditionE, Mu mu, Cond c) {
  const bool mine = CALLER;
  Lock(mu, mine);
  Await(mu, c, mine);
}

SHIM(bool, _ZN4absl7debian35Mutex19LockWhenWithTimeoutERKNS0_9ConditionENS0_8DurationE, Mu mu,
     Cond c, absl::Duration d) {
  const bool mine = CALLER;
  Lock(mu, mine);
  return AwaitWithTimeout(mu, c, d, mine);
}

SHIM(bool, _ZN4absl7debian35Mutex20LockWhenWithDeadlineERKNS0_9ConditionENS0_4TimeE, Mu mu, Cond c,
     absl::Time t) {
  const bool mine = CALLER;
  Lock(mu, mine);
  return AwaitWithDeadline(mu, c, t, mine);
}

SHIM(void, _ZN4absl7debian35Mutex14ReaderLockWhenERKNS0_9ConditionE, Mu mu, Cond c) {
  const bool mine = CALLER;
  ReaderLock(mu, mine);
  Await(mu, c, mine);
}

SHIM(bool, _ZN4absl7debian35Mutex25ReaderLockWhenWithTimeoutERKNS0_9ConditionENS0_8DurationE, Mu mu,
     Cond c, absl::Duration d) {
  const bool mine = CALLER;
  ReaderLock(mu, mine);
  return AwaitWithTimeout(mu, c, d, mine);
}

SHIM(bool, _ZN4absl7debian35Mutex26ReaderLockWhenWithDeadlineERKNS0_9ConditionENS0_4TimeE, Mu mu,
     Cond c, absl::Time t) {
  const bool mine = CALLER;
  ReaderLock(mu, mine);
  return AwaitWithDeadline(mu, c, t, mine);
}

SHIM(void, _ZN4absl7debian35MutexD1Ev, Mu mu) {
  REAL(void (*)(Mu), _ZN4absl7debian35MutexD1Ev);
  if (Enabled() && CALLER) __tsan_mutex_destroy(mu, 0);
  real(mu);
}

SHIM(void, _ZN4absl7debian35MutexD2Ev, Mu mu) {
  REAL(void (*)(Mu), _ZN4absl7debian35MutexD2Ev);
  if (Enabled() && CALLER) __tsan_mutex_destroy(mu, 0);
  real(mu);
}

SHIM(void, _ZN4absl7debian37CondVar4WaitEPNS0_5MutexE, void* cv, Mu mu) {
  REAL(void (*)(void*, Mu), _ZN4absl7debian37CondVar4WaitEPNS0_5MutexE);
  const bool mine = CALLER;
  unsigned mode = ReleaseForWait(mu, mine);
  real(cv, mu);
  RetakeAfterWait(mu, mode, mine);
}

SHIM(bool, _ZN4absl7debian37CondVar15WaitWithTimeoutEPNS0_5MutexENS0_8DurationE, void* cv, Mu mu,
     absl::Duration d) {
  REAL(bool (*)(void*, Mu, absl::Duration),
       _ZN4absl7debian37CondVar15WaitWithTimeoutEPNS0_5MutexENS0_8DurationE);
  const bool mine = CALLER;
  unsigned mode = ReleaseForWait(mu, mine);
  bool timed_out = real(cv, mu, d);
  RetakeAfterWait(mu, mode, mine);
  return timed_out;
}

SHIM(bool, _ZN4absl7debian37CondVar16WaitWithDeadlineEPNS0_5MutexENS0_4TimeE, void* cv, Mu mu,
     absl::Time t) {
  REAL(bool (*)(void*, Mu, absl::Time),
       _ZN4absl7debian37CondVar16WaitWithDeadlineEPNS0_5MutexENS0_4TimeE);
  const bool mine = CALLER;
  unsigned mode = ReleaseForWait(mu, mine);
  bool timed_out = real(cv, mu, t);
  RetakeAfterWait(mu, mode, mine);
  return timed_out;
}

// Notify publishes everything before it to every waiter, including one that
// only checks HasBeenNotified().
SHIM(void, _ZN4absl7debian312Notification6NotifyEv, void* n) {
  REAL(void (*)(void*), _ZN4absl7debian312Notification6NotifyEv);
  if (Enabled()) {
    __tsan_release(n);
    __tsan_release(static_cast<char*>(n) + kNotifiedOffset);
  }
  real(n);
}

SHIM(void, _ZNK4absl7debian312Notification19WaitForNotificationEv, const void* n) {
  REAL(void (*)(const void*), _ZNK4absl7debian312Notification19WaitForNotificationEv);
  real(n);
  if (Enabled()) __tsan_acquire(const_cast<void*>(n));
}

SHIM(bool, _ZNK4absl7debian312Notification30WaitForNotificationWithTimeoutENS0_8DurationE,
     const void* n, absl::Duration d) {
  REAL(bool (*)(const void*, absl::Duration),
       _ZNK4absl7debian312Notification30WaitForNotificationWithTimeoutENS0_8DurationE);
  bool notified = real(n, d);
  if (notified && Enabled()) __tsan_acquire(const_cast<void*>(n));
  return notified;
}

SHIM(bool, _ZNK4absl7debian312Notification31WaitForNotificationWithDeadlineENS0_4TimeE,
     const void* n, absl::Time t) {
  REAL(bool (*)(const void*, absl::Time),
       _ZNK4absl7debian312Notification31WaitForNotificationWithDeadlineENS0_4TimeE);
  bool notified = real(n, t);
  if (notified && Enabled()) __tsan_acquire(const_cast<void*>(n));
  return notified;
}
