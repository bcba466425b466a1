// Taking messages: where a get takes from (orphaned claims first, then the
// unclaimed records), copying small records out with the mutex held or
// claiming large ones, and finishing or giving back a claim.
#include <algorithm>
#include <cstring>

#include "base/check.h"
#include "queue/queue_section.h"

namespace vesk {
namespace queue_section {

// Orphans the claims of dead processes; true if any.
bool Section::reap_dead_claims() {
  // With no active claim slot there is nothing to scan, so the dead-owner pass is skipped and
  // false is returned.
  if (ld(s_.active_slots) == 0) return false;
  return release_dead_owners(s_.slots, SlotState::Claimed, SlotState::Orphaned);
}

// Orphaned claims come before unclaimed records. Among several orphans, the one with the lowest
// begin wins, so handed-on records go out roughly in ring order. Otherwise the source is
// [claim_pos, w), with w clipped to the first reservation at or after claim_pos. Example:
// claim_pos 100, write_pos 400, first reservation at 250 gives [100, 250).
Source find_source(Section& l) {
  QueueState& s = l.s();
  Source src;
  // Orphans live only in active slots, so the scan is skipped while active_slots is zero.
  if (ld(s.active_slots) != 0) {
    for (uint32_t i = 0; i < kClaimSlots; ++i) {
      const ClaimSlot& slot = s.slots[i];
      if (ld(slot.state) != static_cast<uint32_t>(SlotState::Orphaned)) continue;
      if (!src.found || ld(slot.begin) < src.begin) {
        src = Source{true, static_cast<int>(i), ld(slot.begin), ld(slot.end)};
      }
    }
    if (src.found) return src;
  }
  const uint64_t claim = l.claim_pos();
  uint64_t w = l.wp();
  // Readable up to the first record still being written.
  if (const ReserveSlot* first = l.first_reservation(claim); first != nullptr)
    w = std::min(w, ld(first->begin));
  // When claim_pos has reached w, nothing is readable and src.found stays false.
  if (claim < w) src = Source{true, -1, claim, w};
  return src;
}

// Takes records from src and commits the result. In copy mode it hands them to the sink and
// advances read_pos, or leaves a Done slot. In claim mode it marks a slot Claimed for the caller.
// If a slot is needed and none is free, it sets *need_slot and returns with nothing changed.
Result<void, QueueError> take(const QueueRef& q, Section& l, const Source& src,
                              const TakeOptions& options, RecordSink* sink, Mode mode,
                              GetResult* out, bool* need_slot) {
  QueueState& s = l.s();
  const uint64_t r = l.rp();
  const GetLimits& limits = options.limits;
  uint64_t end = l.record_end(src.begin, src.limit);
  // A zero from record_end means the first prefix does not describe a record inside [begin,
  // limit), so nothing is taken.
  if (end == 0) return Err{ring_error(RingError::buffer_too_small())};
  // Payload length of the first record. Example: begin 100, a 10-byte payload gives end 114 and
  // bytes 10.
  uint64_t bytes = end - src.begin - kPrefix;
  // Looks at the first payload byte, modulo the ring size. An empty record is never tagged.
  auto tagged = [&](uint64_t pos, uint64_t length) {
    return limits.claim_tag >= 0 && length > 0 &&
           static_cast<int>(q.ring.data[(pos + kPrefix) % l.cap()]) == limits.claim_tag;
  };
  const bool alone = !options.drain && tagged(src.begin, bytes);
  // Draining always copies. Otherwise a first record over copy_limit, or a tagged one, switches
  // the whole batch to claiming. Example: copy_limit 32768 and a 40000-byte first record give
  // claim_mode.
  const bool claim_mode = !options.drain && (bytes > limits.copy_limit || alone);
  uint64_t records = 1;
  // The first record is always taken, whatever max_bytes says. Further records are added until
  // max_records, max_bytes or a tagged record is reached. In copy mode, kBatchCopyLimit and any
  // record over copy_limit also end the batch, so the time spent copying under the mutex stays
  // bounded.
  while (!alone && records < limits.max_records && end < src.limit) {
    const uint64_t next = l.record_end(end, src.limit);
    if (next == 0) break;
    const uint64_t length = next - end - kPrefix;
    if (!options.drain && tagged(end, length)) break;
    if (bytes + length > limits.max_bytes) break;
    if (!claim_mode && !options.drain && bytes + length > kBatchCopyLimit) break;
    if (!claim_mode && !options.drain && length > limits.copy_limit) break;
    bytes += length;
    end = next;
    ++records;
  }

  // Copied records at read_pos can simply advance read_pos. A whole orphan reuses its own slot.
  // Anything else needs a free slot.
  const bool at_front = !claim_mode && src.begin == r;
  const bool whole_orphan = src.orphan >= 0 && end == src.limit;
  int slot_index = -1;
  if (!at_front && !whole_orphan) {
    slot_index = l.free_slot_index();
    if (slot_index < 0) {
      *need_slot = true;
      return {};
    }
  }

  if (!claim_mode) {
    // Copy out first: an allocation failure leaves everything queued.
    // Each prefix is read again, so it is bounded again: a process that
    // ignores the mutex may have rewritten it since the walk above.
    uint64_t pos = src.begin;
    for (uint64_t i = 0; i < records; ++i) {
      const uint64_t next = l.record_end(pos, end);
      // The walk is bounded by end this time, so a rewritten prefix cannot reach past the records
      // counted above.
      if (next == 0) {
        if (sink != nullptr) sink->discard();
        return Err{ring_error(RingError::buffer_too_small())};
      }
      const auto length = static_cast<uint32_t>(next - pos - kPrefix);
      VESK_CHECK(next <= end && end - src.begin <= l.cap());
      std::byte* into = sink == nullptr ? nullptr : sink->reserve(length);
      if (sink != nullptr && into == nullptr && length > 0) {
        sink->discard();
        return Err{ring_error(RingError::out_of_memory())};
      }
      if (into != nullptr && length > 0)
        std::memcpy(into, q.ring.data + (pos + kPrefix) % l.cap(), length);
      pos += kPrefix + length;
    }
  }

  // The entry first: finding one may reap dead entries, which lowers
  // `unfinished`, so the count is read after it.
  uint32_t entry = kNoEntry;
  uint64_t pending_after = 0;
  // Only copying gets in task mode take on tasks here. A claim takes its tasks on in queue_finish.
  if (!claim_mode && mode.task && !options.drain) {
    entry = l.own_entry();
    if (entry != kNoEntry) pending_after = ld(s.tasks[entry].pending) + records;
  }
  const uint64_t unfinished = ld(s.unfinished);
  // Draining counts each taken record as a finished task, clamped so unfinished never drops below
  // zero.
  const uint64_t unfinished_after =
      options.drain ? unfinished - std::min(unfinished, records) : unfinished;
  // The journal is written only when unfinished or a task entry changes.
  const bool counters = options.drain || entry != kNoEntry;

  l.begin_section();
  // Only a claim records an owner; Done slots get owner pid 0.
  const ProcessIdentity me = claim_mode ? current_process() : ProcessIdentity{};
  ClaimSlot* orphan = src.orphan >= 0 ? &s.slots[src.orphan] : nullptr;
  // The front case moves read_pos to end and lowers count, clamped at zero. A fully consumed
  // orphan frees its slot, and a partly consumed one has its front moved up past the taken
  // records.
  if (at_front) {
    if (counters) l.journal(Commit::ReadPos, end, 0, unfinished_after, entry, pending_after);
    store_pos(q.ring.header->read_pos, end);
    st(s.count, ld(s.count) - std::min(ld(s.count), records));
    st(s.count_read, end);
    if (orphan == nullptr) {
      // claim_pos is stored here only while some slot is active.
      if (ld(s.active_slots) != 0) st(s.claim_pos, end);
    } else if (whole_orphan) {
      l.free_slot(*orphan);
      st(s.active_slots, ld(s.active_slots) - 1);
    } else {
      st(orphan->begin, end);
      st(orphan->records, ld(orphan->records) - records);
    }
    l.settle_journal();
  } else {
    // Copied records behind unfinished ones become a Done slot. Claimed records become a Claimed
    // slot carrying a new ticket, which finish and give_back check later.
    ClaimSlot& slot = whole_orphan ? *orphan : s.slots[slot_index];
    const uint64_t ticket = l.new_ticket();
    const SlotState state = claim_mode ? SlotState::Claimed : SlotState::Done;
    if (counters) l.journal(Commit::SlotDone, end, ticket, unfinished_after, entry, pending_after);
    st(slot.owner_pid, claim_mode ? me.pid : 0u);
    st(slot.owner_start, me.start);
    st(slot.ticket, ticket);
    st(slot.begin, src.begin);
    st(slot.end, end);
    st(slot.records, records);
    st(slot.state, static_cast<uint32_t>(state));
    if (!whole_orphan) {
      // claim_pos first: it becomes meaningful once a slot is active.
      if (orphan == nullptr) st(s.claim_pos, end);
      st(s.active_slots, ld(s.active_slots) + 1);
      // Only part of the orphan was taken: its remaining records stay orphaned, starting at end.
      if (orphan != nullptr) {
        st(orphan->begin, end);
        st(orphan->records, ld(orphan->records) - records);
      }
    }
    l.settle_journal();
    if (claim_mode) {
      VESK_CHECK(end > src.begin && end - src.begin <= l.cap());
      out->claimed = true;
      // The slot index comes from the slot's position in the slots array. data points at begin
      // within this process's mapping.
      out->claim = Claim{static_cast<uint32_t>(&slot - s.slots), ticket, src.begin, end, records,
                         q.ring.data + src.begin % l.cap()};
    }
  }
  const bool moved = l.advance_done();
  l.end_section();
  if (!claim_mode) out->copied += records;
  // When read_pos may have moved (front, advance_done, or copied Done records), producers waiting
  // for room are woken. A claim alone frees no bytes.
  if (at_front || moved || !claim_mode) {
    if (auto woke = broadcast(q.ring.space_available); !woke) return woke;
  }
  return {};
}

// Consumes the Void records at the readable front (abandoned reservations),
// delivering nothing; true if any. The record leaves as a delivered one does
// (read_pos, or a Done claim behind unfinished ones), then its slot is freed:
// a kill in between leaves a slot below claim_pos, freed by the next look.
Result<bool, QueueError> skip_void(const QueueRef& q, Section& l) {
  bool any = false;
  // Each pass consumes one Void record at claim_pos, then frees its reservation slot. The loop
  // stops at the first reservation that is not Void or does not start exactly at claim_pos.
  while (l.reservations_active() != 0) {
    const uint64_t claim = l.claim_pos();
    ReserveSlot* first = l.first_reservation(claim);
    if (first == nullptr || ld(first->begin) != claim ||
        ld(first->state) != static_cast<uint32_t>(ReserveState::Void))
      break;
    const Source src{true, -1, claim, ld(first->end)};
    GetResult out;
    bool need_slot = false;
    // One record, with no byte or copy limit and no claim tag, so the take is a copy. With a null
    // sink the payload is only stepped over.
    if (auto taken = take(q, l, src, TakeOptions{GetLimits{1, UINT64_MAX, UINT64_MAX}, false},
                          nullptr, Mode{}, &out, &need_slot);
        !taken)
      return Err{taken.error()};
    // No slot is free for a Done entry, so the Void record stays for a later pass.
    if (need_slot) break;
    l.begin_section();
    l.free_reservation(*first);
    st(l.res().active, l.reservations_active() - 1);
    l.end_section();
    any = true;
  }
  return any;
}

}  // namespace queue_section

using namespace queue_section;

bool claimed_record(const Claim& claim, uint64_t offset, ClaimedRecord* out) {
  if (claim.data == nullptr || claim.end < claim.begin) return false;
  const uint64_t extent = claim.end - claim.begin;
  // The checks come in an order that keeps every subtraction from going negative. Example: extent
  // 20 and offset 14 leave 6 bytes, room for the 4-byte prefix, so length must be at most 2.
  if (offset > extent || extent - offset < kPrefix) return false;
  uint32_t length = 0;
  std::memcpy(&length, claim.data + offset, kPrefix);
  if (length > extent - offset - kPrefix) return false;
  *out = ClaimedRecord{claim.data + offset + kPrefix, length, offset + kPrefix + length};
  VESK_CHECK(out->next <= extent);
  return true;
}

Result<GetResult, QueueError> queue_get(const QueueRef& q, GetLimits limits, RecordSink& sink,
                                        Mode mode, Deadline deadline, StopQuery& stop) {
  // A max_records of 0 is read as 1, because the first record is always taken.
  if (limits.max_records == 0) limits.max_records = 1;
  auto held = lock(q, mode, deadline, stop);
  if (!held) return Err{held.error()};
  Section l(q);
  ReapClock reap;
  GetResult out;
  for (;;) {
    if (auto synced = l.sync(); !synced) return Err{synced.error()};
    const auto shutdown = static_cast<Shutdown>(ld(q.state->shutdown));
    // Immediate shutdown fails even when records remain; Draining fails only once nothing is left
    // to take.
    if (shutdown == Shutdown::Immediate) return Err{of(QueueError::Kind::ShutDown)};
    if (auto skipped = skip_void(q, l); !skipped) return Err{skipped.error()};
    const Source src = find_source(l);
    WakeWord* wait_on = q.ring.data_available;
    if (src.found) {
      bool need_slot = false;
      if (auto taken = take(q, l, src, TakeOptions{limits, false}, &sink, mode, &out, &need_slot);
          !taken)
        return Err{taken.error()};
      // Without need_slot the take succeeded, so the loop ends.
      if (!need_slot) break;
      wait_on = q.ring.space_available;  // every claim slot is in use: wait for one
    } else if (shutdown == Shutdown::Draining) {
      return Err{of(QueueError::Kind::ShutDown)};
    }
    // The deadline is checked only after one attempt, so a passed deadline still gets one try at
    // the queue.
    if (deadline.passed(monotonic_ns())) return Err{ring_error(RingError::timed_out())};
    if (mode.try_lock) return Err{of(QueueError::Kind::Busy)};
    // Reaping may turn dead claims into orphans or skip voids, so the loop retries before
    // sleeping.
    if (reap.due() && reap_dead(l)) continue;
    if (auto waited = held->wait(wait_on, deadline, stop); !waited) return Err{waited.error()};
  }
  if (auto released = held->release(); !released) return Err{released.error()};
  return out;
}

Result<bool, QueueError> queue_finish(const QueueRef& q, const Claim& claim, bool task) {
  auto held = lock(q, Mode{}, Deadline::never(), never_stop());
  if (!held) return Err{held.error()};
  Section l(q);
  if (auto synced = l.sync(); !synced) return Err{synced.error()};
  QueueState& s = l.s();
  // An out-of-range slot cannot hold this claim, so the claim is reported as taken away.
  if (claim.slot >= kClaimSlots) return false;
  ClaimSlot& slot = s.slots[claim.slot];
  // A different ticket, or a slot no longer Claimed, means the slot was orphaned and reused since
  // this claim was made.
  if (ld(slot.ticket) != claim.ticket ||
      ld(slot.state) != static_cast<uint32_t>(SlotState::Claimed)) {
    if (auto released = held->release(); !released) return Err{released.error()};
    return false;
  }
  const uint32_t entry = task ? l.own_entry() : kNoEntry;
  l.begin_section();
  if (entry != kNoEntry) {
    // unfinished stays the same; the entry's pending count grows by the claim's records.
    l.journal(Commit::SlotDone, claim.end, claim.ticket, ld(s.unfinished), entry,
              ld(s.tasks[entry].pending) + claim.records);
  }
  st(slot.state, static_cast<uint32_t>(SlotState::Done));
  st(slot.owner_pid, 0u);
  l.settle_journal();
  (void)l.advance_done();
  l.end_section();
  if (auto woke = broadcast(q.ring.space_available); !woke) return Err{woke.error()};
  if (auto released = held->release(); !released) return Err{released.error()};
  return true;
}

Result<void, QueueError> queue_give_back(const QueueRef& q, const Claim& claim) {
  auto held = lock(q, Mode{}, Deadline::never(), never_stop());
  if (!held) return Err{held.error()};
  Section l(q);
  if (auto synced = l.sync(); !synced) return synced;
  if (claim.slot < kClaimSlots) {
    ClaimSlot& slot = l.s().slots[claim.slot];
    // Only a claim this process still holds is given back; otherwise nothing changes.
    if (ld(slot.ticket) == claim.ticket &&
        ld(slot.state) == static_cast<uint32_t>(SlotState::Claimed)) {
      // Orphaned puts the records first in line for the next find_source, and waiting gets are
      // woken to take them.
      st(slot.state, static_cast<uint32_t>(SlotState::Orphaned));
      st(slot.owner_pid, 0u);
      if (auto woke = broadcast(q.ring.data_available); !woke) return woke;
    }
  }
  return held->release();
}

}  // namespace vesk
