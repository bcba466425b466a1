#include "sync/inline_lock.h"

#include "os/robust_mutex.h"

namespace vesk::sync::detail {

namespace {

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VESKLINE_TSAN 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define VESKLINE_TSAN 1
#endif

#if defined(VESKLINE_TSAN) || !defined(__GLIBC__)
// The thread sanitizer must see every lock taken; another C library keeps
// its own list.
bool shape_matches() {
  return false;
}
#else

// Two mutexes of our own, released however the probe ends.
struct Probe {
  pthread_mutex_t a{};
  pthread_mutex_t b{};
  bool ready = init_robust_mutex(&a).ok() && init_robust_mutex(&b).ok();
  ~Probe() {
    pthread_mutex_destroy(&a);
    pthread_mutex_destroy(&b);
  }
};

uintptr_t head_entry(robust_list_head* head) {
  return reinterpret_cast<uintptr_t>(head);
}
uintptr_t first(robust_list_head* head) {
  return reinterpret_cast<uintptr_t>(head->list.next);
}
bool linked(pthread_mutex_t* mutex, uintptr_t prev, uintptr_t next) {
  return reinterpret_cast<uintptr_t>(mutex->__data.__list.__prev) == prev &&
         reinterpret_cast<uintptr_t>(mutex->__data.__list.__next) == next &&
         prev_of(next) == entry_of(mutex);
}

// glibc's own takes and releases first, read back against the shape the
// inline code writes; only if they match does it try the inline code, mixed
// with glibc's both ways. A mismatch on the glibc-only steps is undone by
// glibc's own unlocks, so the thread's list stays as glibc keeps it.
bool shape_matches() {
  const uint32_t me = self_tid();
  robust_list_head* head = thread_head;
  if (head == nullptr) return false;
  constexpr long kOffset = static_cast<long>(offsetof(__pthread_mutex_s, __lock)) -
                           static_cast<long>(offsetof(__pthread_mutex_s, __list.__next));
  if (head->futex_offset != kOffset || head->list_op_pending != nullptr) return false;
  Probe probe;
  if (!probe.ready) return false;
  pthread_mutex_t* a = &probe.a;
  pthread_mutex_t* b = &probe.b;
  const uintptr_t top = first(head);
  const uintptr_t last = prev_of(head_entry(head));

  if (pthread_mutex_trylock(a) != 0) return false;
  bool ok = first(head) == entry_of(a) && linked(a, head_entry(head), top);
  if (pthread_mutex_trylock(b) != 0) {
    pthread_mutex_unlock(a);
    return false;
  }
  ok = ok && first(head) == entry_of(b) && linked(b, head_entry(head), entry_of(a)) &&
       linked(a, entry_of(b), top) && a->__data.__owner == static_cast<int>(me);
  pthread_mutex_unlock(a);  // the deeper one first
  ok = ok && linked(b, head_entry(head), top) && a->__data.__list.__next == nullptr;
  pthread_mutex_unlock(b);
  ok = ok && first(head) == top && prev_of(head_entry(head)) == last;
  if (!ok) return false;

  // Mixed: inline take under glibc's, glibc releasing the inline one.
  if (pthread_mutex_trylock(a) != 0) return false;
  if (try_lock(b, me, head) != Inline::Done) {
    pthread_mutex_unlock(a);
    return false;
  }
  ok = linked(b, head_entry(head), entry_of(a)) && linked(a, entry_of(b), top);
  ok = pthread_mutex_unlock(b) == 0 && ok && linked(a, head_entry(head), top);
  if (unlock(a, me, head) != Inline::Done) {
    pthread_mutex_unlock(a);
    return false;
  }
  ok = ok && first(head) == top && prev_of(head_entry(head)) == last && a->__data.__lock == 0 &&
       b->__data.__lock == 0 && a->__data.__owner == 0 && a->__data.__nusers == 0 &&
       b->__data.__nusers == 0;
  return ok && head->list_op_pending == nullptr;
}
#endif

}  // namespace

bool inline_locks = shape_matches();

}  // namespace vesk::sync::detail
