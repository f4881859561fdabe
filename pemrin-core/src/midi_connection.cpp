// Finding and opening the synth's MIDI ports. A port belongs to the synth when its name, as
// the MIDI system reports it, starts with the product name: a byte-wise, case-sensitive test,
// so "Vantrel MIDI 1" is the synth and "My Vantrel" or "VANTREL" are not. The input is opened
// first, so that the synth's replies reach the handler from the moment a command can go out.
#include "pemrin_core/midi_connection.hpp"

#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "util/log.hpp"

namespace pemrin_core {
namespace {

constexpr std::string_view product_name = "Vantrel";
constexpr std::string_view connection_name = "Vantrel";

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto log = util::log::get("pemrin_core::midi_connection");
  return log;
}

// The first port of the list whose name can be read and starts with the product name.
template <typename NameOf>
std::optional<MidiPort> find_synth_port(const std::vector<MidiPort>& ports, NameOf name_of) {
  for (const MidiPort port : ports) {
    const std::optional<std::string> name = name_of(port);
    if (name && name->starts_with(product_name)) return port;
  }
  return std::nullopt;
}

}  // namespace

Result<MidiConnection> MidiConnection::connect(MidiPortLibrary& library, MidiInputHandler handler) {
  VLOG_TRACE(logger(), "Opening MIDI input");
  const auto input_port =
      find_synth_port(library.list_input_ports(), [&](MidiPort p) { return library.input_port_name(p); });
  // The handler is a parameter: it is released on every early return. A MIDI system that did
  // not answer may hold the synth's port: then the connection failed, the synth is not missing.
  if (!input_port) {
    if (const auto unanswered = library.input_listing_error()) {
      VLOG_TRACE(logger(), "{}", unanswered->debug());
      return fail(UpdateError::connection_error());
    }
    return fail(UpdateError::device_not_found());
  }

  auto input = library.connect_input(*input_port, connection_name, std::move(handler));
  if (!input) {
    VLOG_TRACE(logger(), "{}", input.error().debug());
    return fail(UpdateError::connection_error());
  }

  VLOG_TRACE(logger(), "Opening MIDI output");
  const auto output_port =
      find_synth_port(library.list_output_ports(), [&](MidiPort p) { return library.output_port_name(p); });
  // Returning drops the open input: nothing stays open when the output is missing.
  if (!output_port) {
    if (const auto unanswered = library.output_listing_error()) {
      VLOG_TRACE(logger(), "{}", unanswered->debug());
      return fail(UpdateError::connection_error());
    }
    return fail(UpdateError::device_not_found());
  }

  auto output = library.connect_output(*output_port, connection_name);
  if (!output) {
    VLOG_TRACE(logger(), "{}", output.error().debug());
    return fail(UpdateError::connection_error());
  }
  return MidiConnection(std::move(*input), std::move(*output));
}

MidiConnection::MidiConnection(std::unique_ptr<MidiInputConnection> input,
                               std::unique_ptr<MidiOutputConnection> output)
    : input_(std::move(input)), output_(std::move(output)) {}

MidiConnection& MidiConnection::operator=(MidiConnection&& other) noexcept {
  if (this != &other) {
    close();
    input_ = std::move(other.input_);
    output_ = std::move(other.output_);
  }
  return *this;
}

MidiConnection::~MidiConnection() { close(); }

void MidiConnection::close() noexcept {
  // Input first: once it is closed the handler is not called again, so nothing the synth
  // sends while the output closes reaches it.
  input_.reset();
  output_.reset();
}

std::expected<void, MidiSendError> MidiConnection::send_command(SynthCommand command) {
  return output_->send(synth_command_bytes(command));
}

}  // namespace pemrin_core
