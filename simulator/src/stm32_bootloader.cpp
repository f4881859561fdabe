/*
 * Plays the serial bootloader of an STM32 against a flash image in memory. Bytes enter one at a
 * time through receive(), which gathers them in frame_ until the count set by expect() is reached
 * and then acts on the current state. A command leads through its address, count, data and
 * checksum states, with the values needed later kept in members between the steps, and ends back
 * at State::Command whether it succeeded or was refused. Injected faults can replace the answer at
 * chosen steps by a NACK or by silence. Answers go out through the line with a delay that stands
 * for erase or programming time.
 */
#include "stm32_bootloader.hpp"

#include <algorithm>
#include <numeric>

namespace vantrel_sim::detail {
namespace {

constexpr std::uint8_t cmd_get = 0x00;
constexpr std::uint8_t cmd_get_version = 0x01;
constexpr std::uint8_t cmd_get_id = 0x02;
constexpr std::uint8_t cmd_read_memory = 0x11;
constexpr std::uint8_t cmd_write_memory = 0x31;
constexpr std::uint8_t cmd_extended_erase = 0x44;
constexpr std::uint8_t sync_byte = 0x7F;

// Extended Erase's special codes (AN3155): mass erase, bank 1, bank 2.
constexpr std::uint16_t erase_mass = 0xFFFF;
constexpr std::uint16_t erase_bank1 = 0xFFFE;
constexpr std::uint16_t erase_bank2 = 0xFFFD;
// Counts from here up are codes, not numbers of pages; those other than the three above are
// refused.
constexpr std::uint16_t erase_reserved_from = 0xFFF0;

std::uint8_t xor_of(std::span<const std::uint8_t> bytes) {
  return std::accumulate(bytes.begin(), bytes.end(), std::uint8_t{0},
                         [](std::uint8_t a, std::uint8_t b) { return static_cast<std::uint8_t>(a ^ b); });
}

// The bytes 08 00 10 00 give 0x08001000. The caller must pass at least four bytes.
std::uint32_t be32(std::span<const std::uint8_t> b) {
  return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
}

}  // namespace

// Clears frame_, so bytes of the finished frame that are needed later must be copied before this
// call.
void Stm32Bootloader::expect(State next, std::size_t count) {
  state_ = next;
  expected_ = count;
  frame_.clear();
}

// The sum is made in 64 bits, so an address near 0xFFFFFFFF cannot wrap round and pass. A range
// may end exactly at the end of flash.
bool Stm32Bootloader::in_flash(std::uint64_t address, std::uint64_t length) const {
  return address >= voice_flash_base && address + length <= voice_flash_base + std::uint64_t{voice_flash_size};
}

// The SlowErase value is the whole duration in milliseconds, whatever the number of pages.
nanoseconds Stm32Bootloader::erase_time(std::size_t pages) const {
  if (faults_.has(FaultKind::SlowErase)) {
    return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(faults_.value(FaultKind::SlowErase)));
  }
  return timing_.voice_erase_per_page * static_cast<nanoseconds::rep>(pages);
}

// False means that the step is over and the machine already waits for a new command, so the caller
// must only return. If both faults strike, the NACK is sent.
bool Stm32Bootloader::step_passes(FaultKind nack_kind, FaultKind silent_kind, time_point t) {
  const bool refuse = faults_.strikes(nack_kind);
  const bool silent = faults_.strikes(silent_kind);
  if (refuse) reply(t, {nack});
  if (refuse || silent) {
    expect(State::Command, 2);
    return false;
  }
  return true;
}

void Stm32Bootloader::receive(std::uint8_t byte, time_point t) {
  if (state_ == State::Unsynced) {
    // The bootloader takes nothing but the synchronisation byte until it has answered one.
    if (byte != sync_byte) return;
    const bool refuse = faults_.strikes(FaultKind::NackSync);
    const bool silent = faults_.strikes(FaultKind::SilentSync);
    if (refuse) reply(t, {nack});
    // The state stays Unsynced after a fault, so the host can send the synchronisation byte again.
    if (refuse || silent) return;
    reply(t, {ack});
    expect(State::Command, 2);
    return;
  }

  // Once synchronised, 0x7F has no special meaning and counts as an ordinary frame byte.
  frame_.push_back(byte);
  if (frame_.size() < expected_) return;

  switch (state_) {
    case State::Unsynced: break;
    case State::Command: {
      const std::uint8_t code = frame_[0];
      // A command is followed by its complement: 0x11 must come with 0xEE.
      if (static_cast<std::uint8_t>(code ^ 0xFF) != frame_[1]) {
        reply(t, {nack});
        expect(State::Command, 2);
      } else {
        on_command(code, t);
      }
      break;
    }
    case State::ReadAddress:
      if (take_address(t)) expect(State::ReadCount, 2);
      break;
    case State::ReadCount: {
      // The count byte is one less than the length, so 0xFF asks for 256 bytes. take_address()
      // checked only the first address, so the whole range is checked here.
      const std::size_t length = std::size_t{frame_[0]} + 1;
      if (static_cast<std::uint8_t>(frame_[0] ^ 0xFF) != frame_[1] || !in_flash(address_, length)) {
        reply(t, {nack});
      } else {
        std::vector<std::uint8_t> out{ack};
        const std::size_t at = address_ - voice_flash_base;
        out.insert(out.end(), flash_.begin() + static_cast<std::ptrdiff_t>(at),
                   flash_.begin() + static_cast<std::ptrdiff_t>(at + length));
        line_.answer(t, {}, out);
      }
      expect(State::Command, 2);
      break;
    }
    case State::EraseCount: {
      erase_count_ = static_cast<std::uint16_t>((frame_[0] << 8) | frame_[1]);
      // The two count bytes stay at the front of the list because the checksum covers them too.
      erase_list_ = frame_;
      if (erase_count_ >= erase_reserved_from) {
        if (erase_count_ == erase_mass || erase_count_ == erase_bank1 || erase_count_ == erase_bank2) {
          expect(State::EraseChecksum, 1);
        } else {
          reply(t, {nack});
          expect(State::Command, 2);
        }
      } else {
        // The count is one less than the number of pages, and each page number takes two bytes: a
        // count of 2 means 3 pages, so 6 bytes.
        expect(State::ErasePages, (std::size_t{erase_count_} + 1) * 2);
      }
      break;
    }
    case State::ErasePages:
      erase_list_.insert(erase_list_.end(), frame_.begin(), frame_.end());
      expect(State::EraseChecksum, 1);
      break;
    case State::EraseChecksum: on_erase(t); break;
    case State::WriteAddress: {
      // The fault is asked for before the address is looked at, so a struck step leaves address_
      // as it was.
      if (!step_passes(FaultKind::NackWriteAddress, FaultKind::SilentWriteAddress, t)) break;
      if (take_address(t)) expect(State::WriteCount, 1);
      break;
    }
    case State::WriteCount:
      write_count_ = frame_[0];
      // Like the read count, one less than the length: 7 announces 8 data bytes.
      expect(State::WriteData, std::size_t{write_count_} + 1);
      break;
    case State::WriteData:
      data_ = frame_;
      expect(State::WriteChecksum, 1);
      break;
    case State::WriteChecksum: on_write(t); break;
  }
}

// AN3155: an address frame is four bytes, big-endian, and their XOR; a bad checksum or an
// address outside flash is answered NACK and the bootloader waits for the next command.
bool Stm32Bootloader::take_address(time_point t) {
  const std::uint32_t address = be32(frame_);
  // The length of 1 tests only the start address; the read and write steps test the full range
  // once they know their length.
  if (xor_of(std::span(frame_).first(4)) != frame_[4] || !in_flash(address, 1)) {
    reply(t, {nack});
    expect(State::Command, 2);
    return false;
  }
  address_ = address;
  reply(t, {ack});
  return true;
}

void Stm32Bootloader::on_command(std::uint8_t code, time_point t) {
  switch (code) {
    case cmd_get:
      // The 6 is one less than the bytes between it and the final ACK: the version and six command
      // codes. It has to change with the list.
      reply(t, {ack, 6, bootloader_version, cmd_get, cmd_get_version, cmd_get_id, cmd_read_memory, cmd_write_memory,
                cmd_extended_erase, ack});
      expect(State::Command, 2);
      return;
    case cmd_get_version:
      reply(t, {ack, bootloader_version, 0x00, 0x00, ack});
      expect(State::Command, 2);
      return;
    case cmd_get_id:
      // The 0x01 is again a length less one, for the two bytes of the product id, high byte first.
      reply(t, {ack, 0x01, static_cast<std::uint8_t>(voice_product_id >> 8),
                static_cast<std::uint8_t>(voice_product_id & 0xFF), ack});
      expect(State::Command, 2);
      return;
    case cmd_read_memory:
      reply(t, {ack});
      expect(State::ReadAddress, 5);
      return;
    case cmd_extended_erase:
      if (!step_passes(FaultKind::NackEraseCommand, FaultKind::SilentEraseCommand, t)) return;
      reply(t, {ack});
      expect(State::EraseCount, 2);
      return;
    case cmd_write_memory:
      // Noted before the fault check, so a first command that is refused or ignored still sets the
      // time; later ones leave it alone.
      if (!programming_.first_write_command) programming_.first_write_command = t;
      if (!step_passes(FaultKind::NackWriteCommand, FaultKind::SilentWriteCommand, t)) return;
      reply(t, {ack});
      expect(State::WriteAddress, 5);
      return;
    default:
      reply(t, {nack});
      expect(State::Command, 2);
      return;
  }
}

void Stm32Bootloader::on_erase(time_point t) {
  // Copied first, because both step_passes() and expect() may clear frame_.
  const std::uint8_t checksum = frame_[0];
  if (!step_passes(FaultKind::NackEraseList, FaultKind::SilentEraseList, t)) return;
  expect(State::Command, 2);

  std::vector<std::size_t> pages;
  if (erase_count_ == erase_mass || erase_count_ == erase_bank1 || erase_count_ == erase_bank2) {
    const std::size_t half = voice_page_count / 2;
    // Bank 1 is the lower half of the pages and bank 2 the upper half; a mass erase runs over
    // both.
    const std::size_t first = erase_count_ == erase_bank2 ? half : 0;
    const std::size_t last = erase_count_ == erase_bank1 ? half : voice_page_count;
    for (std::size_t p = first; p < last; ++p) pages.push_back(p);
  } else {
    // Starts at 2 to skip the count bytes; each pair is a page number, high byte first.
    for (std::size_t i = 2; i + 1 < erase_list_.size(); i += 2) {
      pages.push_back((std::size_t{erase_list_[i]} << 8) | erase_list_[i + 1]);
    }
  }
  const bool pages_ok = std::ranges::all_of(pages, [](std::size_t p) { return p < voice_page_count; });
  // The whole list is judged before a page is touched, so one bad page number leaves the flash
  // unchanged.
  if (xor_of(erase_list_) != checksum || !pages_ok) {
    reply(t, {nack});
    return;
  }
  for (const std::size_t p : pages) {
    std::fill_n(flash_.begin() + static_cast<std::ptrdiff_t>(p * voice_page_size), voice_page_size, std::uint8_t{0xFF});
  }
  const std::uint8_t answer[] = {ack};
  // The image is already erased at this point; only the ACK is held back for the erase time.
  line_.answer(t, erase_time(pages.size()), answer);
}

void Stm32Bootloader::on_write(time_point t) {
  const std::uint8_t checksum = frame_[0];
  const std::vector<std::uint8_t>& data = data_;
  if (!step_passes(FaultKind::NackWriteData, FaultKind::SilentWriteData, t)) return;
  expect(State::Command, 2);

  const auto offset = static_cast<std::ptrdiff_t>(address_ - voice_flash_base);
  const bool fits = in_flash(address_, data.size());
  // The range test comes first so that the scan cannot run past the image. A single byte other
  // than 0xFF refuses the write, so a chunk holding other values cannot be written again without
  // an erase.
  const bool erased = fits && std::all_of(flash_.begin() + offset, flash_.begin() + offset + std::ssize(data),
                                          [](std::uint8_t b) { return b == 0xFF; });
  // The checksum covers the count byte as well as the data: count 01 with data 0A 0B gives 00.
  if (static_cast<std::uint8_t>(write_count_ ^ xor_of(data)) != checksum || !fits || !erased) {
    reply(t, {nack});
    return;
  }
  std::ranges::copy(data, flash_.begin() + offset);
  const std::uint8_t answer[] = {ack};
  // This record and the totals below cover accepted chunks only, since refused ones have returned
  // above.
  programming_.last_data_ack = line_.answer(t, timing_.voice_write_per_chunk, answer);
  ++programming_.chunks;
  programming_.bytes += data.size();
}

}  // namespace vantrel_sim::detail
