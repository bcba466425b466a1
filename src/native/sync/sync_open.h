// Opening a primitive's record by name, as one kind, and the guard of its
// fields.
//
// open_sync opens (creating if need be) the named record through
// NamedLock::open, then sets its kind and parameter if it has none yet, or
// refuses it (EPROTOTYPE) if it is of another kind. A Lock is a plain named
// lock and is never written here.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "lock/named_lock.h"
#include "os/robust_mutex.h"
#include "sync/sync_record.h"

namespace vesk::sync {

struct SyncOpenError {
  LockOpenError open;  // when wrong_kind is false
  bool wrong_kind = false;
  uint32_t found_kind = 0;
  std::string text() const;
};

struct SyncHandle {
  NamedLock lock;  // owns the mapping
  SyncRecord* record() const { return reinterpret_cast<SyncRecord*>(lock.mutex()); }
};

// `param` and `flags` are used only by the opener that initialises the record.
Result<SyncHandle, SyncOpenError> open_sync(std::string_view name, SyncKind kind, uint64_t param,
                                            uint32_t flags = 0);

// Holds the guard (the record's mutex) of a non-lock kind for its scope.
// A guard whose holder died is taken over, and `repair` runs before anything
// else reads the fields; the scope then reports recovered().
class Guard {
 public:
  using Repair = void (*)(SyncRecord*);
  Guard(SyncRecord* record, Repair repair);
  ~Guard();
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;
  bool ok() const { return ok_; }
  bool recovered() const { return recovered_; }

 private:
  SyncRecord* record_;
  bool ok_ = false;
  bool recovered_ = false;
};

}  // namespace vesk::sync
