#!/usr/bin/env bash
# Installs every Debian package that the build, the demo and the tests need, and the further
# packages named as arguments (the Wine and hardening checks name theirs). Quick when all of
# them are there already; uses sudo when not run as root.
#   scripts/setup.sh [PACKAGE...]
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config git dpkg-dev
  qt6-base-dev qt6-declarative-dev qt6-svg-dev qt6-serialport-dev
  qml6-module-qtquick qml6-module-qtquick-controls qml6-module-qtquick-layouts
  qml6-module-qtquick-window qml6-module-qtquick-templates qml6-module-qtqml-workerscript
  qml6-module-qttest libqt6svg6
  librtmidi-dev libasound2-dev libspdlog-dev libfmt-dev libgtest-dev libxcb1-dev libboost-stacktrace-dev
  jackd2 libjack-jackd2-dev stm32flash python3-dbusmock dbus-daemon
  file xvfb xdotool x11-apps
  dbus at-spi2-core python3-pyatspi fonts-dejavu-core fonts-open-sans
  "$@"
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
# Waits for the package lock while another apt-get (the system's own updater, say) holds it.
apt=(apt-get -o DPkg::Lock::Timeout=600)
"${sudo[@]}" "${apt[@]}" update -qq
"${sudo[@]}" "${apt[@]}" install -y -qq --no-install-recommends "${missing[@]}"
