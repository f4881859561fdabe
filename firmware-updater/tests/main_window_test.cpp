// The window's bindings and geometry, read from the live item tree of the real MainWindow.qml
// on the offscreen platform: visibility, enabled buttons, bound texts, the progress bar, the
// connecting animation, positions and sizes, colours, the icon and the credit panel.
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <string>
#include <vector>

#include <thread>

#include <QColor>
#include <QGuiApplication>
#include <QPalette>
#include <QFile>
#include <QIcon>
#include <QImage>
#include <QJSValue>
#include <QQmlContext>
#include <QQmlProperty>
#include <QtGlobal>

#include "qt_log.hpp"
#include "util/fatal_error.hpp"
#include "util/log_capture.hpp"
#include "window_icon.hpp"
#include "window_fixture.hpp"

namespace firmware_updater::testing {
namespace {

// Goes through the property system, so the same helper reads a text item and a button, such as
// websiteButton, without naming the class of either.
QString text_of(QQuickItem* text) { return text->property("text").toString(); }
// An object without a color property gives an invalid QColor here, so a comparison with a real
// colour fails instead of crashing.
QColor colour_of(QObject* object) { return object->property("color").value<QColor>(); }

// ---- visibility ----------------------------------------------------------------------------

struct Visible {
  // The order matters: the rows of visibility_cases and the seen value in the test fill these
  // fields by position, and a swap between two bools would still compile.
  bool help, connecting, overlay, main, idle, updating, error, done;
  friend bool operator==(const Visible&, const Visible&) = default;
  // GoogleTest finds this operator and prints both sides of a failed comparison with named fields;
  // without it the message would be a raw dump of bytes.
  friend std::ostream& operator<<(std::ostream& out, const Visible& v) {
    return out << "help " << v.help << " connecting " << v.connecting << " overlay " << v.overlay << " main "
               << v.main << " idle " << v.idle << " updating " << v.updating << " error " << v.error << " done "
               << v.done;
  }
};

// One row of inputs, with the visibility expected for all eight items. The columns follow the
// order of the fields in Visible.
struct VisibilityCase {
  UpdateState state;
  bool connecting;
  bool show_info;
  Visible expected;
};

using State = UpdateState;
// All sixteen combinations of four states and two flags. Help shows when not connecting, and the
// overlay follows show_info even while connecting. The main content needs both flags off, and only
// then does the one panel that belongs to the state show. With both flags set, the connecting text
// and the overlay are visible together.
const VisibilityCase visibility_cases[] = {
    //                                         help   conn   over   main   idle   upd    err    done
    {State::idle, false, false, {true, false, false, true, true, false, false, false}},
    {State::updating, false, false, {true, false, false, true, false, true, false, false}},
    {State::error, false, false, {true, false, false, true, false, false, true, false}},
    {State::done, false, false, {true, false, false, true, false, false, false, true}},
    {State::idle, false, true, {true, false, true, false, false, false, false, false}},
    {State::updating, false, true, {true, false, true, false, false, false, false, false}},
    {State::error, false, true, {true, false, true, false, false, false, false, false}},
    {State::done, false, true, {true, false, true, false, false, false, false, false}},
    {State::idle, true, false, {false, true, false, false, false, false, false, false}},
    {State::updating, true, false, {false, true, false, false, false, false, false, false}},
    {State::error, true, false, {false, true, false, false, false, false, false, false}},
    {State::done, true, false, {false, true, false, false, false, false, false, false}},
    {State::idle, true, true, {false, true, true, false, false, false, false, false}},
    {State::updating, true, true, {false, true, true, false, false, false, false, false}},
    {State::error, true, true, {false, true, true, false, false, false, false, false}},
    {State::done, true, true, {false, true, true, false, false, false, false, false}},
};

// isVisible reports effective visibility, which includes the parents. That is why the panel for
// the current state reads as hidden in the rows where the main content is hidden.
TEST_F(WindowTest, EachGroupIsVisibleExactlyWhenItsConditionHolds) {
  for (const auto& c : visibility_cases) {
    SCOPED_TRACE(::testing::Message() << "state " << static_cast<int>(c.state) << " connecting " << c.connecting
                                      << " show-info " << c.show_info);
    // A fresh window for each row; show-info is reached through the help button, the only
    // thing that changes it.
    SetUp();
    // The order of the next steps matters. The help button is hidden while connecting, so the
    // version is set first, then the button is clicked, and only then is the version emptied again
    // for the connecting rows. That way show-info is already on when connecting comes back.
    face().set_state(c.state);
    connect_synth();
    if (c.show_info) click(item("helpButton"));
    // Stops here if the click did not take effect, since the visibilities below would then be
    // compared with the wrong row.
    ASSERT_EQ(show_info(), c.show_info);
    if (c.connecting) face().set_synth_version({});
    const Visible seen{item("helpButton")->isVisible(), item("connectingText")->isVisible(),
                       item("infoOverlay")->isVisible(),  item("mainContent")->isVisible(),
                       item("idlePanel")->isVisible(),    item("updatingPanel")->isVisible(),
                       item("errorText")->isVisible(),    item("doneText")->isVisible()};
    EXPECT_EQ(seen, c.expected);
  }
}

// The synth version is never set here. State and status are written first to show that neither of
// them takes the window out of its connecting text.
TEST_F(WindowTest, ANewWindowShowsOnlyTheConnectingText) {
  face().set_state(UpdateState::updating);
  face().set_status(QStringLiteral("Erasing..."));
  for (const char* hidden : {"helpButton", "infoOverlay", "mainContent", "startButton", "exitButton"}) {
    EXPECT_FALSE(item(hidden)->isVisible()) << hidden;
  }
  EXPECT_TRUE(item("connectingText")->isVisible());
}

TEST_F(WindowTest, EmptyingTheSynthVersionBringsTheConnectingTextBack) {
  connect_synth();
  face().set_target_version(QStringLiteral("V2.0"));
  EXPECT_EQ(text_of(item("synthVersionText")), QStringLiteral("V1.2"));
  EXPECT_EQ(text_of(item("targetVersionText")), QStringLiteral("V2.0"));
  EXPECT_TRUE(item("idlePanel")->isVisible());

  // An empty version is the whole condition: state and target version are left as they were, yet
  // the main content goes away.
  face().set_synth_version({});
  EXPECT_TRUE(item("connectingText")->isVisible());
  EXPECT_FALSE(item("helpButton")->isVisible());
  EXPECT_FALSE(item("mainContent")->isVisible());
}

// ---- buttons -------------------------------------------------------------------------------

struct EnabledCase {
  UpdateState state;
  bool start;
  bool exit;
};
// Exit is off in one state only, updating; Start is on in one state only, idle. The test walks
// these rows on a single window, so it also covers buttons that must come back after having been
// disabled.
const EnabledCase enabled_cases[] = {
    {State::idle, true, true},
    {State::updating, false, false},
    {State::error, false, true},
    {State::done, false, true},
};

TEST_F(WindowTest, StartOnlyInIdleExitUnlessUpdatingTheOthersAlways) {
  connect_synth();
  for (const auto& c : enabled_cases) {
    SCOPED_TRACE(static_cast<int>(c.state));
    face().set_state(c.state);
    EXPECT_EQ(item("startButton")->isEnabled(), c.start);
    EXPECT_EQ(item("exitButton")->isEnabled(), c.exit);
    // isEnabled is separate from visibility, so these buttons can be checked without opening the
    // overlay first.
    for (const char* always : {"helpButton", "websiteButton", "releaseNotesButton"}) {
      EXPECT_TRUE(item(always)->isEnabled()) << always;
    }
  }
}

// Counts handler calls through a run of clicks. The counters are never reset, so each expectation
// is the total so far, and a stray call at an earlier step would show up in the later ones too.
TEST_F(WindowTest, ButtonsRaiseTheirHandlersOnlyWhenEnabledAndShown) {
  int start = 0;
  int exit = 0;
  int website = 0;
  int release_notes = 0;
  face().set_start_clicked_handler([&] {
    ++start;
    // A handler may write the window: the Start handler does.
    face().set_state(UpdateState::updating);
  });
  face().set_exit_clicked_handler([&] { ++exit; });
  face().set_website_clicked_handler([&] { ++website; });
  face().set_release_notes_clicked_handler([&] { ++release_notes; });
  connect_synth();

  // The handler sets the state to updating during this very click, so the button is disabled by
  // its own activation and the next click must leave the count at 1.
  click(item("startButton"));
  EXPECT_EQ(start, 1);
  EXPECT_FALSE(item("startButton")->isEnabled());
  click(item("startButton"));  // disabled now
  click(item("exitButton"));   // disabled while updating
  EXPECT_EQ(start, 1);
  EXPECT_EQ(exit, 0);

  face().set_state(UpdateState::done);
  click(item("exitButton"));
  EXPECT_EQ(exit, 1);

  // The overlay hides Start and Exit: a click where Exit was reaches nothing.
  const QPointF exit_centre = item("exitButton")->mapToScene(QPointF(20, 20));
  // The scene position of Exit was taken before this click, while the button was still laid out
  // and shown.
  click(item("helpButton"));
  // Sent to the window by position instead of through the item, so event delivery decides what
  // lies under the point. The count stays at 1 if nothing passes the click on to Exit.
  QTest::mouseClick(quick(), Qt::LeftButton, Qt::NoModifier, exit_centre.toPoint());
  EXPECT_EQ(exit, 1);

  click(item("websiteButton"));
  click(item("releaseNotesButton"));
  EXPECT_EQ(website, 1);
  EXPECT_EQ(release_notes, 1);
}

TEST_F(WindowTest, AFocusedButtonIsActivatedBySpaceAndLineFeedButNotOtherKeys) {
  int exit = 0;
  face().set_exit_clicked_handler([&] { ++exit; });
  connect_synth();
  // Keys sent to the window go to the item with active focus, so the button needs it before the
  // first key; the assertion after this ends the test early if it did not get it.
  item("exitButton")->forceActiveFocus();
  ASSERT_TRUE(item("exitButton")->hasActiveFocus());

  QTest::keyClick(quick(), Qt::Key_Space);
  EXPECT_EQ(exit, 1);
  QTest::keyClick(quick(), Qt::Key_Return);
  EXPECT_EQ(exit, 2);
  // A key whose text is a line feed.
  QTest::sendKeyEvent(QTest::Click, quick(), Qt::Key_unknown, QStringLiteral("\n"), Qt::NoModifier);
  EXPECT_EQ(exit, 3);
  const int before = exit;
  // A letter and then Tab. Tab comes last because it can move the focus to another item, after
  // which further keys would no longer test this button.
  QTest::keyClick(quick(), Qt::Key_A);
  QTest::keyClick(quick(), Qt::Key_Tab, Qt::NoModifier);
  EXPECT_EQ(exit, before);
}

TEST_F(WindowTest, AButtonWithoutHandlerDoesNothing) {
  connect_synth();
  click(item("startButton"));
  EXPECT_EQ(face().state(), UpdateState::idle);
  click(item("helpButton"));
  click(item("websiteButton"));
  click(item("releaseNotesButton"));
  // Setting a handler and then clearing it with nullptr must leave the same condition as never
  // having set one.
  face().set_start_clicked_handler([] {});
  face().set_start_clicked_handler(nullptr);
  // Raised directly, since the help click above opened the overlay and Start is hidden beneath it,
  // out of reach of the mouse.
  face().startClicked();
  EXPECT_EQ(face().state(), UpdateState::idle);
}

TEST_F(WindowTest, HelpTogglesTheOverlayAndItsIconWithoutMoving) {
  connect_synth();
  auto* help = item("helpButton");
  // icon.source is a grouped property, which QObject::property cannot resolve by its dotted name;
  // QQmlProperty can. Only the file name is compared, so the folder of the icon does not matter.
  const auto icon_source = [&] { return QQmlProperty::read(help, QStringLiteral("icon.source")).toUrl().fileName(); };
  const QRectF where = geometry(help);
  // The button touches the right edge of the window: 350 + 50 = 400.
  EXPECT_EQ(where, QRectF(350, 0, 50, 30));
  EXPECT_EQ(icon_source(), QStringLiteral("help_circle.svg"));

  click(help);
  EXPECT_TRUE(show_info());
  EXPECT_EQ(icon_source(), QStringLiteral("cross.svg"));
  EXPECT_EQ(geometry(help), where);

  click(help);
  EXPECT_FALSE(show_info());
  EXPECT_EQ(icon_source(), QStringLiteral("help_circle.svg"));
  EXPECT_EQ(geometry(help), where);
  EXPECT_EQ(QQmlProperty::read(help, QStringLiteral("icon.width")).toInt(), 20);
  EXPECT_EQ(QQmlProperty::read(help, QStringLiteral("icon.height")).toInt(), 20);
}

// ---- texts ---------------------------------------------------------------------------------

struct StatusCase {
  std::int32_t stage;
  std::int32_t count;
  const char* status;
  const char* line;
};
// The numbers are shown as given, with no clamping: stage 12 of 4 and a count of -7 both appear
// unchanged. An empty status still leaves the space after the count, as in the first row.
const StatusCase status_cases[] = {
    {3, 4, "", "3/4 "},
    {1, 4, "Connecting...", "1/4 Connecting..."},
    {-1, 4, "Erasing...", "-1/4 Erasing..."},
    {12, 4, "Programming...", "12/4 Programming..."},
    {0, -7, "x", "0/-7 x"},
};

TEST_F(WindowTest, StatusLineIsStageSlashCountSpaceStatus) {
  connect_synth();
  face().set_state(UpdateState::updating);
  for (const auto& c : status_cases) {
    face().set_stage(c.stage);
    face().set_stage_count(c.count);
    face().set_status(QString::fromUtf8(c.status));
    EXPECT_EQ(text_of(item("statusText")), QString::fromUtf8(c.line));
  }
}

TEST_F(WindowTest, OutsideTextIsShownAsPlainText) {
  connect_synth();
  const QString markup = QStringLiteral("<b>V1.2</b> &amp;");
  face().set_synth_version(markup);
  face().set_status(markup);
  face().set_error_message(markup);
  for (const char* name : {"synthVersionText", "statusText", "errorText", "targetVersionText"}) {
    // The text property hands back the source string even when the item would render it as markup,
    // so comparing strings proves nothing about the display. The format has to be checked on its
    // own.
    EXPECT_EQ(item(name)->property("textFormat").toInt(), 0 /* Text.PlainText */) << name;
  }
  EXPECT_EQ(text_of(item("synthVersionText")), markup);
  EXPECT_EQ(text_of(item("errorText")), markup);
}

struct TooltipCase {
  QString version;
  bool shown;  // elided in its row, so shown whole in a tooltip on hover
};

// Runs once with a version that fits and once with one that does not. The hover is the same in
// both, so only the elision can make the difference.
TEST_F(WindowTest, TheVersionsTooltipShowsOnHoverOnlyWhenTheVersionIsElided) {
  const TooltipCase cases[] = {{QStringLiteral("V1.3"), false}, {longest_version(), true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version.left(24).toStdString());
    SetUp();  // a fresh window, with nothing hovered
    face().set_synth_version(c.version);
    QQuickItem* version = item("synthVersionText");
    // Checks the premise of the row: if the long version happened to fit, or the short one did
    // not, the tooltip result would mean nothing.
    ASSERT_EQ(version->property("truncated").toBool(), c.shown);
    // The tooltip is an attached property. Its type name is resolved through the imports of a QML
    // context, which is why the context of the item is passed along.
    auto* tip = QQmlProperty(version, QStringLiteral("ToolTip.toolTip"), qmlContext(version)).read().value<QObject*>();
    ASSERT_NE(tip, nullptr);

    QTest::mouseMove(quick(), version->mapToScene(QPointF(version->width() / 2, version->height() / 2)).toPoint());
    // Read straight after the move with no waiting, so a tooltip that appears only after a delay
    // would fail the long case.
    EXPECT_EQ(tip->property("visible").toBool(), c.shown);
    // Leaving the row takes it away again.
    QTest::mouseMove(quick(), QPoint(4, 296));
    EXPECT_FALSE(tip->property("visible").toBool());
  }
}

TEST_F(WindowTest, ErrorTextKeepsItsLinesUnwrappedAndCentred) {
  connect_synth();
  const QString message = QStringLiteral(
      "Error connecting to Vantrel.\nPlease check the cable.\n\n"
      "A line that is longer than the panel area of the window");
  face().set_error_message(message);
  face().set_state(UpdateState::error);
  auto* error = item("errorText");
  auto* panel = item("panelArea");
  EXPECT_EQ(text_of(error), message);
  // The message holds three line feeds, and the blank line between two of them counts as a line as
  // well, which makes four.
  EXPECT_EQ(error->property("lineCount").toInt(), 4);
  // Its natural width is more than the panel's: it shrinks to the panel instead of running
  // off both edges, still one line per line feed.
  EXPECT_GT(error->implicitWidth(), panel->width());
  EXPECT_EQ(error->width(), panel->width());
  EXPECT_LE(error->property("paintedWidth").toDouble(), panel->width());
  // fontInfo describes the font really used after fitting, while the font property checked at the
  // end still holds the requested 18. Both are needed: the size drawn must be smaller although the
  // request has not changed.
  const int shown_size = error->property("fontInfo").value<QJSValue>().property(QStringLiteral("pixelSize")).toInt();
  EXPECT_GT(shown_size, 0);
  EXPECT_LT(shown_size, 18);
  EXPECT_EQ(error->height(), error->implicitHeight());
  // The width was found equal to the panel's 384, so this comes to 0; the height is free, so the
  // vertical centring below is the one that gives a real offset.
  EXPECT_DOUBLE_EQ(error->x(), (384 - error->width()) / 2);
  EXPECT_DOUBLE_EQ(error->y(), (170 - error->height()) / 2);
  EXPECT_EQ(error->property("font").value<QFont>().pixelSize(), 18);
}

struct ClockCase {
  double t;
  const char* text;
};
const ClockCase clock_cases[] = {
    {0.0, "Connecting.  "},    {499.9, "Connecting.  "},  {500.0, "Connecting.  "},  {500.1, "Connecting.. "},
    {999.9, "Connecting.. "},  {1000.0, "Connecting.. "}, {1000.1, "Connecting..."}, {1499.9, "Connecting..."},
    {1500.0, "Connecting.  "}, {1500.1, "Connecting.  "}, {2000.1, "Connecting.. "}, {4000.25, "Connecting..."},
};

TEST_F(WindowTest, ConnectingTextFollowsTheAnimationClock) {
  auto* text = item("connectingText");
  for (const auto& c : clock_cases) {
    // Overwrites the property that the running animation drives. No events are processed between
    // this write and the reads below, so the animation cannot change the value in between.
    text->setProperty("clock", c.t);
    EXPECT_EQ(text_of(text), QString::fromLatin1(c.text)) << "t = " << c.t;
    // Ten letters and three places for dots, with spaces filling the unused ones.
    EXPECT_EQ(text_of(text).size(), 13);
  }
}

TEST_F(WindowTest, ConnectingClockRunsOnlyWhileTheTextShows) {
  auto* clock = quick()->findChild<QObject*>(QStringLiteral("connectingClock"));
  ASSERT_NE(clock, nullptr);
  EXPECT_TRUE(clock->property("running").toBool());
  auto* text = item("connectingText");
  const double before = text->property("clock").toDouble();
  // Processes events until the animation has moved the value, and gives false on timeout. This
  // shows that the clock really advances, not merely that it claims to be running.
  EXPECT_TRUE(QTest::qWaitFor([&] { return text->property("clock").toDouble() != before; }));
  connect_synth();
  EXPECT_FALSE(clock->property("running").toBool());
  face().set_synth_version({});
  EXPECT_TRUE(clock->property("running").toBool());
}

// ---- progress bar --------------------------------------------------------------------------

struct ProgressCase {
  float progress;
  bool indeterminate;
  double position;
};
// Values outside 0 to 1 are pulled to the nearer end: -0.2 gives 0 and 1.5 gives 1. The last row
// shows that the indeterminate flag leaves the position alone.
const ProgressCase progress_cases[] = {
    {-0.2F, false, 0.0}, {0.0F, false, 0.0}, {0.5F, false, 0.5}, {1.0F, false, 1.0}, {1.5F, false, 1.0},
    {0.5F, true, 0.5},
};

TEST_F(WindowTest, ProgressBarFillIsClampedAndShownAtOnce) {
  connect_synth();
  face().set_state(UpdateState::updating);
  auto* bar = item("progressBar");
  for (const auto& c : progress_cases) {
    SCOPED_TRACE(c.progress);
    face().set_progress(c.progress);
    face().set_progress_indeterminate(c.indeterminate);
    // Read straight after the write: no transition stands between.
    EXPECT_NEAR(bar->property("position").toDouble(), c.position, 1e-6);
    EXPECT_EQ(bar->property("indeterminate").toBool(), c.indeterminate);
  }
  // The panel area is 384 wide, less 8 on each side.
  EXPECT_EQ(geometry(bar, item("updatingPanel")).width(), 368);
  EXPECT_EQ(bar->height(), 25);
}

// ---- geometry ------------------------------------------------------------------------------

TEST_F(WindowTest, GroupsSitWhereTheBoxRulesPutThem) {
  connect_synth();
  EXPECT_EQ(geometry(item("helpButton")), QRectF(350, 0, 50, 30));
  // The panel ends at 31 + 170 = 201, and the button row starts 8 below that, at 209.
  EXPECT_EQ(geometry(item("panelArea")), QRectF(8, 31, 384, 170));
  auto* row = item("buttonRow");
  EXPECT_EQ(geometry(row), QRectF(8, 209, 384, 60));

  auto* start = item("startButton");
  auto* exit = item("exitButton");
  // The row is 384 wide; padding of 8 at both ends and a gap of 8 leave 360 for the two buttons.
  // Each gets its implicit width plus half of what remains, which reduces to this formula. With
  // implicit widths of 100 and 60, 200 remain, so Start is 200 wide and Exit 160.
  const double start_width = (360 + start->implicitWidth() - exit->implicitWidth()) / 2;
  EXPECT_EQ(geometry(start, row), QRectF(8, 8, start_width, 44));
  EXPECT_EQ(geometry(exit, row), QRectF(8 + start_width + 8, 8, 360 - start_width, 44));

  click(item("helpButton"));
  auto* info_row = item("infoRow");
  // Centred vertically: (300 - 70) / 2 = 115. The two buttons and their gap take 120 + 8 + 120 =
  // 248, so the first starts at (400 - 248) / 2 = 76 and the second at 76 + 120 + 8 = 204.
  EXPECT_EQ(geometry(info_row), QRectF(0, 115, 400, 70));
  EXPECT_EQ(geometry(item("websiteButton"), info_row), QRectF(76, 8, 120, 50));
  EXPECT_EQ(geometry(item("releaseNotesButton"), info_row), QRectF(204, 8, 120, 50));
  EXPECT_EQ(text_of(item("websiteButton")), QStringLiteral("Kestrune\nWebsite"));
  // A square in the bottom right corner, ending at 400 and 300.
  EXPECT_EQ(geometry(item("qtCredit")), QRectF(300, 200, 100, 100));
}

TEST_F(WindowTest, IdlePanelRowsAreCentredInTheirColumn) {
  connect_synth();
  face().set_target_version(QStringLiteral("V2.0 (DOWNGRADING!)"));
  auto* panel = item("idlePanel");
  auto* first = item("pressStartText");
  auto* last = item("targetVersionText");
  const QRectF top = geometry(first, panel);
  const QRectF bottom = geometry(last, panel);
  EXPECT_EQ(top.x(), 8);
  EXPECT_EQ(top.width(), 368);
  // The run of rows leaves the same room above and below inside the 8-pixel padding.
  EXPECT_NEAR(top.y() - 8, 170 - 8 - bottom.bottom(), 1e-9);
  EXPECT_EQ(first->property("font").value<QFont>().pixelSize(), 20);
  EXPECT_EQ(last->property("font").value<QFont>().weight(), 800);
}

TEST_F(WindowTest, ConnectingTextIsCentredInTheWindow) {
  auto* text = item("connectingText");
  EXPECT_DOUBLE_EQ(text->x(), (400 - text->width()) / 2);
  EXPECT_DOUBLE_EQ(text->y(), (300 - text->height()) / 2);
  // The item is no wider than its text; a stretched item would pass the centring checks while the
  // text inside it sat to one side.
  EXPECT_EQ(text->width(), text->implicitWidth());
}

TEST_F(WindowTest, WindowKeepsItsSizeAfterAResizeRequest) {
  connect_synth();
  EXPECT_EQ(quick()->title(), QStringLiteral("Vantrel Firmware Update"));
  EXPECT_EQ(quick()->minimumSize(), QSize(400, 300));
  EXPECT_EQ(quick()->maximumSize(), QSize(400, 300));
  // Minimum and maximum are equal, so the request has no size to move to. Events are processed
  // next so that a resize handled late would still be seen by the checks.
  quick()->resize(640, 480);
  QCoreApplication::processEvents();
  EXPECT_EQ(quick()->size(), QSize(400, 300));
  EXPECT_EQ(quick()->contentItem()->size(), QSizeF(400, 300));
  EXPECT_EQ(geometry(item("panelArea")), QRectF(8, 31, 384, 170));
}

// ---- colours, icon, credit -----------------------------------------------------------------

struct SchemeCase {
  // The foreground is opaque white in the dark scheme and black with alpha 0xE6, about 90 percent,
  // in the light one, so the comparison covers the alpha too.
  ColorScheme scheme;
  QColor background;
  QColor foreground;
};

TEST_F(WindowTest, BackgroundAndTextFollowTheScheme) {
  const SchemeCase cases[] = {
      {ColorScheme::dark, QColor(0x1C, 0x1C, 0x1C, 0xFF), QColor(0xFF, 0xFF, 0xFF, 0xFF)},
      {ColorScheme::light, QColor(0xFA, 0xFA, 0xFA, 0xFF), QColor(0x00, 0x00, 0x00, 0xE6)},
  };
  connect_synth();
  for (const auto& c : cases) {
    face().force_color_scheme(c.scheme);
    EXPECT_EQ(face().color_scheme(), c.scheme);
    EXPECT_EQ(quick()->color(), c.background);
    // Several of these items are hidden at this point; their colour binding is evaluated all the
    // same and can be read.
    for (const char* text : {"connectingText", "pressStartText", "synthVersionText", "targetVersionText",
                             "statusText", "errorText", "doneText"}) {
      EXPECT_EQ(colour_of(item(text)), c.foreground) << text;
    }
    // What is drawn, not only what is asked for: a corner that nothing covers.
    const QImage frame = quick()->grabWindow();
    ASSERT_FALSE(frame.isNull());
    // The row is counted from the height of the frame, not of the window, because a grabbed image
    // may have more pixels than the window has units.
    EXPECT_EQ(frame.pixelColor(2, frame.height() - 2), c.background);
  }
}

TEST_F(WindowTest, AnUnforcedSchemeFollowsThePalette) {
  const QPalette original = QGuiApplication::palette();
  QPalette dark = original;
  dark.setColor(QPalette::Window, QColor(0x20, 0x20, 0x20));
  // An empty optional gives up any forced scheme, so that the palette decides from here on.
  face().force_color_scheme(std::nullopt);
  EXPECT_EQ(face().color_scheme(), ColorScheme::light);  // the offscreen platform's palette is light
  QGuiApplication::setPalette(dark);
  EXPECT_EQ(face().color_scheme(), ColorScheme::dark);
  EXPECT_EQ(quick()->color(), QColor(0x1C, 0x1C, 0x1C));
  // The palette belongs to the whole application, so it is put back here and again at the end;
  // otherwise later tests in this process would start dark. The expectations in between do not
  // return early, so a failed one does not skip the restoring.
  QGuiApplication::setPalette(original);
  EXPECT_EQ(face().color_scheme(), ColorScheme::light);
  // A forced scheme stays, whatever the palette does.
  face().force_color_scheme(ColorScheme::light);
  QGuiApplication::setPalette(dark);
  EXPECT_EQ(face().color_scheme(), ColorScheme::light);
  QGuiApplication::setPalette(original);
}

TEST_F(WindowTest, CreditPanelNamesQtsVersionInBothVariants) {
  connect_synth();
  click(item("helpButton"));
  auto* credit = item("qtCredit");
  EXPECT_TRUE(credit->isVisible());
  // The number comes from the Qt library loaded at run time, so the test holds whichever Qt it is
  // run with.
  EXPECT_TRUE(text_of(item("qtCreditVersion")).contains(QString::fromLatin1(qVersion())));
  face().force_color_scheme(ColorScheme::dark);
  const QColor dark = colour_of(credit);
  face().force_color_scheme(ColorScheme::light);
  EXPECT_NE(colour_of(credit), dark);
}

TEST_F(WindowTest, WindowIconIsTheCarriedArtwork) {
  const QIcon icon = quick()->icon();
  ASSERT_FALSE(icon.isNull());
  EXPECT_TRUE(icon.availableSizes().contains(QSize(1920, 1920)));
}

// The carried JPEG's form: SOI, then segments up to the frame header, which must be SOF0
// (baseline), 8-bit, 1920 × 1920, three components.
TEST(WindowIcon, IsABaselineJpegOfTheFixedForm) {
  QFile file(QStringLiteral(":/vantrel/window_icon.jpg"));
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  const QByteArray jpeg = file.readAll();
  EXPECT_EQ(jpeg.size(), 74573);
  // QByteArray yields plain char, which may be signed; a byte of 0xFF would then read as -1 and
  // match none of the constants below.
  const auto byte = [&](qsizetype i) { return static_cast<unsigned char>(jpeg.at(i)); };
  ASSERT_EQ(byte(0), 0xFF);
  ASSERT_EQ(byte(1), 0xD8);
  // Starts just past the two bytes of the start marker.
  qsizetype at = 2;
  int frame_marker = 0;
  // Four bytes are needed to read a marker and its length. The loop also ends at a byte that does
  // not begin a marker.
  while (at + 4 <= jpeg.size() && byte(at) == 0xFF) {
    const int marker = byte(at + 1);
    // Big-endian, as are the dimensions below: 0x07 0x80 is 7 * 256 + 128 = 1920. The length
    // counts its own two bytes but not the marker, so the step to the next segment adds 2: a
    // length of 16 moves on by 18.
    const int length = (byte(at + 2) << 8) | byte(at + 3);
    // Frame headers lie in 0xC0 to 0xCF, but three codes in that range are something else: 0xC4
    // holds Huffman tables, 0xC8 is reserved and 0xCC sets arithmetic coding conditions.
    if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) {
      frame_marker = marker;
      EXPECT_EQ(byte(at + 4), 8);                                 // sample precision
      EXPECT_EQ((byte(at + 5) << 8) | byte(at + 6), 1920);       // lines
      EXPECT_EQ((byte(at + 7) << 8) | byte(at + 8), 1920);       // samples per line
      EXPECT_EQ(byte(at + 9), 3);                                 // components
      break;
    }
    at += 2 + length;
  }
  // Still 0 if the walk found no frame header, so that case fails here as well.
  EXPECT_EQ(frame_marker, 0xC0);
  EXPECT_EQ(byte(jpeg.size() - 2), 0xFF);
  EXPECT_EQ(byte(jpeg.size() - 1), 0xD9);
  const QImage image = QImage::fromData(jpeg, "JPEG");
  EXPECT_EQ(image.size(), QSize(1920, 1920));
}

// X11 copies every size an icon lists into the window's properties: there the window is given
// the artwork at small sizes only, each the whole artwork scaled down, and elsewhere the
// artwork itself.
TEST(WindowIcon, XcbIsOfferedTheArtworkAtSmallSizesOnly) {
  // Both sides of the comparison are brought to the same pixel format before their channels are
  // compared.
  const QImage full = QImage(QStringLiteral(":/vantrel/window_icon.jpg")).convertToFormat(QImage::Format_RGB32);
  const QIcon icon = window_icon_for(u"xcb");
  const QList<QSize> sizes = icon.availableSizes();
  // With an empty list the loop below would check nothing and pass.
  ASSERT_FALSE(sizes.isEmpty());
  EXPECT_TRUE(sizes.contains(QSize(32, 32)));
  for (const QSize& size : sizes) {
    EXPECT_LE(size.width(), 256);
    const QImage image = icon.pixmap(size).toImage().convertToFormat(QImage::Format_RGB32);
    ASSERT_EQ(image.size(), size);
    const QImage expected = full.scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    // Sums the absolute differences of red, green and blue over the whole image. The limit is on
    // the mean, which leaves room for small scaling differences: at 32 by 32 there are 3072
    // components, so the sum must stay below 12288.
    long long difference = 0;
    for (int y = 0; y < size.height(); ++y) {
      for (int x = 0; x < size.width(); ++x) {
        const QRgb a = image.pixel(x, y);
        const QRgb b = expected.pixel(x, y);
        difference += std::abs(qRed(a) - qRed(b)) + std::abs(qGreen(a) - qGreen(b)) + std::abs(qBlue(a) - qBlue(b));
      }
    }
    // Mean difference per colour component, out of 255.
    EXPECT_LT(static_cast<double>(difference) / (3.0 * size.width() * size.height()), 4.0) << size.width();
  }
  for (const auto platform : {u"offscreen", u"wayland", u"windows", u"cocoa"}) {
    EXPECT_TRUE(window_icon_for(platform).availableSizes().contains(QSize(1920, 1920)));
  }
}

// ---- the whole window without a complaint from QML -----------------------------------------

TEST_F(WindowTest, UseOffTheUiThreadIsAFatalError) {
  const util::log::ScopedCapture capture;
  bool returned = false;
  std::thread([&] {
    // The fatal error unwinds the worker, and run_thread ends it there; an exception that left the
    // function of a std::thread would terminate the whole test program. The flag stays false
    // because set_status must not return.
    util::run_thread([&] {
      face().set_status(QStringLiteral("from a worker"));
      returned = true;
    });
  }).join();
  EXPECT_FALSE(returned);
  // The refused write must have left no trace in the window.
  EXPECT_EQ(face().status(), QString());
  ASSERT_EQ(capture.lines().size(), 1U);
  EXPECT_NE(capture.lines()[0].find("The window was used off its UI thread"), std::string::npos);
}

TEST_F(WindowTest, EveryStateRendersWithoutQtWarnings) {
  // Sends Qt's own messages to the log that the capture below collects. It has to be in place
  // before the window is loaded again.
  install_qt_message_handler();
  const util::log::ScopedCapture capture;
  SetUp();  // again, so that loading the QML is heard too
  connect_synth();
  for (const auto state : {State::idle, State::updating, State::error, State::done}) {
    face().set_state(state);
    face().set_progress_indeterminate(state == State::updating);
    // Grabbing the window forces a frame to be rendered, so complaints that arise only while
    // drawing are raised too.
    EXPECT_FALSE(quick()->grabWindow().isNull());
  }
  click(item("helpButton"));
  EXPECT_FALSE(quick()->grabWindow().isNull());
  // Leaves the overlay open while connecting returns, the one case in which both are shown
  // together.
  face().set_synth_version({});
  EXPECT_FALSE(quick()->grabWindow().isNull());
  // Restores Qt's default handler, which is global to the process, before the captured lines are
  // checked.
  qInstallMessageHandler(nullptr);
  for (const auto& line : capture.lines()) {
    EXPECT_FALSE(line.starts_with("WARN") || line.starts_with("ERROR")) << line;
  }
}

}  // namespace
}  // namespace firmware_updater::testing
