// The window's buttons and progress bar on the accessibility tree. Qt 6.4's accessible Quick
// item reports no disabled state for any item, and gives the Quick Controls ProgressBar no
// usable range (it reads properties the bar does not have) and no busy state. These
// interfaces, built on the items' own properties with public Qt API, give readers both.
#pragma once

class QQuickWindow;

namespace firmware_updater {

// From now on every Quick Controls button and progress bar is read through our interfaces:
// a button with its `Accessible.name`, enabled or not, pressed by the press action; a bar
// with a value interface over its value and range, busy instead of a value while it is
// indeterminate. The buttons and bars of `window` also announce changes of those states.
// Call once the window's QML is loaded: Qt Quick's own accessible factory is installed then,
// and the factory installed last is asked first.
void install_accessible_items(QQuickWindow& window);

}  // namespace firmware_updater
