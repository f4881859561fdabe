// The error value of every operation that talks to the synth. Nothing is thrown across the
// core's API: a refusal, a missing port, an OS failure and a passed deadline each come back
// as an UpdateError inside a std::expected.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace pemrin_core {

// The kind of an operating system I/O error. Only TimedOut and Interrupted are told apart by
// the serial link's algorithms; the others keep what the adapters learned for the log.
enum class IoErrorKind : std::uint8_t {
  TimedOut,
  Interrupted,
  NotFound,
  PermissionDenied,
  BrokenPipe,
  WriteZero,
  Other,
};

std::string_view io_error_kind_name(IoErrorKind kind) noexcept;

// An I/O error as the OS (or the library over it) reported it.
struct IoErrorInfo {
  IoErrorKind kind = IoErrorKind::Other;
  std::string description;

  // "TimedOut: Operation timed out": the kind and the description, for Debug lines.
  [[nodiscard]] std::string debug() const;
  friend bool operator==(const IoErrorInfo&, const IoErrorInfo&) = default;
};

class UpdateError {
 public:
  enum class Kind : std::uint8_t { ConnectionError, DeviceNotFoundError, IoError, Timeout };

  static UpdateError connection_error() { return UpdateError(Kind::ConnectionError, {}); }
  static UpdateError device_not_found() { return UpdateError(Kind::DeviceNotFoundError, {}); }
  static UpdateError io_error(IoErrorInfo io) { return UpdateError(Kind::IoError, std::move(io)); }
  static UpdateError timeout() { return UpdateError(Kind::Timeout, {}); }

  [[nodiscard]] Kind kind() const noexcept { return kind_; }
  // The carried OS error; meaningful only for Kind::IoError.
  [[nodiscard]] const IoErrorInfo& io() const noexcept { return io_; }

  // "ConnectionError", "DeviceNotFoundError", "Timeout", or "IoError (description)".
  [[nodiscard]] std::string text() const;

  friend bool operator==(const UpdateError&, const UpdateError&) = default;

 private:
  UpdateError(Kind kind, IoErrorInfo io) : kind_(kind), io_(std::move(io)) {}
  Kind kind_;
  IoErrorInfo io_;
};

template <typename T = void>
using Result = std::expected<T, UpdateError>;

// Shorthand for returning an error from a function that returns Result<T>.
inline std::unexpected<UpdateError> fail(UpdateError error) {
  return std::unexpected<UpdateError>(std::move(error));
}

}  // namespace pemrin_core
