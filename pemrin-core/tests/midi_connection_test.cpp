// MidiConnection on a MIDI system of named ports: which ports it takes, what it leaves open
// when something is missing or refused, the order of closing, the release of the handler,
// and its Trace lines.
#include "pemrin_core/midi_connection.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fake_midi_library.hpp"
#include "trace_level.hpp"
#include "util/log_capture.hpp"

namespace pemrin_core {
namespace {

using fakes::FakeMidiLibrary;
using Bytes = std::vector<std::uint8_t>;
using Lines = std::vector<std::string>;
using Names = std::vector<std::optional<std::string>>;
using Events = std::vector<std::string>;

// GoogleTest builds a new fixture for each test, so the event list and the captured lines start
// out fresh. A test that runs several cases in a loop has to reset them itself.
class MidiConnectionTest : public ::testing::Test {
 protected:
  FakeMidiLibrary library;
  util::log::ScopedCapture capture;
  fakes::ScopedTraceLevel trace{"pemrin_core::midi_connection"};

  // A handler that keeps what it is given and holds `token`, so a test can see its release.
  std::shared_ptr<std::vector<Bytes>> received = std::make_shared<std::vector<Bytes>>();
  // The lambda captures a copy of the shared pointer, not the fixture, so each live copy of the
  // handler adds one to the use count. The bytes are copied because the span does not own them.
  MidiInputHandler handler() {
    return [received = received](std::uint64_t, std::span<const std::uint8_t> m) {
      received->emplace_back(m.begin(), m.end());
    };
  }
  // A count of 1 means only the fixture's own pointer is left; a connection that still keeps its
  // handler makes it at least 2.
  bool handler_released() const { return received.use_count() == 1; }
};

TEST_F(MidiConnectionTest, TakesTheFirstPortWhoseNameStartsWithTheProductName) {
  struct Case {
    Names names;
    std::optional<unsigned> chosen;
  };
  // Each row gives one list, used for both directions, and the index expected from it. With
  // "Other", "Vantrel 1", "Vantrel 2" both later names match, and the lower index, 1, must win.
  // The row without a choice holds near misses: a letter short, the name further in, other case, a
  // leading space.
  const std::vector<Case> cases = {
      {{"Vantrel"}, 0},
      {{"Vantrel MIDI 1"}, 0},
      {{"Vantrel:midi_out"}, 0},  // JACK: "client:port"
      {{"Other", "Vantrel 1", "Vantrel 2"}, 1},
      {{std::nullopt, "Vantrel"}, 1},  // an unreadable name does not match
      {{"Vantre", "My Vantrel", "vantrel", "VANTREL", " Vantrel"}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    // back() on an empty vector is undefined, so the empty list gets its label first.
    SCOPED_TRACE(c.names.empty() ? std::string("no ports") : c.names.back().value_or("unreadable"));
    library.inputs = c.names;
    library.outputs = c.names;
    // The library is shared by all rows; without this the previous row's events would be compared
    // again.
    library.events.clear();
    {
      // The inner scope ends the connection before the events are compared, so the two close
      // entries are already in the list.
      const auto connection = MidiConnection::connect(library, handler());
      ASSERT_EQ(connection.has_value(), c.chosen.has_value());
      if (!c.chosen) {
        EXPECT_EQ(connection.error(), UpdateError::device_not_found());
        EXPECT_EQ(library.events, Events{"list inputs"});  // the outputs are never looked at
        continue;
      }
    }
    // Rows without a chosen port have left through the continue, so the optional holds a value
    // here.
    const auto n = std::to_string(*c.chosen);
    EXPECT_EQ(library.events, (Events{"list inputs", "open input " + n + " as Vantrel", "list outputs",
                                      "open output " + n + " as Vantrel", "close input " + n,
                                      "close output " + n}));
  }
  // Checked once after the loop, this covers the handlers of the rows that found nothing as well
  // as those of the closed connections.
  EXPECT_TRUE(handler_released());
}

TEST_F(MidiConnectionTest, InputAndOutputAreEachTheFirstMatchOfTheirOwnList) {
  // The two lists are ordered differently on purpose: the input match is "Vantrel A" at 1, the
  // output match "Vantrel B" at 0. The sides are not paired by name or by index.
  library.inputs = {"Other", "Vantrel A", "Vantrel B"};
  library.outputs = {"Vantrel B", "Vantrel A"};
  const auto connection = MidiConnection::connect(library, handler());
  ASSERT_TRUE(connection.has_value());
  // The connection is still in scope, so no close entries may appear yet.
  EXPECT_EQ(library.events,
            (Events{"list inputs", "open input 1 as Vantrel", "list outputs", "open output 0 as Vantrel"}));
  EXPECT_EQ(capture.lines(), (Lines{"TRACE [pemrin_core::midi_connection] Opening MIDI input",
                                    "TRACE [pemrin_core::midi_connection] Opening MIDI output"}));
}

TEST_F(MidiConnectionTest, AnInputWithoutAnOutputIsClosedAgain) {
  library.inputs = {"Vantrel"};
  library.outputs = {"Other"};
  const auto connection = MidiConnection::connect(library, handler());
  ASSERT_FALSE(connection.has_value());
  EXPECT_EQ(connection.error(), UpdateError::device_not_found());
  // The input is opened before the outputs are listed, so the failed connect has to close it
  // itself. The result is still in scope here, so the close cannot come from the end of the test.
  EXPECT_EQ(library.events, (Events{"list inputs", "open input 0 as Vantrel", "list outputs", "close input 0"}));
  EXPECT_TRUE(handler_released());
}

// A port held by another program, one that went away between the listing and the
// connecting, and a listing without the synth's port because a MIDI system did not answer:
// each is a ConnectionError with the library's error as one Trace line.
TEST_F(MidiConnectionTest, APortThatCannotBeOpenedIsAConnectionErrorWithOneTraceLine) {
  enum class Side : std::uint8_t { Input, Output };
  enum class Why : std::uint8_t { Refused, Vanished, Unanswered };
  struct Case {
    Side side;
    Why why;
    Events events;
    std::string trace;
  };
  const std::string refused = "TRACE [pemrin_core::midi_connection] Other(\"held by another program\")";
  const std::string gone = "TRACE [pemrin_core::midi_connection] PortGone";
  const std::string unanswered = "TRACE [pemrin_core::midi_connection] Other(\"no answer\")";
  // A failed open leaves no "open" entry, and a failure on the input side ends the attempt before
  // the outputs are listed.
  const Events input_only = {"list inputs"};
  const Events input_closed = {"list inputs", "open input 0 as Vantrel", "list outputs", "close input 0"};
  const std::vector<Case> cases = {
      {Side::Input, Why::Refused, input_only, refused},
      {Side::Output, Why::Refused, input_closed, refused},
      {Side::Input, Why::Vanished, input_only, gone},
      {Side::Output, Why::Vanished, input_closed, gone},
      {Side::Input, Why::Unanswered, input_only, unanswered},
      {Side::Output, Why::Unanswered, input_closed, unanswered},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.trace + (c.side == Side::Input ? " input" : " output"));
    // A whole new library drops the refused, vanished and unanswered settings of the row before,
    // which would otherwise add up.
    library = FakeMidiLibrary{};
    library.inputs = {"Vantrel"};
    library.outputs = {"Vantrel"};
    // The list is emptied too, because an unanswered system only matters when no listed port
    // matches.
    if (c.why == Why::Unanswered) {
      (c.side == Side::Input ? library.inputs : library.outputs).clear();
      (c.side == Side::Input ? library.unanswered_inputs : library.unanswered_outputs) =
          MidiConnectError{MidiConnectError::Kind::Other, "no answer"};
    } else {
      auto& ports = c.why == Why::Refused ? (c.side == Side::Input ? library.refused_inputs : library.refused_outputs)
                                          : (c.side == Side::Input ? library.vanished_inputs : library.vanished_outputs);
      // The set holds port indexes, and the only port listed on either side is 0.
      ports.insert(0);
    }
    capture.reset();
    const auto connection = MidiConnection::connect(library, handler());
    ASSERT_FALSE(connection.has_value());
    EXPECT_EQ(connection.error(), UpdateError::connection_error());
    EXPECT_EQ(library.events, c.events);
    // An input failure must not log the output line; an output failure logs both openings before
    // the error.
    EXPECT_EQ(capture.lines(), c.side == Side::Input ? (Lines{"TRACE [pemrin_core::midi_connection] Opening MIDI input", c.trace})
                                                     : (Lines{"TRACE [pemrin_core::midi_connection] Opening MIDI input",
                                                              "TRACE [pemrin_core::midi_connection] Opening MIDI output",
                                                              c.trace}));
    EXPECT_TRUE(handler_released());
    EXPECT_EQ(library.open_input_count(), 0u);
  }
}

// A MIDI system that did not answer costs nothing when another system lists the synth.
TEST_F(MidiConnectionTest, ASynthListedBesideASystemThatDidNotAnswerIsConnected) {
  library.inputs = {"Vantrel"};
  library.outputs = {"Vantrel"};
  library.unanswered_inputs = library.unanswered_outputs = MidiConnectError{MidiConnectError::Kind::Other, "no answer"};
  const auto connection = MidiConnection::connect(library, handler());
  ASSERT_TRUE(connection.has_value()) << connection.error().text();
  EXPECT_EQ(library.events, (Events{"list inputs", "open input 0 as Vantrel", "list outputs", "open output 0 as Vantrel"}));
}

TEST_F(MidiConnectionTest, TheHandlerGetsMessagesUntilTheConnectionIsDropped) {
  library.inputs = {"Vantrel"};
  library.outputs = {"Vantrel"};
  {
    auto connection = MidiConnection::connect(library, handler());
    ASSERT_TRUE(connection.has_value());
    library.deliver({0x90, 0x40, 0x7F});
    library.deliver({0xF8});
    // While the connection lives it must hold the handler, which makes the check after the scope
    // meaningful.
    EXPECT_FALSE(handler_released());
  }
  EXPECT_EQ(*received, (std::vector<Bytes>{{0x90, 0x40, 0x7F}, {0xF8}}));
  EXPECT_TRUE(handler_released());
  EXPECT_EQ(library.open_input_count(), 0u);
}

TEST_F(MidiConnectionTest, MovingAConnectionOverAnotherClosesTheOther) {
  library.inputs = {"Vantrel"};
  library.outputs = {"Vantrel"};
  auto first = MidiConnection::connect(library, handler());
  // This handler captures nothing, so the use count follows the first connection's handler alone.
  auto second = MidiConnection::connect(library, [](std::uint64_t, std::span<const std::uint8_t>) {});
  ASSERT_TRUE(first.has_value() && second.has_value());
  // Drops the listing and opening entries of both connections, leaving only what the move causes.
  library.events.clear();
  *first = std::move(*second);
  // Both connections use port 0, so these entries alone do not tell which one closed; the released
  // handler shows that it was the first. A single pair also shows that the moved-from object
  // closed nothing.
  EXPECT_EQ(library.events, (Events{"close input 0", "close output 0"}));
  EXPECT_TRUE(handler_released());
  // The connection moved in keeps its own handler, and only that one is still open.
  EXPECT_EQ(library.deliver({0xF8}), 1u);
  // The one delivery counted above went to the second handler, so nothing may have reached the
  // first.
  EXPECT_TRUE(received->empty());
}

TEST_F(MidiConnectionTest, SendCommandSendsTheEightBytesAndPassesTheSendErrorOn) {
  library.inputs = {"Vantrel"};
  library.outputs = {"Vantrel"};
  auto connection = MidiConnection::connect(library, handler());
  ASSERT_TRUE(connection.has_value());
  EXPECT_TRUE(connection->send_command(SynthCommand::RequestVersion).has_value());
  EXPECT_EQ(library.sent, (std::vector<Bytes>{{0xF0, 0x00, 0x21, 0x3F, 0x7E, 0x03, 0x04, 0xF7}}));

  // Set only after the first send, so the same open connection is seen to succeed and then to
  // fail.
  library.send_error = MidiSendError{"device gone"};
  const auto sent = connection->send_command(SynthCommand::StartVoice);
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().text, "device gone");
}

}  // namespace
}  // namespace pemrin_core
