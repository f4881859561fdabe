// A process that takes a JACK server of the pool (see jack_server.hpp) for the pool's tests:
// once it reads a line on standard input it starts the server, prints "NAME PID" (the name it
// holds and its jackd's process id), and holds both until its standard input ends.
//   vantrel_jack_server_probe JACKD_LOG
// Or it starts a program late, as a jackd slow to start would (it execs it: same process):
//   vantrel_jack_server_probe --exec-after-ms MILLISECONDS PROGRAM ARGUMENTS...
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <iostream>
#include <string>
#include <thread>

#include "jack_server.hpp"

int main(int argc, char** argv) {
  if (argc >= 4 && std::string(argv[1]) == "--exec-after-ms") {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(argv[2])));
    ::execvp(argv[3], argv + 3);
    std::perror(argv[3]);
    return 127;
  }
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s JACKD_LOG | --exec-after-ms MILLISECONDS PROGRAM ARGUMENTS...\n", argv[0]);
    return 2;
  }
  std::string line;
  if (!std::getline(std::cin, line)) return 2;
  try {
    const vantrel_sim::testing::JackServerProcess server(argv[1]);
    std::printf("%s %d\n", server.name().c_str(), static_cast<int>(server.pid()));
    std::fflush(stdout);
    while (std::getline(std::cin, line)) {
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
