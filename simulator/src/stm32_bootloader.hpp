// The voice processor's STM32 system bootloader as it speaks AN3155 over the USART: the
// synchronisation byte, Get, Get Version, Get ID, Read Memory, Extended Erase and Write Memory,
// each command sent as its byte and the byte's complement. It parses a byte stream, so it does
// not care how the host splits its frames into writes, and it answers NACK where the real
// bootloader refuses: a bad complement or checksum, an address outside flash, a page number out
// of range, a write into memory that is not erased.
#pragma once

#include <cstdint>
#include <vector>

#include "fault_plan.hpp"
#include "serial_line.hpp"
#include "vantrel_sim/synth.hpp"

namespace vantrel_sim::detail {

inline constexpr std::uint8_t ack = 0x79;
inline constexpr std::uint8_t nack = 0x1F;

class Stm32Bootloader {
 public:
  Stm32Bootloader(std::vector<std::uint8_t>& flash, SerialLine& line, FaultPlan& faults, const LinkTiming& timing,
                  ProgrammingTiming& programming)
      : flash_(flash), line_(line), faults_(faults), timing_(timing), programming_(programming) {}

  void receive(std::uint8_t byte, time_point t);
  [[nodiscard]] bool synchronised() const { return state_ != State::Unsynced; }

 private:
  enum class State : std::uint8_t {
    Unsynced,
    Command,
    ReadAddress,
    ReadCount,
    EraseCount,
    ErasePages,
    EraseChecksum,
    WriteAddress,
    WriteCount,
    WriteData,
    WriteChecksum,
  };

  void on_command(std::uint8_t code, time_point t);
  // Checks the address frame and answers it; true when the address is taken.
  bool take_address(time_point t);
  void on_erase(time_point t);
  void on_write(time_point t);
  void reply(time_point t, std::initializer_list<std::uint8_t> bytes) { line_.answer(t, {}, bytes); }
  // Answers NACK or nothing when the fault of this step strikes; false then.
  bool step_passes(FaultKind nack_kind, FaultKind silent_kind, time_point t);
  void expect(State next, std::size_t count);
  [[nodiscard]] bool in_flash(std::uint64_t address, std::uint64_t length) const;
  [[nodiscard]] nanoseconds erase_time(std::size_t pages) const;

  std::vector<std::uint8_t>& flash_;
  SerialLine& line_;
  FaultPlan& faults_;
  const LinkTiming& timing_;
  ProgrammingTiming& programming_;

  State state_ = State::Unsynced;
  std::vector<std::uint8_t> frame_;  // the bytes of the current field
  std::size_t expected_ = 0;         // how many bytes the current field has
  std::uint32_t address_ = 0;
  std::uint16_t erase_count_ = 0;    // as sent: pages - 1, or a special erase code
  std::vector<std::uint8_t> erase_list_;  // the count bytes and page numbers, for the checksum
  std::uint8_t write_count_ = 0;     // as sent: bytes - 1
  std::vector<std::uint8_t> data_;   // a Write Memory's data, waiting for its checksum
};

}  // namespace vantrel_sim::detail
