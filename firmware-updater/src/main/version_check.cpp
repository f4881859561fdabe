#include "version_check.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "firmware/images.hpp"
#include "parse_version.hpp"
#include "pemrin_core/midi_connection.hpp"
#include "util/log.hpp"
#include "version_reply.hpp"

namespace firmware_updater {
namespace {

constexpr auto poll_interval = std::chrono::milliseconds(100);
// The wait ends at the first poll at which more than this has passed since the request.
constexpr std::uint64_t wait_limit_ms = 4999;
// What the text holds while the synth has not answered; also what is shown when it never does.
constexpr std::string_view no_answer = "1.0";

}  // namespace

void check_version(UpdateView& view, pemrin_core::MidiPortLibrary& midi, pemrin_core::Clock& clock) {
  static const auto log = util::log::get("firmware_updater");
  auto text = std::make_shared<SharedVersionText>("Unknown");

  VLOG_DEBUG(log, "Opening MIDI connection");
  {
    auto connection = pemrin_core::MidiConnection::connect(midi, make_version_reply_handler(text));
    if (!connection) {
      VLOG_ERROR(log, "Failed to open MIDI connection to check version: {}", connection.error().text());
    } else {
      text->set(std::string(no_answer));
      VLOG_DEBUG(log, "Requesting version from synth");
      // A failed send goes unnoticed: the wait below then runs its full length.
      (void)connection->send_command(pemrin_core::SynthCommand::RequestVersion);
      const auto start = clock.now();
      while (text->get() == no_answer && clock.elapsed_since(start).as_millis() <= wait_limit_ms) {
        clock.sleep(poll_interval);
      }
    }
    // The connection closes here, input first: the reply handler is not called again, so the
    // text is final.
  }

  show_version(view, text->get());
}

void show_version(UpdateView& view, std::string_view version) {
  const auto ours = parse_version(firmware::firmware_version);
  const auto theirs = parse_version(version);
  std::optional<std::string> target;
  if (ours && theirs && *theirs > *ours) target = std::string(firmware::firmware_version) + " (DOWNGRADING!)";
  // An empty text would leave the window on its connecting text, without Start, for good.
  view.show_version(version.empty() ? std::string_view("Unknown") : version,
                    target ? std::optional<std::string_view>(*target) : std::nullopt);
}

}  // namespace firmware_updater
