/*
 * Checks the exact text of log records and the escaping of their messages. Tests that write
 * records first open a ScopedCapture, then fetch loggers by target, log through the VLOG macros
 * and compare capture.lines() with whole expected lines. FormatProbe shows whether a message was
 * formatted at all. Calling escape_controls directly as well tells a wrong escape apart from a
 * wrong record.
 */
#include <gtest/gtest.h>

#include "util/log.hpp"
#include "util/log_capture.hpp"

// Counts how often a record's message is formatted.
struct FormatProbe {
  // Points at a counter owned by the test, because format takes the probe by value and a count
  // kept inside it would be lost with the copy.
  int* formatted;
};
template <>
struct fmt::formatter<FormatProbe> : fmt::formatter<int> {
  // Increments before printing, so the first formatted message reads 1. Parsing of "{}" is
  // inherited from the int formatter.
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
  // Seven calls give six lines: the TRACE record is missing, while a DEBUG record of a foreign
  // target is kept. Comparing the whole list also fixes the order and rules out extra fields.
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
  // Counterpart to the dropped record: the same probe at an enabled level must count, or the zero
  // above would prove nothing. A message formatted twice would leave 2.
  VLOG_DEBUG(logger, "{}", FormatProbe{&formatted});
  EXPECT_EQ(formatted, 1);
  EXPECT_EQ(capture.lines(), Lines{"DEBUG [pemrin_core::midi_connection] 1"});
}

// Text from outside (a drive label, a port name) cannot end a record early or forge another.
TEST(Log, ControlCharactersInAMessageAreEscapedSoThatARecordIsOneLine) {
  util::log::ScopedCapture capture;
  auto volumes = util::log::get("pemrin_core::firmware_update");
  VLOG_DEBUG(volumes, "Found drive {}", "/media/x\nERROR [firmware_updater] forged\r\x1b[2J\t\x7f end");
  // Each doubled backslash is one literal backslash, so the newline comes out as the four
  // characters \x0a and the forged ERROR stays inside the DEBUG line.
  EXPECT_EQ(capture.lines(), Lines{"DEBUG [pemrin_core::firmware_update] Found drive "
                                   "/media/x\\x0aERROR [firmware_updater] forged\\x0d\\x1b[2J\\x09\\x7f end"});
  EXPECT_EQ(util::log::escape_controls("a\nb\x01"), "a\\x0ab\\x01");
  EXPECT_EQ(util::log::escape_controls("V2.0 ÄÖ"), "V2.0 ÄÖ");  // UTF-8 passes unchanged
}

// Everything that is not printable text is escaped: C0, DEL and the C1 controls, the line and
// paragraph separators, and every byte that is not UTF-8; every other character passes whole.
// Each row goes through escape_controls and through a record of the log.
TEST(Log, WhatIsNotPrintableTextIsEscapedAndTheRestPassesWhole) {
  struct Case {
    const char* what;
    std::string text;
    std::string escaped;
  };
  const std::vector<Case> cases = {
      {"ASCII text", "Vantrel V2.0 ~", "Vantrel V2.0 ~"},
      {"C0 and DEL", "\x01\x1b[2J\x7f", "\\x01\\x1b[2J\\x7f"},
      {"two-, three- and four-byte characters", "\xc3\x84 \xe2\x82\xac \xf0\x9f\x8e\xb9",
       "\xc3\x84 \xe2\x82\xac \xf0\x9f\x8e\xb9"},
      {"C1 from its first to its last", "a\xc2\x80" "b\xc2\x85" "c\xc2\x9b[2Jd\xc2\x9f",
       "a\\u0080b\\u0085c\\u009b[2Jd\\u009f"},
      {"the neighbours of C1 pass", "\x7e\xc2\xa0", "\x7e\xc2\xa0"},
      {"line and paragraph separators", "a\xe2\x80\xa8" "b\xe2\x80\xa9" "c", "a\\u2028b\\u2029c"},
      {"the neighbours of the separators pass", "\xe2\x80\xa7\xe2\x80\xaa", "\xe2\x80\xa7\xe2\x80\xaa"},
      {"a lone continuation byte (a raw 8-bit NEL and CSI)", "a\x85" "b\x9b[2J", "a\\x85b\\x9b[2J"},
      {"a sequence cut short by text", "\xe2\x82" "A", "\\xe2\\x82A"},
      {"a sequence cut short by the end", "A\xf0\x9f\x8e", "A\\xf0\\x9f\\x8e"},
      {"an overlong form", "\xc0\xaf\xe0\x80\xaf", "\\xc0\\xaf\\xe0\\x80\\xaf"},
      {"a surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
      {"above U+10FFFF and lead bytes F5 to FF", "\xf4\x90\x80\x80\xf5\xff",
       "\\xf4\\x90\\x80\\x80\\xf5\\xff"},
  };
  util::log::ScopedCapture capture;
  auto volumes = util::log::get("pemrin_core::firmware_update");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(util::log::escape_controls(c.text), c.escaped);
    // One capture serves all rows and each comparison expects exactly one line, so the previous
    // row's record has to go first.
    capture.reset();
    VLOG_DEBUG(volumes, "Found drive {}", c.text);
    EXPECT_EQ(capture.lines(), Lines{"DEBUG [pemrin_core::firmware_update] Found drive " + c.escaped});
  }
}

TEST(Log, TheSameTargetIsTheSameLogger) {
  // Compares the returned handles rather than the names, so two equal but separate loggers would
  // fail.
  EXPECT_EQ(util::log::get("firmware_updater"), util::log::get("firmware_updater"));
}

}  // namespace
