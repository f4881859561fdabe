// The platform a procedure runs on: the OS libraries behind their seams and the clock. The
// program passes the real adapters and SystemClock; tests pass the simulated synth and a
// VirtualClock.
#pragma once

#include "pemrin_core/clock.hpp"
#include "pemrin_core/platform/midi_port_library.hpp"
#include "pemrin_core/platform/serial_port_library.hpp"
#include "pemrin_core/platform/volumes.hpp"

namespace pemrin_core {

struct Platform {
  MidiPortLibrary& midi;
  SerialPortLibrary& serial;
  Volumes& volumes;
  Clock& clock;
};

}  // namespace pemrin_core
