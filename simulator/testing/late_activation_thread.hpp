// A JACK client's process thread that starts late, as it does on a heavily loaded machine,
// made certain for a test: no timing, whatever the load.
#pragma once

namespace vantrel_sim::testing {

// While one lives, the process thread that jack_activate starts on the thread that made it
// (or on a thread that this thread started meanwhile) is held back before it runs anything of libjack's, until release_and_wait(): libjack waits
// about a second for that thread to report running, gives up (jack_activate fails), and the
// thread starts later, as it does on a heavily loaded machine. Other threads, and
// jack_activate called on other threads, are left alone. One at a time. The test program
// that links it has its own pthread_create and jack_activate, which hand on to libc's and
// libjack's.
class LateActivationThread {
 public:
  LateActivationThread();
  // Lets a thread that is still held go, so that none stays held past the test.
  ~LateActivationThread();
  LateActivationThread(const LateActivationThread&) = delete;
  LateActivationThread& operator=(const LateActivationThread&) = delete;

  // How many threads jack_activate has started on this thread since this object was made.
  [[nodiscard]] int held() const;
  // Lets the held threads start, and waits until each has been through libjack's start of
  // its client's thread (its thread init callback ran), or 30 seconds. True once they have.
  bool release_and_wait();
};

}  // namespace vantrel_sim::testing
