// Tasks (JoinableQueue): the entries of processes that took tasks, a dead
// process's tasks counted as done, task_done and join.
#include <algorithm>

#include "queue/queue_section.h"

namespace vesk {
namespace queue_section {

// Counts the tasks of dead processes as done; true if any.
bool Section::reap_dead_tasks() {
  const ProcessIdentity me = current_process();
  bool any = false;
  for (uint32_t i = 0; i < kTaskEntries; ++i) {
    TaskEntry& entry = s_.tasks[i];
    const uint32_t pid = ld(entry.pid);
    if (pid == 0 || (pid == me.pid && ld(entry.start) == me.start)) continue;
    if (process_alive({pid, ld(entry.start)})) continue;
    const uint64_t unfinished = ld(s_.unfinished);
    const uint64_t pending = ld(entry.pending);
    begin_section();
    journal(Commit::Always, 0, 0, unfinished - std::min(unfinished, pending), i, 0);
    settle_journal();
    st(entry.pid, 0u);
    end_section();
    any = true;
  }
  return any;
}

// This process's task entry, created if needed; kNoEntry when the table
// is full of live processes (its tasks are then not tracked).
uint32_t Section::own_entry() {
  const ProcessIdentity me = current_process();
  thread_local const QueueState* cached_state = nullptr;
  thread_local uint32_t cached_index = kNoEntry;
  if (cached_state == &s_ && cached_index < kTaskEntries) {
    const TaskEntry& e = s_.tasks[cached_index];
    if (ld(e.pid) == me.pid && ld(e.start) == me.start) return cached_index;
  }
  uint32_t found = kNoEntry;
  for (int round = 0; round < 2 && found == kNoEntry; ++round) {
    for (uint32_t i = 0; i < kTaskEntries; ++i) {
      const TaskEntry& e = s_.tasks[i];
      if (ld(e.pid) == me.pid && ld(e.start) == me.start) {
        found = i;
        break;
      }
    }
    if (found != kNoEntry) break;
    for (uint32_t i = 0; i < kTaskEntries; ++i) {
      TaskEntry& e = s_.tasks[i];
      if (ld(e.pid) == 0) {
        st(e.start, me.start);
        st(e.pending, 0u);
        st(e.pid, me.pid);
        found = i;
        break;
      }
    }
    if (found == kNoEntry && round == 0) (void)reap_dead_tasks();
  }
  cached_state = &s_;
  cached_index = found;
  return found;
}

}  // namespace queue_section

using namespace queue_section;

Result<void, QueueError> queue_task_done(const QueueRef& q, StopQuery& stop) {
  auto held = lock_briefly(q, stop);
  if (!held) return Err{held.error()};
  Section l(q);
  if (auto synced = l.sync(); !synced) return synced;
  QueueState& s = l.s();
  if (ld(s.unfinished) == 0) return Err{of(QueueError::Kind::TooManyTaskDone)};
  // Our own taken task first; a task_done for a task another process took
  // is allowed, as in multiprocessing. Finding our entry may reap dead
  // entries and lower `unfinished`: it is read after.
  uint32_t entry = l.own_entry();
  const uint64_t unfinished = ld(s.unfinished);
  if (unfinished == 0) return Err{of(QueueError::Kind::TooManyTaskDone)};
  if (entry != kNoEntry && ld(s.tasks[entry].pending) == 0) {
    entry = kNoEntry;
    for (uint32_t i = 0; i < kTaskEntries; ++i) {
      if (ld(s.tasks[i].pid) != 0 && ld(s.tasks[i].pending) != 0) {
        entry = i;
        break;
      }
    }
  }
  const uint64_t pending_after = entry == kNoEntry ? 0 : ld(s.tasks[entry].pending) - 1;
  l.begin_section();
  l.journal(Commit::Always, 0, 0, unfinished - 1, entry, pending_after);
  l.settle_journal();
  l.end_section();
  if (unfinished == 1) {
    if (auto woke = broadcast(&s.tasks_done); !woke) return woke;
  }
  return held->release();
}

Result<void, QueueError> queue_join(const QueueRef& q, Deadline deadline, StopQuery& stop) {
  auto held = lock(q, Mode{}, deadline, stop);
  if (!held) return Err{held.error()};
  Section l(q);
  ReapClock reap;
  for (;;) {
    if (auto synced = l.sync(); !synced) return synced;
    if (ld(q.state->unfinished) == 0) break;
    if (reap.due() && l.reap_dead_tasks()) continue;
    if (auto waited = held->wait(&q.state->tasks_done, deadline, stop); !waited) return waited;
  }
  return held->release();
}

}  // namespace vesk
