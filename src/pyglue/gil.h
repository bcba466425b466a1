// The interpreter lock around blocking native work, and the stop question a
// blocked wait asks of the interpreter; shared by both bindings.
//
// Native calls release the interpreter lock while they wait, so other threads
// run; a wait that a signal interrupts takes the lock back for a moment to run
// the pending handlers. A raising handler (Ctrl-C's KeyboardInterrupt for one)
// ends the wait, and its exception stays set for the caller to return; a
// handler that returns lets the wait go on.
#pragma once

#include <Python.h>

#include <utility>

#include "os/wait.h"

namespace vesk::py {

// Entry depth of the calling thread while it holds the interpreter lock: a
// binding that counts its entries (to refuse entries from inside a collector
// traversal) keeps the count here, so releasing the lock sets it aside.
inline thread_local int entry_depth = 0;

// Releases the interpreter lock for its lifetime.
class GilRelease {
 public:
  GilRelease() : depth_(std::exchange(entry_depth, 0)), state_(PyEval_SaveThread()) {}
  ~GilRelease() {
    PyEval_RestoreThread(state_);
    entry_depth = depth_;
  }
  GilRelease(const GilRelease&) = delete;
  GilRelease& operator=(const GilRelease&) = delete;

  // Runs `with_gil` with the interpreter lock held again.
  template <class F>
  auto reacquired(F&& with_gil) {
    Reacquired back(*this);
    return with_gil();
  }

 private:
  class Reacquired {
   public:
    explicit Reacquired(GilRelease& release) : release_(release) {
      PyEval_RestoreThread(release_.state_);
      entry_depth = release_.depth_;
    }
    ~Reacquired() {
      release_.depth_ = std::exchange(entry_depth, 0);
      release_.state_ = PyEval_SaveThread();
    }
    Reacquired(const Reacquired&) = delete;
    Reacquired& operator=(const Reacquired&) = delete;

   private:
    GilRelease& release_;
  };

  int depth_;
  PyThreadState* state_;
};

// The wait's "should I stop?" answered by this interpreter: run the pending
// signal handlers with the lock held, and stop when one raised.
class SignalStop final : public StopQuery {
 public:
  explicit SignalStop(GilRelease& release) : release_(release) {}
  bool should_stop() override {
    return release_.reacquired([] { return PyErr_CheckSignals() != 0; });
  }

 private:
  GilRelease& release_;
};

// Runs blocking `work(StopQuery&)` with the interpreter lock released and
// returns its outcome with the lock held again. `work` must not touch any
// Python object; it passes the query to every wait it makes.
template <class F>
auto without_gil_until_signal(F&& work) {
  GilRelease release;
  SignalStop stop(release);
  return work(static_cast<StopQuery&>(stop));
}

// Method tables store every calling convention as a PyCFunction.
template <class F>
PyCFunction as_cfunction(F* function) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

}  // namespace vesk::py
