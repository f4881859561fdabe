// The synth's answer to RequestVersion, as the application keeps it: the shared version text
// that the version check shows, the USB board's version hash that the update driver tests,
// and the MIDI input handler that fills both from a VersionReply.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "pemrin_core/platform/midi_port_library.hpp"

namespace firmware_updater {

// One text under a lock, shared by the version check and its reply handler (on the MIDI input
// thread). Each holds the lock only to copy or replace it.
class SharedVersionText {
 public:
  explicit SharedVersionText(std::string text = {}) : text_(std::move(text)) {}

  [[nodiscard]] std::string get() const {
    const std::lock_guard lock(mutex_);
    return text_;
  }
  void set(std::string text) {
    const std::lock_guard lock(mutex_);
    text_ = std::move(text);
  }

 private:
  mutable std::mutex mutex_;
  std::string text_;
};

// The USB board's version hash from the last VersionReply; 0 until one came. Written by the
// reply handler on the MIDI input thread, read by the update driver.
std::atomic<std::uint64_t>& synth_usb_version_hash();

// The input handler that turns each VersionReply into the shared version text (its text when
// the three board hashes agree, "Corrupted" otherwise) and into synth_usb_version_hash. Every
// other message is ignored. It holds the text until the MIDI connection releases it.
pemrin_core::MidiInputHandler make_version_reply_handler(std::shared_ptr<SharedVersionText> text);

// The bytes as UTF-8 text, each invalid sequence replaced by U+FFFD (a lone byte or the
// longest start of a valid sequence counts as one).
std::string utf8_lossy(std::span<const std::uint8_t> bytes);

}  // namespace firmware_updater
