// The window's colours as they are drawn, in the dark and in the light scheme, measured from
// the pixels of the rendered window on the offscreen platform, as relative-luminance contrast
// ratios: every text at least 4.5:1 against what lies behind it (disabled buttons' labels
// too), the help button's icon at least 3:1 against its button, the progress bar's fill at
// least 3:1 against its track and against the window and more prominent than the track, and
// a disabled button's label plainly fainter than an enabled one's.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <QColor>
#include <QHash>
#include <QImage>
#include <QQmlContext>
#include <QQmlProperty>
#include <QQuickItem>
#include <QPointF>
#include <QRect>
#include <QRectF>
#include <QSizeF>
#include <QString>
#include <QTest>
#include <QVariant>

#include "window_fixture.hpp"

namespace firmware_updater::testing {
namespace {

// ---- colour arithmetic ---------------------------------------------------------------------

double channel(int value) {
  const double c = value / 255.0;
  return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

double luminance(const QColor& colour) {
  return 0.2126 * channel(colour.red()) + 0.7152 * channel(colour.green()) + 0.0722 * channel(colour.blue());
}

double contrast(const QColor& a, const QColor& b) {
  const double la = luminance(a);
  const double lb = luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

std::string describe(const QColor& colour) { return colour.name().toStdString(); }

// The colour most pixels of `area` have: what lies behind a text or an icon.
QColor dominant(const QImage& image, const QRect& area) {
  QHash<QRgb, int> counts;
  for (int y = area.top(); y <= area.bottom(); ++y) {
    for (int x = area.left(); x <= area.right(); ++x) ++counts[image.pixel(x, y) | 0xFF000000U];
  }
  QRgb best = 0;
  int most = -1;
  for (auto it = counts.cbegin(); it != counts.cend(); ++it) {
    if (it.value() > most) {
      most = it.value();
      best = it.key();
    }
  }
  return QColor::fromRgb(best);
}

// The pixel of `area` that stands out most from `behind`: the ink of a text or an icon.
QColor ink(const QImage& image, const QRect& area, const QColor& behind) {
  QColor best = behind;
  for (int y = area.top(); y <= area.bottom(); ++y) {
    for (int x = area.left(); x <= area.right(); ++x) {
      const QColor here = QColor::fromRgb(image.pixel(x, y));
      if (contrast(here, behind) > contrast(best, behind)) best = here;
    }
  }
  return best;
}

// ---- the window as drawn -------------------------------------------------------------------

struct Seen {
  std::string text;
  QColor ink, behind;
  [[nodiscard]] double ratio() const { return contrast(ink, behind); }
};

class WindowContrastTest : public WindowTest {
 public:
  // The item's rectangle in the grabbed image's pixels, cut to the image.
  QRect pixels_of(QQuickItem* of) {
    const double ratio = quick()->devicePixelRatio();
    const QRectF at = geometry(of);
    const QRect scaled(static_cast<int>(std::floor(at.left() * ratio)), static_cast<int>(std::floor(at.top() * ratio)),
                       static_cast<int>(std::ceil(at.width() * ratio)), static_cast<int>(std::ceil(at.height() * ratio)));
    return scaled.intersected(frame_.rect());
  }

  void grab() {
    frame_ = quick()->grabWindow().convertToFormat(QImage::Format_RGB32);
    ASSERT_FALSE(frame_.isNull());
  }

  // Where a Text item paints its glyphs: its content's size placed in the item by its
  // padding and alignment, in the image's pixels (the whole item for any other item).
  QRect painted_pixels_of(QQuickItem* of) {
    const QVariant content_width = of->property("contentWidth");
    const QVariant content_height = of->property("contentHeight");
    if (!content_width.isValid() || !content_height.isValid()) return pixels_of(of);
    const auto number = [of](const char* name) { return of->property(name).toDouble(); };
    const double left = number("leftPadding");
    const double top = number("topPadding");
    const double free_width = of->width() - left - number("rightPadding") - content_width.toDouble();
    const double free_height = of->height() - top - number("bottomPadding") - content_height.toDouble();
    const int horizontal = of->property("effectiveHorizontalAlignment").toInt();
    const int vertical = of->property("verticalAlignment").toInt();
    const double x = left + (horizontal & Qt::AlignRight ? free_width : horizontal & Qt::AlignHCenter ? free_width / 2 : 0.0);
    const double y = top + (vertical & Qt::AlignBottom ? free_height : vertical & Qt::AlignVCenter ? free_height / 2 : 0.0);
    const QRectF at(of->mapToScene(QPointF(x, y)), QSizeF(content_width.toDouble(), content_height.toDouble()));
    const double ratio = quick()->devicePixelRatio();
    const QRect scaled(static_cast<int>(std::floor(at.left() * ratio)), static_cast<int>(std::floor(at.top() * ratio)),
                       static_cast<int>(std::ceil(at.width() * ratio)), static_cast<int>(std::ceil(at.height() * ratio)));
    return scaled.intersected(pixels_of(of));
  }

  // The ink is taken where the text is painted, so that a neighbour's pixels in the item's
  // rectangle cannot stand in for it; what is behind it, over the whole item.
  Seen seen(QQuickItem* of, const std::string& what) {
    const QRect area = pixels_of(of);
    const QColor behind = dominant(frame_, area);
    return {what, ink(frame_, painted_pixels_of(of), behind), behind};
  }

  // Every text the window draws now, with its ink and what is behind it. A text under an open
  // popup (the tooltip) is hidden there and left out; the popup's own texts are in.
  std::vector<Seen> shown_texts() {
    std::vector<QQuickItem*> texts;
    std::vector<QQuickItem*> popups;
    collect(quick()->contentItem(), texts, popups);
    std::vector<Seen> out;
    for (QQuickItem* text : texts) {
      const bool covered = std::any_of(popups.begin(), popups.end(), [&](QQuickItem* popup) {
        return !popup->isAncestorOf(text) && pixels_of(popup).intersects(pixels_of(text));
      });
      if (!covered && !pixels_of(text).isEmpty()) out.push_back(seen(text, text->property("text").toString().toStdString()));
    }
    return out;
  }

  QImage frame_;

 private:
  static void collect(QQuickItem* under, std::vector<QQuickItem*>& texts, std::vector<QQuickItem*>& popups) {
    for (QQuickItem* child : under->childItems()) {
      if (!child->isVisible() || child->opacity() <= 0.0) continue;
      if (child->inherits("QQuickPopupItem")) popups.push_back(child);
      if (child->inherits("QQuickText") && !child->property("text").toString().trimmed().isEmpty()) {
        texts.push_back(child);
      }
      collect(child, texts, popups);
    }
  }
};

struct Panel {
  const char* name;
  std::function<void(WindowContrastTest&)> arrange;
};

const Panel panels[] = {
    {"connecting", [](WindowContrastTest&) {}},
    {"idle",
     [](WindowContrastTest& t) {
       t.face().set_target_version(QStringLiteral("V2.0 (DOWNGRADING!)"));
       t.connect_synth();
     }},
    {"idle, the elided version's tooltip",
     [](WindowContrastTest& t) {
       t.face().set_synth_version(longest_version());
       QQuickItem* version = t.item("synthVersionText");
       QTest::mouseMove(t.quick(), version->mapToScene(QPointF(version->width() / 2, version->height() / 2)).toPoint());
       auto* tip = QQmlProperty(version, QStringLiteral("ToolTip.toolTip"), qmlContext(version)).read().value<QObject*>();
       ASSERT_NE(tip, nullptr);
       EXPECT_TRUE(tip->property("visible").toBool());
     }},
    {"updating",
     [](WindowContrastTest& t) {
       t.connect_synth();
       t.face().set_state(UpdateState::updating);
       t.face().set_stage(3);
       t.face().set_status(QStringLiteral("Programming..."));
       t.face().set_progress(0.5F);
     }},
    {"updating, busy",
     [](WindowContrastTest& t) {
       t.connect_synth();
       t.face().set_state(UpdateState::updating);
       t.face().set_status(QStringLiteral("Erasing..."));
       t.face().set_progress_indeterminate(true);
     }},
    {"error",
     [](WindowContrastTest& t) {
       t.connect_synth();
       t.face().set_error_message(connection_error);
       t.face().set_state(UpdateState::error);
     }},
    {"done",
     [](WindowContrastTest& t) {
       t.connect_synth();
       t.face().set_state(UpdateState::done);
     }},
    {"info",
     [](WindowContrastTest& t) {
       t.connect_synth();
       t.click(t.item("helpButton"));
     }},
};

const ColorScheme schemes[] = {ColorScheme::dark, ColorScheme::light};
const char* name_of(ColorScheme scheme) { return scheme == ColorScheme::dark ? "dark" : "light"; }

TEST_F(WindowContrastTest, EveryTextAndTheHelpIconStandOutInEveryPanelOfBothSchemes) {
  for (const auto scheme : schemes) {
    for (const auto& panel : panels) {
      SCOPED_TRACE(::testing::Message() << name_of(scheme) << " scheme, " << panel.name);
      SetUp();
      face().force_color_scheme(scheme);
      panel.arrange(*this);
      grab();
      const std::vector<Seen> texts = shown_texts();
      EXPECT_FALSE(texts.empty());
      for (const Seen& text : texts) {
        EXPECT_GE(text.ratio(), 4.5) << "\"" << text.text << "\": " << describe(text.ink) << " on "
                                     << describe(text.behind);
      }
      if (QQuickItem* help = item("helpButton"); help->isVisible()) {
        const Seen icon = seen(help, "help icon");
        EXPECT_GE(icon.ratio(), 3.0) << describe(icon.ink) << " on " << describe(icon.behind);
      }
    }
  }
}

TEST_F(WindowContrastTest, TheProgressFillStandsOutFromItsTrackAndTheWindowInBothSchemes) {
  for (const auto scheme : schemes) {
    SCOPED_TRACE(name_of(scheme));
    SetUp();
    face().force_color_scheme(scheme);
    connect_synth();
    face().set_state(UpdateState::updating);
    face().set_progress(0.5F);
    grab();
    // Along the bar's middle: a quarter in is the fill, three quarters in the track; the
    // window shows in the spacing just above the bar.
    const QRect bar = pixels_of(item("progressBar"));
    const int middle = bar.center().y();
    const QColor fill = frame_.pixelColor(bar.left() + bar.width() / 4, middle);
    const QColor track = frame_.pixelColor(bar.left() + bar.width() * 3 / 4, middle);
    const QColor window = frame_.pixelColor(bar.center().x(), bar.top() - 2);
    const std::string seen = "fill " + describe(fill) + ", track " + describe(track) + ", window " + describe(window);
    EXPECT_GE(contrast(fill, track), 3.0) << seen;
    EXPECT_GE(contrast(fill, window), 3.0) << seen;
    // Read as progress: the filled part is the prominent one.
    EXPECT_GT(contrast(fill, window), contrast(track, window)) << seen;
  }
}

TEST_F(WindowContrastTest, ADisabledButtonsLabelIsPlainlyFainterThanAnEnabledOnes) {
  for (const auto scheme : schemes) {
    SCOPED_TRACE(name_of(scheme));
    SetUp();
    face().force_color_scheme(scheme);
    connect_synth();
    face().set_state(UpdateState::error);  // Start disabled, Exit enabled
    grab();
    ASSERT_FALSE(item("startButton")->isEnabled());
    ASSERT_TRUE(item("exitButton")->isEnabled());
    const Seen disabled = seen(item("startButton"), "Start");
    const Seen enabled = seen(item("exitButton"), "Exit");
    EXPECT_GE(enabled.ratio(), 1.5 * disabled.ratio())
        << "enabled " << describe(enabled.ink) << " on " << describe(enabled.behind) << ", disabled "
        << describe(disabled.ink) << " on " << describe(disabled.behind);
  }
}

}  // namespace
}  // namespace firmware_updater::testing
