#include <gtest/gtest.h>

#include "util/log.hpp"
#include "util/log_capture.hpp"

// Counts how often a record's message is formatted.
struct FormatProbe {
  int* formatted;
};
template <>
struct fmt::formatter<FormatProbe> : fmt::formatter<int> {
  auto format(FormatProbe p, fmt::format_context& ctx) const {
    return fmt::formatter<int>::format(++*p.formatted, ctx);
  }
};

namespace {

using Lines = std::vector<std::string>;

TEST(Log, LinesCarryLevelTargetAndMessageOnly) {
  util::log::ScopedCapture capture;
  auto updater = util::log::get("firmware_updater");
  auto serial = util::log::get("pemrin_core::serial_connection");
  VLOG_ERROR(updater, "Timeout");
  VLOG_WARN(serial, "odd {}", 7);
  VLOG_INFO(util::log::get("pemrin_core::firmware_update"), "Connecting to USB");
  VLOG_DEBUG(updater, "Updating USB firmware");
  VLOG_TRACE(util::log::get("pemrin_core::midi_connection"), "Opening MIDI input");
  VLOG_DEBUG(util::log::get("qt.qml.binding"), "a library's debug record");
  VLOG_INFO(util::log::get(""), "no target");
  EXPECT_EQ(capture.lines(), (Lines{
                                 "ERROR [firmware_updater] Timeout",
                                 "WARN [pemrin_core::serial_connection] odd 7",
                                 "INFO [pemrin_core::firmware_update] Connecting to USB",
                                 "DEBUG [firmware_updater] Updating USB firmware",
                                 "DEBUG [qt.qml.binding] a library's debug record",
                                 "INFO [<unnamed>] no target",
                             }));
}

TEST(Log, TraceIsDroppedBeforeItsMessageIsFormatted) {
  util::log::ScopedCapture capture;
  int formatted = 0;
  auto logger = util::log::get("pemrin_core::midi_connection");
  EXPECT_FALSE(logger->should_log(spdlog::level::trace));
  VLOG_TRACE(logger, "{}", FormatProbe{&formatted});
  EXPECT_TRUE(capture.lines().empty());
  EXPECT_EQ(formatted, 0);
  VLOG_DEBUG(logger, "{}", FormatProbe{&formatted});
  EXPECT_EQ(formatted, 1);
  EXPECT_EQ(capture.lines(), Lines{"DEBUG [pemrin_core::midi_connection] 1"});
}

// Text from outside (a drive label, a port name) cannot end a record early or forge another.
TEST(Log, ControlCharactersInAMessageAreEscapedSoThatARecordIsOneLine) {
  util::log::ScopedCapture capture;
  auto volumes = util::log::get("pemrin_core::firmware_update");
  VLOG_DEBUG(volumes, "Found drive {}", "/media/x\nERROR [firmware_updater] forged\r\x1b[2J\t\x7f end");
  EXPECT_EQ(capture.lines(), Lines{"DEBUG [pemrin_core::firmware_update] Found drive "
                                   "/media/x\\x0aERROR [firmware_updater] forged\\x0d\\x1b[2J\\x09\\x7f end"});
  EXPECT_EQ(util::log::escape_controls("a\nb\x01"), "a\\x0ab\\x01");
  EXPECT_EQ(util::log::escape_controls("V2.0 ÄÖ"), "V2.0 ÄÖ");  // UTF-8 passes unchanged
}

TEST(Log, TheSameTargetIsTheSameLogger) {
  EXPECT_EQ(util::log::get("firmware_updater"), util::log::get("firmware_updater"));
}

}  // namespace
