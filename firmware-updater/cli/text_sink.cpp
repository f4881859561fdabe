/*
 * Passes text from callers to a detached thread, one for each sink, that writes it to the
 * descriptor. Both sides share a State under its mutex: write() appends to the queue, and run()
 * takes the whole queue and writes it with the mutex released, so a blocked descriptor does not
 * hold up callers. The first write error is kept, and from then on text is only counted as
 * dropped.
 */
#include "text_sink.hpp"

#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <system_error>
#include <thread>

namespace firmware_updater::cli {

struct DescriptorSink::State {
  int fd = -1;
  std::size_t limit = 0;
  std::mutex mutex;
  std::condition_variable changed;
  std::string queue;
  bool writing = false;
  bool closing = false;
  std::size_t dropped = 0;
  std::optional<std::string> error;

  void run() {
    std::unique_lock lock(mutex);
    for (;;) {
      changed.wait(lock, [&] { return closing || !queue.empty(); });
      // An empty queue here means closing, so text queued before the destructor ran is still tried
      // first.
      if (queue.empty()) return;
      std::string text;
      text.swap(queue);
      writing = true;
      lock.unlock();
      std::size_t done = 0;
      int failed = 0;
      while (done < text.size()) {
        const auto n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          failed = n < 0 ? errno : EIO;
          break;
        }
        done += static_cast<std::size_t>(n);
      }
      lock.lock();
      writing = false;
      if (failed != 0 && !error) {
        error = std::system_category().message(failed);
        // With 400 of 1000 bytes written and 200 more queued meanwhile, this adds 800.
        dropped += text.size() - done + queue.size();
        queue.clear();
      }
      changed.notify_all();
    }
  }
};

DescriptorSink::DescriptorSink(int fd, std::size_t limit)
    : state_(std::make_shared<State>()), terminal_(::isatty(fd) == 1) {
  state_->fd = fd;
  state_->limit = limit;
  // The thread's own shared_ptr keeps State alive after the sink is gone.
  std::thread([state = state_] { state->run(); }).detach();
}

DescriptorSink::~DescriptorSink() {
  const std::lock_guard lock(state_->mutex);
  state_->closing = true;
  state_->changed.notify_all();
}

void DescriptorSink::write(std::string_view text) {
  const std::lock_guard lock(state_->mutex);
  // Text is taken whole or not at all; a batch already being written does not count towards the
  // limit.
  if (state_->error || state_->queue.size() + text.size() > state_->limit) {
    state_->dropped += text.size();
    return;
  }
  state_->queue += text;
  state_->changed.notify_all();
}

std::optional<std::string> DescriptorSink::failure() const {
  const std::lock_guard lock(state_->mutex);
  if (state_->error) return *state_->error;
  if (state_->dropped > 0) return std::to_string(state_->dropped) + " bytes were dropped while the reader lagged";
  return std::nullopt;
}

bool DescriptorSink::drain(std::chrono::milliseconds bound) {
  std::unique_lock lock(state_->mutex);
  // The queue is emptied before its text is written, so both conditions are needed.
  return state_->changed.wait_for(lock, bound, [&] { return state_->queue.empty() && !state_->writing; });
}

}  // namespace firmware_updater::cli
