// The voice update firmware's side of the UI board update: it sends the ready byte 0x31 when
// it starts, reads the little-endian segment count, and for each segment its offset and length;
// it erases the segment's sectors of the UI board's flash and sends 0x31, then writes each chunk
// of up to 256 bytes and answers it with 0x31. It knows where a segment ends only from the
// length it was given. A segment that does not fit the 2 MiB flash is refused by silence: the
// helper has no error byte, so it stops answering altogether.
#pragma once

#include <cstdint>
#include <vector>

#include "fault_plan.hpp"
#include "serial_line.hpp"
#include "vantrel_sim/synth.hpp"

namespace vantrel_sim::detail {

inline constexpr std::uint8_t ui_ready = 0x31;

class UiUpdatePeer {
 public:
  UiUpdatePeer(std::vector<std::uint8_t>& flash, SerialLine& line, FaultPlan& faults, const LinkTiming& timing)
      : flash_(flash), line_(line), faults_(faults), timing_(timing) {}

  void start(time_point t);
  void receive(std::uint8_t byte, time_point t);

 private:
  enum class State : std::uint8_t { Count, Header, Chunk, Done, Refused };

  void ready(time_point t, nanoseconds work, FaultKind silent_kind);
  void expect(State next, std::size_t count);
  void next_segment();

  std::vector<std::uint8_t>& flash_;
  SerialLine& line_;
  FaultPlan& faults_;
  const LinkTiming& timing_;

  State state_ = State::Count;
  std::vector<std::uint8_t> frame_;
  std::size_t expected_ = 4;
  std::uint32_t segments_left_ = 0;
  std::uint64_t write_at_ = 0;   // the next chunk's offset in the flash
  std::uint64_t remaining_ = 0;  // bytes of the segment still to come
};

}  // namespace vantrel_sim::detail
