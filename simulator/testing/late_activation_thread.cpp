// The held-back process thread of jack_activate (late_activation_thread.hpp).
#include "late_activation_thread.hpp"

#include <dlfcn.h>
#include <jack/jack.h>
#include <pthread.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>

namespace vantrel_sim::testing {

using namespace std::chrono_literals;

namespace {

// The state of the LateActivationThread in use. Never destroyed: a thread may still be on its
// way out of start_when_released while the program ends.
struct LateStart {
  std::mutex mutex;
  std::condition_variable changed;
  int generation = 0;           // counts the LateActivationThread objects made
  int released_generation = 0;  // the held threads of this generation and older may run
  int held = 0;                 // threads held in this generation
  int through = 0;              // of those, how many have run their client's thread init
};
LateStart& late() {
  static auto* const state = new LateStart;
  return *state;
}

thread_local bool arming_thread = false;  // a LateActivationThread lives on this thread, or on its starter
thread_local bool in_activation = false;  // jack_activate runs on an arming thread
thread_local bool held_thread = false;    // this thread was held back

struct HeldStart {
  void* (*routine)(void*);
  void* arg;
  int generation;
};

// A thread that an arming thread starts outside jack_activate arms too: the connection under
// test may call jack_activate on a thread of its own.
struct ArmedStart {
  void* (*routine)(void*);
  void* arg;
};

void* start_armed(void* start_arg) {
  const ArmedStart start = *static_cast<ArmedStart*>(start_arg);
  delete static_cast<ArmedStart*>(start_arg);
  arming_thread = true;
  return start.routine(start.arg);
}

void* start_when_released(void* start_arg) {
  const HeldStart start = *static_cast<HeldStart*>(start_arg);
  delete static_cast<HeldStart*>(start_arg);
  {
    std::unique_lock lock(late().mutex);
    late().changed.wait(lock, [&] { return late().released_generation >= start.generation; });
  }
  held_thread = true;
  return start.routine(start.arg);
}

// libjack calls a client's thread init callback when its process thread starts running.
void on_thread_init(void*) {
  if (!held_thread) return;
  const std::lock_guard lock(late().mutex);
  ++late().through;
  late().changed.notify_all();
}

template <typename Function>
Function next_definition(const char* name) {
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

}  // namespace

LateActivationThread::LateActivationThread() {
  const std::lock_guard lock(late().mutex);
  ++late().generation;
  late().held = late().through = 0;
  arming_thread = true;
}

LateActivationThread::~LateActivationThread() {
  arming_thread = false;
  const std::lock_guard lock(late().mutex);
  late().released_generation = late().generation;
  late().changed.notify_all();
}

int LateActivationThread::held() const {
  const std::lock_guard lock(late().mutex);
  return late().held;
}

bool LateActivationThread::release_and_wait() {
  std::unique_lock lock(late().mutex);
  late().released_generation = late().generation;
  late().changed.notify_all();
  return late().changed.wait_for(lock, 30s, [] { return late().held > 0 && late().through == late().held; });
}

}  // namespace vantrel_sim::testing

// These two definitions in the test program stand in for libc's and libjack's for every caller
// in the process (libjack's own calls included) and hand on to them (through the sanitizer's
// interceptor, when there is one), changing nothing unless a LateActivationThread lives on the
// calling thread.
extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*routine)(void*),
                              void* arg) {
  using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static const auto next = vantrel_sim::testing::next_definition<Create>("pthread_create");
  using vantrel_sim::testing::late;
  // A C function: no exception may leave it. Out of memory is pthread_create's own EAGAIN.
  if (!vantrel_sim::testing::in_activation) {
    if (!vantrel_sim::testing::arming_thread) return next(thread, attributes, routine, arg);
    auto* armed = new (std::nothrow) vantrel_sim::testing::ArmedStart{routine, arg};
    if (armed == nullptr) return EAGAIN;
    const int result = next(thread, attributes, &vantrel_sim::testing::start_armed, armed);
    if (result != 0) delete armed;
    return result;
  }
  auto* start = new (std::nothrow) vantrel_sim::testing::HeldStart{routine, arg, 0};
  if (start == nullptr) return EAGAIN;
  {
    const std::lock_guard lock(late().mutex);
    start->generation = late().generation;
    ++late().held;
  }
  const int result = next(thread, attributes, &vantrel_sim::testing::start_when_released, start);
  if (result != 0) {
    delete start;
    const std::lock_guard lock(late().mutex);
    --late().held;
  }
  return result;
}

extern "C" int jack_activate(jack_client_t* client) {
  using Activate = int (*)(jack_client_t*);
  static const auto next = vantrel_sim::testing::next_definition<Activate>("jack_activate");
  if (!vantrel_sim::testing::arming_thread) return next(client);
  jack_set_thread_init_callback(client, &vantrel_sim::testing::on_thread_init, nullptr);
  vantrel_sim::testing::in_activation = true;
  const int result = next(client);
  vantrel_sim::testing::in_activation = false;
  return result;
}
