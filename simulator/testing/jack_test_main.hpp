// The GoogleTest main of the test programs that run JACK servers (jack_test_main.cpp).
#pragma once

#include <string>

namespace vantrel_sim::testing {

// Why this program shares the machine's /dev/shm with everyone else's JACK: empty when it
// has one of its own.
const std::string& jack_shm_shared_because();

// The folder that was /dev/shm when the program started (opened O_PATH before it took one of
// its own), or -1: what the rest of the machine sees there.
int jack_machine_shm_folder();

}  // namespace vantrel_sim::testing
