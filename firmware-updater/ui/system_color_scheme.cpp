// Reading the OS colour scheme. Qt reports it from 6.5 on (QStyleHints::colorScheme); before
// that Windows keeps it in the registry value AppsUseLightTheme, while the other systems
// hand their theme to Qt as the application palette, whose window colour is dark in a dark
// theme.
#include "system_color_scheme.hpp"

#include <QGuiApplication>
#include <QPalette>
#include <QtGlobal>

#if QT_VERSION >= QT_VERSION_CHECK(6, 5, 0)
#include <QStyleHints>
#elif defined(Q_OS_WIN)
#include <QSettings>
#endif

namespace firmware_updater {

ColorScheme system_color_scheme() {
#if QT_VERSION >= QT_VERSION_CHECK(6, 5, 0)
  return QGuiApplication::styleHints()->colorScheme() == Qt::ColorScheme::Dark ? ColorScheme::dark
                                                                               : ColorScheme::light;
#elif defined(Q_OS_WIN)
  const QSettings personalize(
      QStringLiteral("HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize"),
      QSettings::NativeFormat);
  // A missing value means the system has never been switched to dark.
  return personalize.value(QStringLiteral("AppsUseLightTheme"), 1).toInt() == 0 ? ColorScheme::dark
                                                                                 : ColorScheme::light;
#else
  return QGuiApplication::palette().color(QPalette::Window).lightness() < 128 ? ColorScheme::dark
                                                                               : ColorScheme::light;
#endif
}

}  // namespace firmware_updater
