// The window's icon, as each windowing platform takes it.
#pragma once

#include <QIcon>
#include <QList>
#include <QSize>
#include <QStringView>

namespace firmware_updater {

// The sizes handed to a platform that copies every size an icon lists into the window's
// properties (X11: each one decoded, converted to ARGB32 and sent as _NET_WM_ICON).
QList<QSize> copied_window_icon_sizes();

// The window's icon on `platform` (a Qt platform name, as QGuiApplication::platformName()
// gives it): the carried artwork itself, except on xcb, where it is the artwork decoded at
// the copied sizes only, so that the full-size image is never decoded for the title bar.
QIcon window_icon_for(QStringView platform);

}  // namespace firmware_updater
