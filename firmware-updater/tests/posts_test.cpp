// The window handle as the update view, and the posts, with the real UI event loop: order of
// posts from a worker, their log lines, what each post sets, posts queued before the loop
// runs, failure before posts are accepted and after the loop has ended, and posts to a window
// that is gone.
#include <gtest/gtest.h>

#include <functional>
#include <latch>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QQuickWindow>
#include <QTest>
#include <QTimer>

#include "pemrin_core/post_sink.hpp"
#include "posts.hpp"
#include "util/fatal_error.hpp"
#include "util/log_capture.hpp"
#include "window_handle.hpp"

namespace firmware_updater {
namespace {

using Lines = std::vector<std::string>;

class PostsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto created = MainWindow::create(ColorScheme::light);
    ASSERT_TRUE(created.has_value()) << created.error();
    window_ = std::move(*created);
  }

  // Runs the UI event loop; once it runs, `worker` runs on a thread of its own and the loop
  // ends after the worker's last post has been handled. Whether that post was taken is
  // checked here, on the test's thread; a refused one still ends the loop (through Qt
  // directly), so a failure cannot leave the loop running.
  void run_with_worker(const std::function<void(WindowHandle&)>& worker) {
    const WindowHandle handle(*window_);
    std::thread thread;
    bool posted = false;
    QTimer::singleShot(0, [&] {
      thread = std::thread([&, view = handle]() mutable {
        worker(view);
        posted = post(view, [](MainWindow&) { QCoreApplication::quit(); });
        if (!posted) {
          QMetaObject::invokeMethod(QCoreApplication::instance(), &QCoreApplication::quit, Qt::QueuedConnection);
        }
      });
    });
    run_event_loop();
    thread.join();
    EXPECT_TRUE(posted);
  }

  std::unique_ptr<MainWindow> window_;
};

TEST_F(PostsTest, PostsFromAWorkerArriveInOrder) {
  std::vector<QString> statuses;
  std::vector<float> progress;
  QObject::connect(window_.get(), &MainWindow::statusChanged, [&] { statuses.push_back(window_->status()); });
  QObject::connect(window_.get(), &MainWindow::progressChanged, [&] { progress.push_back(window_->progress()); });

  constexpr int count = 200;
  run_with_worker([](WindowHandle& handle) {
    for (int i = 1; i <= count; ++i) {
      handle.set_status("step " + std::to_string(i));
      handle.set_progress(static_cast<float>(i) / count);
    }
    handle.set_busy(true);
  });

  ASSERT_EQ(statuses.size(), static_cast<std::size_t>(count));
  ASSERT_EQ(progress.size(), static_cast<std::size_t>(count));
  for (int i = 1; i <= count; ++i) {
    EXPECT_EQ(statuses[static_cast<std::size_t>(i - 1)], QString::fromStdString("step " + std::to_string(i)));
    EXPECT_EQ(progress[static_cast<std::size_t>(i - 1)], static_cast<float>(i) / count);
  }
  EXPECT_TRUE(window_->progress_indeterminate());
}

TEST_F(PostsTest, ABurstOfProgressDrawsOnlyStepsThatMoveTheBarAndSettlesOnTheLast) {
  // What the bar reads (on each change signal) and the statuses with the progress posted
  // before each.
  std::vector<float> drawn;
  std::vector<std::pair<QString, float>> statuses;
  QObject::connect(window_.get(), &MainWindow::progressChanged, [&] { drawn.push_back(window_->progress()); });
  QObject::connect(window_.get(), &MainWindow::statusChanged,
                   [&] { statuses.emplace_back(window_->status(), window_->progress()); });

  // Like a board update's chunks: far more posts than the bar has pixels, ending short of
  // the end.
  constexpr int chunks = 3000;
  constexpr int last = 2003;
  // The UI thread waits in the first post until all are queued, so that it takes the whole
  // burst in one go, as it does when a fast link outruns it.
  const util::log::ScopedCapture capture;
  std::latch queued(1);
  bool waits = false;
  run_with_worker([&queued, &waits](WindowHandle& handle) {
    waits = post(handle, [&queued](MainWindow&) { queued.wait(); });
    handle.set_status("Programming...");
    for (int i = 0; i <= last; ++i) {
      handle.set_progress(static_cast<float>(i) / chunks);
      if (i % 500 == 0) handle.set_status("chunk " + std::to_string(i));
    }
    queued.count_down();
  });
  EXPECT_TRUE(waits);

  Lines expected_lines{"DEBUG [firmware_updater] Setting status to Programming..."};
  std::vector<std::pair<QString, float>> expected_statuses{{QStringLiteral("Programming..."), 0.0F}};
  for (int i = 0; i <= last; i += 500) {
    expected_lines.push_back("DEBUG [firmware_updater] Setting status to chunk " + std::to_string(i));
    expected_statuses.emplace_back(QString::fromStdString("chunk " + std::to_string(i)), static_cast<float>(i) / chunks);
  }
  EXPECT_EQ(capture.lines(), expected_lines);
  EXPECT_EQ(statuses, expected_statuses);
  EXPECT_EQ(window_->progress(), static_cast<float>(last) / chunks);

  // Each drawn step moves the bar's edge by at least one of the window's pixels.
  const double pixels = window_->window()->width() * window_->window()->devicePixelRatio();
  ASSERT_FALSE(drawn.empty());
  EXPECT_GE(drawn.front() * pixels, 1.0);
  for (std::size_t i = 1; i < drawn.size(); ++i) EXPECT_GE((drawn[i] - drawn[i - 1]) * pixels, 1.0) << i;

  // Once the posts pause, the last value is drawn (waited for, with a bound).
  const auto settled = [&] { return drawn.back() == static_cast<float>(last) / chunks; };
  QDeadlineTimer bound(5000);
  while (!settled() && !bound.hasExpired()) QTest::qWait(10);
  EXPECT_EQ(drawn.back(), static_cast<float>(last) / chunks);
}

struct StageCase {
  std::optional<std::int32_t> stage;
  const char* line;
  std::int32_t shown;
};

TEST_F(PostsTest, SetStageLogsSomeOrNoneAndSetsStageThenCount) {
  const StageCase cases[] = {
      {3, "DEBUG [firmware_updater] Setting stage to Some(3)/4", 3},
      {std::nullopt, "DEBUG [firmware_updater] Setting stage to None/4", -1},
      {-2, "DEBUG [firmware_updater] Setting stage to Some(-2)/4", -2},
  };
  for (const auto& c : cases) {
    window_->set_stage_count(9);
    const util::log::ScopedCapture capture;
    run_with_worker([&](WindowHandle& handle) { handle.set_stage(c.stage); });
    EXPECT_EQ(capture.lines(), Lines{c.line});
    EXPECT_EQ(window_->stage(), c.shown);
    EXPECT_EQ(window_->stage_count(), 4);
  }
}

TEST_F(PostsTest, OnlySetStatusAndSetStageLog) {
  const util::log::ScopedCapture capture;
  run_with_worker([](WindowHandle& handle) {
    handle.set_status("Programming...");
    handle.set_busy(false);
    handle.set_progress(0.25F);
    handle.show_error("Error connecting to Vantrel.");
  });
  EXPECT_EQ(capture.lines(), Lines{"DEBUG [firmware_updater] Setting status to Programming..."});
  EXPECT_EQ(window_->status(), QStringLiteral("Programming..."));
  EXPECT_EQ(window_->progress(), 0.25F);
}

TEST_F(PostsTest, ShowErrorWritesTheMessageBeforeTheState) {
  std::optional<QString> message_when_error;
  QObject::connect(window_.get(), &MainWindow::stateChanged, [&] {
    if (window_->state() == UpdateState::error) message_when_error = window_->error_message();
  });
  run_with_worker([](WindowHandle& handle) { handle.show_error("first line\nsecond line"); });
  EXPECT_EQ(window_->state(), UpdateState::error);
  EXPECT_EQ(message_when_error, QStringLiteral("first line\nsecond line"));

  run_with_worker([](WindowHandle& handle) { handle.show_done(); });
  EXPECT_EQ(window_->state(), UpdateState::done);
}

// The version post changes the target version only for a downgrade, and before the synth's
// version, which is what makes the window leave its connecting text: the downgrade mark is
// there from the first frame that shows a version.
TEST_F(PostsTest, TheVersionPostSetsAGivenTargetBeforeTheSynthVersion) {
  struct Case {
    std::optional<std::string_view> target;
    const char* shown_target;
  };
  const Case cases[] = {
      {std::nullopt, "V2.0"},
      {"V2.0 (DOWNGRADING!)", "V2.0 (DOWNGRADING!)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown_target);
    window_->set_target_version(QStringLiteral("V2.0"));
    window_->set_synth_version(QString());
    std::optional<QString> target_when_shown;
    const auto connection = QObject::connect(window_.get(), &MainWindow::synthVersionChanged,
                                             [&] { target_when_shown = window_->target_version(); });
    run_with_worker([&](WindowHandle& handle) { handle.show_version("V2.1 \u00e9", c.target); });
    QObject::disconnect(connection);
    EXPECT_EQ(window_->synth_version(), QStringLiteral("V2.1 \u00e9"));
    EXPECT_EQ(target_when_shown, QString::fromLatin1(c.shown_target));
    EXPECT_EQ(window_->target_version(), QString::fromLatin1(c.shown_target));
  }
}

TEST_F(PostsTest, TheHandleIsTheBoardProceduresPostSink) {
  run_with_worker([](WindowHandle& handle) {
    WindowHandle copy = handle;
    pemrin_core::PostSink& sink = copy;
    sink.set_status("Erasing...");
    sink.set_busy(true);
    sink.set_progress(0.75F);
  });
  EXPECT_EQ(window_->status(), QStringLiteral("Erasing..."));
  EXPECT_TRUE(window_->progress_indeterminate());
  EXPECT_EQ(window_->progress(), 0.75F);
}

TEST_F(PostsTest, TheHandleYieldsTheWindowOnlyOnItsThreadWhileItExists) {
  const WindowHandle handle(*window_);
  EXPECT_EQ(handle.window(), window_.get());
  MainWindow* elsewhere = window_.get();
  std::thread([&, copy = handle] { elsewhere = copy.window(); }).join();
  EXPECT_EQ(elsewhere, nullptr);
  window_.reset();
  EXPECT_EQ(handle.window(), nullptr);
}

TEST_F(PostsTest, APostFailsWhileTheLoopDoesNotRun) {
  const WindowHandle handle(*window_);
  bool ran = false;
  EXPECT_FALSE(post(handle, [&](MainWindow&) { ran = true; }));  // not yet started

  QTimer::singleShot(0, [] { QCoreApplication::quit(); });
  run_event_loop();
  EXPECT_FALSE(post(handle, [&](MainWindow&) { ran = true; }));  // ended

  // Nothing was queued either: a later loop runs neither closure.
  QTimer::singleShot(0, [] { QCoreApplication::quit(); });
  run_event_loop();
  EXPECT_FALSE(ran);
}

TEST_F(PostsTest, PostsBeforeTheLoopAreKeptInOrderAndRefusedOnceItHasEnded) {
  const WindowHandle handle(*window_);
  std::vector<int> ran;
  {
    const AcceptPosts accept_posts;
    std::vector<bool> taken;
    std::thread([&, handle] {
      for (int i = 1; i <= 3; ++i) taken.push_back(post(handle, [&ran, i](MainWindow&) { ran.push_back(i); }));
    }).join();
    EXPECT_EQ(taken, (std::vector<bool>{true, true, true}));
    EXPECT_TRUE(ran.empty());
    QTimer::singleShot(0, [] { QCoreApplication::quit(); });
    run_event_loop();
    EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
    EXPECT_FALSE(post(handle, [&](MainWindow&) { ran.push_back(4); }));  // the loop has ended
  }
  EXPECT_FALSE(post(handle, [&](MainWindow&) { ran.push_back(5); }));
  QTimer::singleShot(0, [] { QCoreApplication::quit(); });
  run_event_loop();
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
}

TEST_F(PostsTest, AFailedOperationIsAFatalErrorOfThePostingThread) {
  const WindowHandle handle(*window_);
  window_->set_status(QStringLiteral("before"));
  const util::log::ScopedCapture capture;
  bool returned = false;
  std::thread([&, view = handle]() mutable {
    util::run_thread([&] {
      view.set_status("after");
      returned = true;
    });
  }).join();
  EXPECT_FALSE(returned);
  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 2U);
  EXPECT_EQ(lines[0], "DEBUG [firmware_updater] Setting status to after");
  EXPECT_TRUE(lines[1].starts_with("ERROR [fatal_error] thread '<unnamed>' ended with a fatal error: "
                                   "Failed to post to the window: the UI event loop is not running"))
      << lines[1];
  QTimer::singleShot(0, [] { QCoreApplication::quit(); });
  run_event_loop();
  EXPECT_EQ(window_->status(), QStringLiteral("before"));
}

// The flag that lets posts in is closed again when a fatal error of the UI thread unwinds out
// of the loop, so that a worker's later post fails instead of waiting for a loop that is gone.
TEST_F(PostsTest, TheLoopStopsTakingPostsWhenAFatalErrorUnwindsOutOfIt) {
  const WindowHandle handle(*window_);
  const util::log::ScopedCapture capture;
  bool unwound = false;
  QTimer::singleShot(0, [] { util::fatal_error("the window system went away"); });
  try {
    run_event_loop();
  } catch (const util::FatalErrorUnwind&) {
    unwound = true;
  }
  EXPECT_TRUE(unwound);
  bool taken = true;
  std::thread([&, handle] { taken = post(handle, [](MainWindow&) {}); }).join();
  EXPECT_FALSE(taken);
}

TEST_F(PostsTest, APostToADestroyedWindowChangesNothing) {
  const WindowHandle handle(*window_);
  bool reached = false;
  bool posted = false;
  QTimer::singleShot(0, [&] {
    window_.reset();
    std::thread([&, view = handle]() mutable {
      posted = post(view, [&](MainWindow&) { reached = true; });
      view.set_status("too late");
      view.show_done();
      posted = posted && post(view, [](MainWindow&) {}) && post(view, [](MainWindow&) {});
    }).join();
    // After the worker's posts, so that they have all been handled when the loop ends.
    QTimer::singleShot(0, [] { QCoreApplication::quit(); });
  });
  run_event_loop();
  EXPECT_TRUE(posted);
  EXPECT_FALSE(reached);
}

}  // namespace
}  // namespace firmware_updater
