/*
 * Redirects what the MIDI libraries print into the program's log. C++ stream output is gathered
 * character by character into lines, while ALSA and JACK hand over whole messages through
 * callbacks; both routes end in one function that trims the text and logs it at debug level.
 */
#include "library_messages.hpp"

#include <cstdarg>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <streambuf>
#include <string>

#if defined(VANTREL_CLI_HAVE_ALSA)
#include <alsa/asoundlib.h>
#endif
#if defined(VANTREL_CLI_HAVE_JACK)
#include <jack/jack.h>
#endif

#include "util/log.hpp"

namespace firmware_updater::cli {
namespace {

void log_line(const char* target, std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  while (!text.empty() && text.front() == '\n') text.erase(0, 1);
  if (text.empty()) return;
  VLOG_DEBUG(util::log::get(target), "{}", text);
}

// Collects a stream's text and logs each line.
class LogBuffer final : public std::streambuf {
 protected:
  // The buffer sets up no put area, so each character written to the stream arrives here. A line
  // without its newline stays in line_ until one comes.
  int_type overflow(int_type c) override {
    if (c == traits_type::eof()) return traits_type::not_eof(c);
    const std::lock_guard lock(mutex_);
    if (c == '\n') {
      log_line("rtmidi", std::move(line_));
      // A moved-from string has an unspecified value, so it is emptied explicitly.
      line_.clear();
    } else {
      line_ += static_cast<char>(c);
    }
    return c;
  }

 private:
  std::mutex mutex_;
  std::string line_;
};

#if defined(VANTREL_CLI_HAVE_ALSA)
void alsa_message(const char* file, int line, const char* function, int error, const char* format, ...) {
  (void)file;
  (void)line;
  (void)function;
  (void)error;
  // vsnprintf cuts a longer message to 511 characters and still terminates it.
  char text[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  log_line("alsa", text);
}
#endif

}  // namespace

void route_library_messages_to_log() {
  static auto* buffer = new LogBuffer;  // never destroyed: library threads may write until the end
  std::cerr.rdbuf(buffer);
  std::clog.rdbuf(buffer);
#if defined(VANTREL_CLI_HAVE_ALSA)
  snd_lib_error_set_handler(alsa_message);
#endif
#if defined(VANTREL_CLI_HAVE_JACK)
  jack_set_error_function([](const char* text) { log_line("jack", text); });
  jack_set_info_function([](const char* text) { log_line("jack", text); });
#endif
}

}  // namespace firmware_updater::cli
