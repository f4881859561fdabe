// Fuzz target: SerialConnection::connect and update_voice against a synth whose every answer
// comes from the input (scripted_device.hpp). After the setup byte come three bytes of image
// length (1 to 0x40000 bytes, so one or two erase pages), then the script.
//
// Whatever the synth does, the host must: never crash or trip a sanitizer; end every wait
// within its deadline; send nothing but a prefix of the one AN3155 conversation that writes
// this image (nothing more after a failure); report a refusal, a silent line or an OS error
// as ConnectionError, Timeout or IoError, never DeviceNotFoundError; send StartVoice only
// after the last chunk; and keep the progress between 0 and 1, never going back.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "pemrin_core/firmware_update.hpp"
#include "pemrin_core/midi_connection.hpp"
#include "pemrin_core/serial_connection.hpp"
#include "scripted_device.hpp"

namespace {

using pemrin_core::SynthCommand;
using pemrin_core::UpdateError;
using vantrel_fuzz::check;

void put_be16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

// What the host writes for the image when every answer is ACK (AN3155: synchronisation,
// Extended Erase of the first pages, Write Memory chunk by chunk from 0x08000000), up to at
// least `limit` bytes when it is that long.
std::vector<std::uint8_t> conversation(std::span<const std::uint8_t> image, std::size_t limit) {
  std::vector<std::uint8_t> out{0x7F, 0x44, 0xBB};
  const auto pages = static_cast<std::uint16_t>((image.size() + 0x1FFFF) >> 17);
  put_be16(out, static_cast<std::uint16_t>(pages - 1));
  std::uint8_t sum = static_cast<std::uint8_t>(((pages - 1) >> 8) ^ ((pages - 1) & 0xFF));
  for (std::uint16_t p = 0; p < pages; ++p) {
    put_be16(out, p);
    sum = static_cast<std::uint8_t>(sum ^ (p >> 8) ^ (p & 0xFF));
  }
  out.push_back(sum);
  std::uint32_t address = 0x08000000;
  for (std::size_t at = 0; at < image.size() && out.size() < limit; at += 256) {
    const std::size_t n = std::min<std::size_t>(256, image.size() - at);
    out.insert(out.end(), {0x31, 0xCE});
    const std::uint8_t a[4] = {static_cast<std::uint8_t>(address >> 24), static_cast<std::uint8_t>(address >> 16),
                               static_cast<std::uint8_t>(address >> 8), static_cast<std::uint8_t>(address)};
    out.insert(out.end(), a, a + 4);
    out.push_back(static_cast<std::uint8_t>(a[0] ^ a[1] ^ a[2] ^ a[3]));
    auto data_sum = static_cast<std::uint8_t>(n - 1);
    out.push_back(data_sum);
    for (std::size_t i = at; i < at + n; ++i) {
      out.push_back(image[i]);
      data_sum = static_cast<std::uint8_t>(data_sum ^ image[i]);
    }
    out.push_back(data_sum);
    address += static_cast<std::uint32_t>(n);
  }
  return out;
}

// The largest image an input asks for, filled once.
std::span<const std::uint8_t> image_of_length(std::size_t length) {
  static const std::vector<std::uint8_t> bytes = [] {
    std::vector<std::uint8_t> b(0x40000);
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i * 131 + 7);
    return b;
  }();
  return std::span(bytes).first(length);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vantrel_fuzz::ScriptedDevice device({data, size});
  std::size_t length = device.take_byte();
  length |= std::size_t{device.take_byte()} << 8;
  length |= std::size_t{device.take_byte()} << 16;
  const auto image = image_of_length(1 + (length & 0x3FFFF));

  auto serial = pemrin_core::SerialConnection::connect(device, device.clock());
  const bool connect_fails = (device.flags() & (vantrel_fuzz::setup::list_fails | vantrel_fuzz::setup::port_missing |
                                                vantrel_fuzz::setup::open_fails | vantrel_fuzz::setup::clear_fails)) != 0;
  check(serial.has_value() != connect_fails, "connect succeeded or failed against the setup");
  if (!serial) {
    check(serial.error().kind() == UpdateError::Kind::ConnectionError, "connect failed with another kind");
    device.finish();
    return 0;
  }
  check(device.taken().empty(), "connect wrote to the synth");

  auto midi = pemrin_core::MidiConnection::connect(device, [](std::uint64_t, std::span<const std::uint8_t>) {});
  check(midi.has_value(), "the MIDI connection failed");
  vantrel_fuzz::PostLog posts;
  const auto result = pemrin_core::update_voice(image, *midi, *serial, posts, pemrin_core::Duration::from_secs(10));
  device.finish();
  vantrel_fuzz::trace_result(result, device);

  const auto& commands = device.commands();
  // The whole conversation when the host claims to be done (success, or StartVoice sent);
  // otherwise as much of it as the host wrote.
  const bool done = result || commands.size() > 1;
  const auto expected = conversation(image, done ? SIZE_MAX : device.taken().size());
  check(vantrel_fuzz::is_prefix(device.taken(), expected), "the host wrote other bytes than the conversation");
  check(!commands.empty() && commands.front() == SynthCommand::StartVoiceBootloader, "no StartVoiceBootloader first");
  if ((device.flags() & vantrel_fuzz::setup::first_send_fails) != 0) {
    check(!result && result.error().kind() == UpdateError::Kind::ConnectionError && device.taken().empty(),
          "a failed StartVoiceBootloader did not end the update at once with ConnectionError");
  }
  if (result) {
    check(device.taken() == expected, "success before the whole image was written");
    check(commands == std::vector{SynthCommand::StartVoiceBootloader, SynthCommand::StartVoice},
          "success without exactly StartVoiceBootloader then StartVoice");
    check(posts.statuses == std::vector<std::string>{"Connecting...", "Erasing...", "Programming..."},
          "the status texts of a whole update");
    check(!posts.fractions.empty() && posts.fractions.back() == 1.0F, "success without the progress at 1");
  } else {
    check(result.error().kind() != UpdateError::Kind::DeviceNotFoundError, "update_voice gave DeviceNotFoundError");
    const bool restart_refused = commands.size() == 2 && device.taken() == expected &&
                                 (device.flags() & vantrel_fuzz::setup::second_send_fails) != 0 &&
                                 result.error().kind() == UpdateError::Kind::ConnectionError;
    check(commands.size() == 1 || restart_refused, "StartVoice sent after a failure");
  }
  float last = 0.0F;
  for (const float f : posts.fractions) {
    check(std::isfinite(f) && f >= last && f <= 1.0F, "the progress left 0..1 or went back");
    last = f;
  }
  return 0;
}
