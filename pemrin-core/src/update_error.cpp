/*
 * Turns error values into text: the debug() forms lead with a kind's name, while
 * UpdateError::text() adds detail only for I/O errors.
 */
#include "pemrin_core/update_error.hpp"

#include <string>

#include "pemrin_core/platform/midi_port_library.hpp"
#include "pemrin_core/platform/serial_port_library.hpp"

namespace pemrin_core {

// The views point at string literals, so they stay valid for the whole run.
std::string_view io_error_kind_name(IoErrorKind kind) noexcept {
  switch (kind) {
    case IoErrorKind::TimedOut: return "TimedOut";
    case IoErrorKind::Interrupted: return "Interrupted";
    case IoErrorKind::NotFound: return "NotFound";
    case IoErrorKind::PermissionDenied: return "PermissionDenied";
    case IoErrorKind::BrokenPipe: return "BrokenPipe";
    case IoErrorKind::WriteZero: return "WriteZero";
    case IoErrorKind::Other: return "Other";
  }
  // Reached only by a value outside the cases above; with no default label, compilers can warn
  // about a missing kind.
  return "Other";
}

std::string IoErrorInfo::debug() const { return std::string(io_error_kind_name(kind)) + ": " + description; }

std::string SerialOpenError::debug() const { return std::string(io_error_kind_name(kind)) + ": " + description; }

std::string MidiConnectError::debug() const {
  if (kind == Kind::PortGone) return "PortGone";
  // The text goes in unescaped, quotes included.
  return "Other(\"" + text + "\")";
}

std::string UpdateError::text() const {
  switch (kind_) {
    case Kind::ConnectionError: return "ConnectionError";
    case Kind::DeviceNotFoundError: return "DeviceNotFoundError";
    // The kind is dropped here: a WriteZero failure reads "IoError (failed to write whole
    // buffer)".
    case Kind::IoError: return "IoError (" + io_.description + ")";
    case Kind::Timeout: return "Timeout";
  }
  return "ConnectionError";
}

}  // namespace pemrin_core
