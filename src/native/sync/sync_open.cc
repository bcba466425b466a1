#include "sync/sync_open.h"

#include "sync/owned_count.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace vesk::sync {

std::string SyncOpenError::text() const {
  if (!wrong_kind) return open.text();
  char buffer[96];
  std::snprintf(buffer, sizeof buffer, "the name holds another kind of object (kind %08x)",
                found_kind);
  return buffer;
}

Guard::Guard(SyncRecord* record, Repair repair) : record_(record) {
  // The uncontended case first: lock_robust starts a spinner, which reads
  // the clock.
  auto locked = trylock_robust(&record->mutex);
  if (!locked && locked.error().code() == EBUSY) locked = lock_robust(&record->mutex);
  if (!locked) return;
  ok_ = true;
  if (locked.value() == Locked::OwnerDied) {
    recovered_ = true;
    if (repair != nullptr && record->kind.load(std::memory_order_relaxed) != 0) repair(record);
  }
}

Guard::~Guard() {
  if (ok_) (void)unlock_robust(&record_->mutex);
}

Result<SyncHandle, SyncOpenError> open_sync(std::string_view name, SyncKind kind, uint64_t param,
                                            uint32_t flags) {
  auto opened = NamedLock::open(name);
  if (!opened) return Err{SyncOpenError{opened.error(), false, 0}};
  SyncHandle handle{std::move(opened).value()};
  SyncRecord* record = handle.record();
  const auto wanted = static_cast<uint32_t>(kind);
  if (kind == SyncKind::Lock) return handle;
  uint32_t found = record->kind.load(std::memory_order_acquire);
  if (found == 0 && kind == SyncKind::RLock) {
    // The mutex is the lock itself: the kind is claimed without it.
    record->kind.compare_exchange_strong(found, wanted, std::memory_order_acq_rel);
    found = record->kind.load(std::memory_order_acquire);
  } else if (found == 0) {
    // Parameters first, the kind last, all under the guard: a creator killed
    // in between leaves kind 0, and the next opener starts over.
    Guard guard(record, nullptr);
    if (!guard.ok()) return Err{SyncOpenError{{}, true, 0}};
    found = record->kind.load(std::memory_order_relaxed);
    if (found == 0) {
      record->param = param;
      record->flags = flags;
      record->a.store(0, std::memory_order_relaxed);
      record->b.store(0, std::memory_order_relaxed);
      record->c.store(0, std::memory_order_relaxed);
      record->d.store(0, std::memory_order_relaxed);
      // A semaphore's value lives in its state word (owned_count.h).
      record->state.store(
          kind == SyncKind::Semaphore ? initial_state(static_cast<uint32_t>(param)) : 0,
          std::memory_order_relaxed);
      std::memset(static_cast<void*>(record->slots), 0, sizeof record->slots);
      record->kind.store(wanted, std::memory_order_release);
      found = wanted;
    }
  }
  if (found != wanted) return Err{SyncOpenError{{}, true, found}};
  return handle;
}

}  // namespace vesk::sync
