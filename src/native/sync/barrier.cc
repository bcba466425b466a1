#include "sync/barrier.h"

#include <algorithm>
#include <cerrno>

#include "sync/sync_open.h"

namespace vesk::sync {

namespace {

enum State : uint32_t { kFilling = 0, kTripping = 1, kBroken = 2 };
enum Ended : uint32_t { kTripped = 1, kBrokeDown = 2 };

uint32_t load(const std::atomic<uint32_t>& field) {
  return field.load(std::memory_order_acquire);
}
void store(std::atomic<uint32_t>& field, uint32_t value) {
  field.store(value, std::memory_order_release);
}

Slot& history(SyncRecord* record, uint32_t generation) {
  return record->slots[kTrackedParties + generation % 16];
}

// The caller holds the guard: ends the current generation.
void end_generation(SyncRecord* record, Ended how) {
  const uint32_t generation = load(record->c);
  history(record, generation) = Slot{generation, how, 0};
  for (uint32_t i = 0; i < kTrackedParties; ++i) record->slots[i] = Slot{};
  store(record->a, 0);
  store(record->b, how == kTripped ? kFilling : kBroken);
  store(record->c, generation + 1);
  wake_all(record->wake);
}

// How `generation`, now over, ended (a waiter 16 generations late takes it
// as tripped: only a reset could have let the others go on).
Arrival::Outcome outcome_of(SyncRecord* record, uint32_t generation) {
  const Slot& ended = history(record, generation);
  return ended.pid == generation && ended.word == kBrokeDown ? Arrival::Broken : Arrival::Passed;
}

// The caller holds the guard: whether an arrived party (or the one running
// the action) of the current generation has died.
bool party_died(SyncRecord* record) {
  const uint32_t arrived = std::min(load(record->a), kTrackedParties);
  for (uint32_t i = 0; i < arrived; ++i) {
    const Slot& slot = record->slots[i];
    if (slot.pid != 0 && !slot_alive(slot)) return true;
  }
  return false;
}

// The caller holds the guard: this party leaves the generation it arrived in.
void leave(SyncRecord* record, uint32_t index) {
  const uint32_t arrived = load(record->a);
  if (arrived == 0) return;
  const uint32_t last = arrived - 1;
  if (index < kTrackedParties && last < kTrackedParties) {
    record->slots[index] = record->slots[last];
    record->slots[last] = Slot{};
  }
  store(record->a, last);
}

}  // namespace

void repair_barrier(SyncRecord* record) {
  // The guard's holder died in the middle of an arrival or a trip: the
  // barrier is broken for whoever waits.
  if (load(record->b) != kBroken && (load(record->a) > 0 || load(record->b) == kTripping))
    end_generation(record, kBrokeDown);
}

Result<Arrival, LockError> barrier_wait(SyncRecord* record, bool has_action, Deadline deadline,
                                        StopQuery& stop) {
  Arrival arrival{Arrival::Passed};
  // Arrive: after a generation that is still running its action.
  for (;;) {
    const uint32_t seen = wake_seen(record->wake);
    {
      Guard guard(record, repair_barrier);
      if (!guard.ok()) return Err{LockError::pthread(EINVAL)};
      const uint32_t state = load(record->b);
      if (state == kBroken) return Arrival{Arrival::Broken};
      if (state == kFilling) {
        const uint32_t parties = static_cast<uint32_t>(record->param);
        arrival.generation = load(record->c);
        arrival.index = load(record->a);
        store(record->a, arrival.index + 1);
        if (arrival.index < kTrackedParties) {
          const ProcessIdentity me = self();
          record->slots[arrival.index] = Slot{me.pid, arrival.generation, me.start};
        }
        if (arrival.index + 1 < parties) break;
        if (has_action) {
          store(record->b, kTripping);
          arrival.outcome = Arrival::RunAction;
        } else {
          end_generation(record, kTripped);
        }
        return arrival;
      }
    }
    switch (sleep_on(record->wake, seen, deadline, stop, false, kBarrierWatchNs)) {
      case WaitEnd::Again:
        break;
      case WaitEnd::TimedOut:
        return Arrival{Arrival::TimedOut};
      case WaitEnd::Stopped:
        return Arrival{Arrival::Stopped};
    }
  }

  // Wait for the generation to end, watching the other parties.
  bool spin = true;
  for (;;) {
    const uint32_t seen = wake_seen(record->wake);
    if (load(record->c) != arrival.generation) {
      arrival.outcome = outcome_of(record, arrival.generation);
      return arrival;
    }
    const WaitEnd end = sleep_on(record->wake, seen, deadline, stop, spin, kBarrierWatchNs);
    spin = false;
    if (end == WaitEnd::Again && load(record->c) != arrival.generation) continue;
    Guard guard(record, repair_barrier);
    if (!guard.ok()) return Err{LockError::pthread(EINVAL)};
    if (load(record->c) != arrival.generation) continue;
    switch (end) {
      case WaitEnd::Again:
        if (party_died(record)) end_generation(record, kBrokeDown);
        break;
      case WaitEnd::TimedOut:
        // As threading.Barrier: a party that gives up breaks the barrier.
        end_generation(record, kBrokeDown);
        arrival.outcome = Arrival::TimedOut;
        return arrival;
      case WaitEnd::Stopped:
        if (load(record->b) == kFilling) leave(record, arrival.index);
        arrival.outcome = Arrival::Stopped;
        return arrival;
    }
  }
}

void finish_action(SyncRecord* record, uint32_t generation, bool ok) {
  Guard guard(record, repair_barrier);
  if (!guard.ok()) return;
  if (load(record->c) != generation || load(record->b) != kTripping) return;
  end_generation(record, ok ? kTripped : kBrokeDown);
}

void barrier_reset(SyncRecord* record) {
  Guard guard(record, repair_barrier);
  if (!guard.ok()) return;
  if (load(record->b) != kBroken && (load(record->a) > 0 || load(record->b) == kTripping))
    end_generation(record, kBrokeDown);
  store(record->b, kFilling);
}

void barrier_abort(SyncRecord* record) {
  Guard guard(record, repair_barrier);
  if (!guard.ok()) return;
  if (load(record->b) != kBroken) end_generation(record, kBrokeDown);
}

uint32_t barrier_waiting(const SyncRecord* record) {
  return load(record->b) == kFilling ? load(record->a) : 0;
}

bool barrier_broken(const SyncRecord* record) {
  return load(record->b) == kBroken;
}

}  // namespace vesk::sync
