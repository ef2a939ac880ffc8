#!/usr/bin/env bash
# Installs the Debian 12 packages that building and testing need, only those
# that are missing. Uses sudo when not run as root.
set -euo pipefail

packages=(
  cmake ninja-build g++ clang libclang-rt-14-dev pkg-config git
  libxml2-dev libgtest-dev libgmock-dev libbenchmark-dev
  libsystemd-dev libavahi-client-dev libasound2-dev libsndfile1-dev
  python3 python3-dbusmock dbus avahi-daemon avahi-utils iproute2 sox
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
