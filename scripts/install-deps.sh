#!/usr/bin/env bash
# Installs the Debian 12 packages that building and testing need, only those
# that are missing. Uses sudo when not run as root.
set -euo pipefail

packages=(
  cmake ninja-build g++ clang libclang-rt-14-dev pkg-config git ccache
  libxml2-dev libgtest-dev libgmock-dev libbenchmark-dev libcli11-dev
  libsystemd-dev libavahi-client-dev libasound2-dev libsndfile1-dev
  python3 python3-dbusmock dbus avahi-daemon avahi-utils iproute2 sox
  # The kernel tests' guest (scripts/with-kernel.sh) and what runs in it:
  # BlueZ comes from Debian's archive unpacked into the kernel cache, its
  # libraries from here.
  qemu-system-x86 busybox-static kmod alsa-utils python3-dbus
  libdw1 libglib2.0-0 libdbus-1-3 libreadline8 libudev1 libasound2
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  sudo_cmd=()
  [[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
