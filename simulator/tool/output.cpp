/*
 * A mutex-guarded queue joins the callers of line() to one detached writer thread per Output. The
 * writer takes a line at a time and writes it with the mutex released, while finish() waits on the
 * same condition variable for the queue to drain. Both sides hold the state by shared_ptr, so a
 * blocked writer can outlive its Output.
 */
#include "output.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace vantrel_sim::tool {

struct Output::State {
  explicit State(int descriptor, std::size_t bytes_limit) : fd(descriptor), limit(bytes_limit) {}

  const int fd;
  const std::size_t limit;
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::string> queue;
  std::size_t queued_bytes = 0;
  bool writing = false;  // a line is out of the queue and in a write
  bool broken = false;   // a write failed (the reader went away): nothing more is written
  bool stopping = false;
  std::uint64_t dropped = 0;
};

namespace {

// Writes the whole text; false when the descriptor refuses it.
bool write_all(int fd, const std::string& text) {
  // A write may take only part of the text: if it takes 4 bytes of 10, the next one starts at byte
  // 4.
  for (std::size_t at = 0; at < text.size();) {
    const ssize_t n = ::write(fd, text.data() + at, text.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += static_cast<std::size_t>(n);
  }
  return true;
}

void write_lines(const std::shared_ptr<Output::State>& state) {
  // The tool's signals are for its loop, whose poll they cut short.
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  Output::State& s = *state;
  std::unique_lock lock(s.mutex);
  for (;;) {
    s.changed.wait(lock, [&] { return s.stopping || !s.queue.empty(); });
    // An empty queue here means stopping is set, so lines queued before the stop are still written
    // first.
    if (s.queue.empty()) return;
    std::string text = std::move(s.queue.front());
    s.queue.pop_front();
    s.queued_bytes -= text.size();
    s.writing = true;
    // Holding the mutex through a blocked write would make line() block too.
    lock.unlock();
    const bool written = write_all(s.fd, text);
    lock.lock();
    s.writing = false;
    if (!written) {
      s.broken = true;
      // The refused line counts even if part of it went out: with 3 more queued, this adds 4.
      s.dropped += 1 + s.queue.size();
      s.queue.clear();
      s.queued_bytes = 0;
    }
    s.changed.notify_all();
  }
}

}  // namespace

Output::Output(int fd, std::size_t limit) : state_(std::make_shared<State>(fd, limit)) {
  std::thread(write_lines, state_).detach();
}

Output::~Output() {
  const std::scoped_lock lock(state_->mutex);
  state_->stopping = true;
  state_->changed.notify_all();
}

void Output::line(std::string text) {
  text += '\n';
  const std::scoped_lock lock(state_->mutex);
  State& s = *state_;
  // The newline counts towards the limit: with 4 bytes of room, "abc" fits and "abcd" is dropped.
  if (s.broken || s.queued_bytes + text.size() > s.limit) {
    ++s.dropped;
    return;
  }
  s.queued_bytes += text.size();
  s.queue.push_back(std::move(text));
  s.changed.notify_all();
}

std::uint64_t Output::finish(std::chrono::milliseconds within) {
  std::unique_lock lock(state_->mutex);
  State& s = *state_;
  s.changed.wait_for(lock, within, [&] { return s.queue.empty() && !s.writing; });
  // After a timeout, 2 dropped, 3 queued and 1 being written give 6.
  return s.dropped + s.queue.size() + (s.writing ? 1 : 0);
}

Output& standard_output() {
  static Output out(STDOUT_FILENO, 256 * 1024);
  return out;
}

Output& standard_error() {
  static Output err(STDERR_FILENO, 256 * 1024);
  return err;
}

}  // namespace vantrel_sim::tool
