// What the tool prints, without ever holding up its loop: lines go into a bounded queue that a
// thread of their own writes out, so that a standard output nobody reads (a full pipe, a
// terminal stopped with Ctrl-S) costs lines, never the tool's answers, its signals or its
// saved state. A line that finds the queue full is dropped and counted; the count is said at
// the end.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace vantrel_sim::tool {

class Output {
 public:
  // Writes to fd, holding at most limit bytes that are not written yet.
  Output(int fd, std::size_t limit);
  // Ends the writer when it is idle; one still blocked in a write is left to the process's end.
  ~Output();
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  // Queues text and a newline; never blocks for longer than the queue's lock.
  void line(std::string text);
  // Waits at most within for the queue to be written out. Returns how many lines were
  // dropped in all, those still queued then included.
  std::uint64_t finish(std::chrono::milliseconds within);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// The tool's standard output and standard error, made at their first use.
Output& standard_output();
Output& standard_error();

}  // namespace vantrel_sim::tool
