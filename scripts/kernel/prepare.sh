#!/usr/bin/env bash
# Prepares, once per machine, what scripts/with-kernel.sh boots: a stock
# Debian kernel (uncompressed, with modules.dep), BlueZ's programs and an
# initramfs, in one folder of the kernel cache. Prints that folder on
# standard output when it is ready.
#
# Exit status: 0 ready; 77 the guest cannot be had on this machine (a tool is
# missing, the packages cannot be downloaded), with the reason on standard
# error. A failed preparation is remembered for ten minutes so that a suite
# full of guest tests does not retry the download once per test; --retry
# forgets it.
#
# Usage: scripts/kernel/prepare.sh [--retry]
#
# Environment:
#   RAV_KERNEL_CACHE    cache folder (default ${XDG_CACHE_HOME:-$HOME/.cache}/rav-kernel)
#   RAV_KERNEL_PACKAGE  kernel package (default: what linux-image-amd64 depends on)

set -u

readonly SKIP=77
readonly FAILURE_MEMORY_SECONDS=600
here="$(cd "$(dirname "$0")" && pwd)"
cache_root="${RAV_KERNEL_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/rav-kernel}"
failed_record="$cache_root/prepare-failed"

retry=0
for arg in "$@"; do
  case "$arg" in
    --retry) retry=1 ;;
    -h | --help)
      sed -n '2,/^$/s/^# \{0,1\}//p' "$0"
      exit 0
      ;;
    *)
      echo "prepare: unknown option: $arg" >&2
      exit 2
      ;;
  esac
done

# Gives up: the guest cannot be prepared here. Once the host's tools are
# known to be there, the reason is remembered for a while.
remember=0
unavailable() {
  echo "prepare: $*" >&2
  if [ "$remember" -eq 1 ]; then
    mkdir -p "$cache_root" 2>/dev/null && echo "$*" >"$failed_record" 2>/dev/null
  fi
  exit "$SKIP"
}

# --- Tools of the host ------------------------------------------------------
missing=""
for tool in "${RAV_KERNEL_QEMU:-qemu-system-x86_64}" apt-get apt-cache dpkg-deb depmod modprobe flock setpriv; do
  command -v "$tool" >/dev/null 2>&1 || missing="$missing $tool"
done
[ -x /usr/bin/python3 ] || missing="$missing /usr/bin/python3"
# The initramfs needs a busybox that runs without shared libraries.
if [ ! -x /bin/busybox ] || ldd /bin/busybox >/dev/null 2>&1; then
  missing="$missing static-busybox"
fi
[ -z "$missing" ] || unavailable "missing:$missing (Debian packages qemu-system-x86 busybox-static kmod util-linux python3; scripts/install-deps.sh installs them)"

# The initramfs carries the first-stage script: a change to it makes a new
# cache entry. Raise LAYOUT when the prepared folder's contents change.
readonly LAYOUT=1
init_script="$here/initramfs-init.sh"
format="$LAYOUT-$(sha256sum <"$init_script" | cut -c1-12)"

# The folder prepared last, still valid while the package lists are
# unchanged: asking apt-cache takes seconds.
current="$cache_root/current-$format${RAV_KERNEL_PACKAGE:+-$RAV_KERNEL_PACKAGE}"
if [ -f "$current" ] && [ "$current" -nt /var/lib/apt/lists ]; then
  target="$(<"$current")"
  if [ -f "$target/ready" ]; then
    echo "$target"
    exit 0
  fi
fi

if [ "$retry" -eq 0 ] && [ -f "$failed_record" ]; then
  age=$(($(date +%s) - $(stat -c %Y "$failed_record")))
  if [ "$age" -lt "$FAILURE_MEMORY_SECONDS" ]; then
    echo "prepare: $(cat "$failed_record") (remembered from ${age}s ago; scripts/with-kernel.sh --prepare tries again)" >&2
    exit "$SKIP"
  fi
fi
rm -f "$failed_record" 2>/dev/null
remember=1

as_root=()
[ "$(id -u)" -eq 0 ] || as_root=(sudo -n)

# --- Which packages ---------------------------------------------------------
kernel_package() {
  if [ -n "${RAV_KERNEL_PACKAGE:-}" ]; then
    echo "$RAV_KERNEL_PACKAGE"
  else
    apt-cache depends linux-image-amd64 2>/dev/null | awk '$1 == "Depends:" && $2 ~ /^linux-image-/ { print $2; exit }'
  fi
}
package_version() {
  apt-cache show --no-all-versions "$1" 2>/dev/null | awk '$1 == "Version:" { print $2; exit }'
}

refreshed=0
refresh_lists() {
  [ "$refreshed" -eq 0 ] || return 1
  refreshed=1
  echo "prepare: refreshing the package lists (apt-get update)" >&2
  DEBIAN_FRONTEND=noninteractive "${as_root[@]}" apt-get update -qq >&2
}

kernel="$(kernel_package)"
if [ -z "$kernel" ] || [ -z "$(package_version "$kernel")" ] || [ -z "$(package_version bluez)" ]; then
  refresh_lists
  kernel="$(kernel_package)"
fi
[ -n "$kernel" ] || unavailable "apt-cache knows no kernel package that linux-image-amd64 depends on"
kernel_version="$(package_version "$kernel")"
bluez_version="$(package_version bluez)"
[ -n "$kernel_version" ] || unavailable "apt-cache knows no version of $kernel"
[ -n "$bluez_version" ] || unavailable "apt-cache knows no version of bluez"

key="${kernel}_${kernel_version}+bluez_${bluez_version}+${format}"
target="$cache_root/$key"

mkdir -p "$cache_root" || unavailable "cannot create the cache folder $cache_root"
exec 9>"$cache_root/lock" || unavailable "cannot open the lock file $cache_root/lock"
flock -w 600 9 || unavailable "another preparation holds $cache_root/lock for more than 10 minutes"

# Another run that held the lock failed meanwhile: its reason holds here too.
if [ "$retry" -eq 0 ] && [ -f "$failed_record" ]; then
  echo "prepare: $(cat "$failed_record") (found by a run side by side)" >&2
  exit "$SKIP"
fi
if [ -f "$target/ready" ]; then
  echo "$target" >"$current"
  echo "$target"
  exit 0
fi

# --- Preparation, in a scratch folder moved into place when complete --------
echo "prepare: preparing the test kernel in $target (once per machine)" >&2
work="$(mktemp -d "$cache_root/.prepare.XXXXXX")" || unavailable "cannot create a folder in $cache_root"
trap 'rm -rf "$work"' EXIT

download() {
  (cd "$work/debs" && apt-get download -q "$@" >"$work/download.log" 2>&1)
}
mkdir -p "$work/debs" "$work/root"
packages=("$kernel=$kernel_version" "bluez=$bluez_version" "bluez-test-tools=$bluez_version")
if ! download "${packages[@]}"; then
  if ! refresh_lists || ! download "${packages[@]}"; then
    cat "$work/download.log" >&2
    unavailable "apt-get download ${packages[*]} failed"
  fi
fi

for deb in "$work"/debs/*.deb; do
  dpkg-deb -x "$deb" "$work/root" || unavailable "cannot unpack $deb"
done

release="$(basename "$(ls -d "$work"/root/lib/modules/*/ | head -n 1)")"
[ -n "$release" ] && [ -f "$work/root/boot/vmlinuz-$release" ] || unavailable "the kernel package $kernel holds no /boot/vmlinuz"
depmod -b "$work/root" "$release" || unavailable "depmod failed for $release"

# Booting the uncompressed kernel directly saves seconds per guest under
# emulation.
/usr/bin/python3 "$here/extract-vmlinux.py" "$work/root/boot/vmlinuz-$release" "$work/vmlinux" ||
  unavailable "cannot unpack the kernel image vmlinuz-$release"

# The initramfs: a static busybox, the modules that reach the host's root
# (virtio, 9p, overlay) in load order, and the first-stage script.
initramfs="$work/initramfs"
mkdir -p "$initramfs/bin" "$initramfs/modules" "$initramfs/proc" "$initramfs/sys" "$initramfs/dev"
cp /bin/busybox "$initramfs/bin/busybox"
cp "$init_script" "$initramfs/init"
chmod 0755 "$initramfs/init"
modprobe -d "$work/root" -S "$release" --show-depends -a virtio_pci 9pnet_virtio 9p overlay >"$work/depends" ||
  unavailable "modprobe cannot resolve the boot modules of $release"
awk '$1 == "insmod" && !seen[$2]++ { print $2 }' "$work/depends" | while read -r module; do
  cp "$module" "$initramfs/modules/" && basename "$module" >>"$initramfs/modules/order"
done
[ -s "$initramfs/modules/order" ] || unavailable "no boot modules found for $release"
(cd "$initramfs" && find . | busybox cpio -o -H newc 2>/dev/null | gzip -1 >"$work/initramfs.img") ||
  unavailable "cannot pack the initramfs"

echo "$release" >"$work/release"
rm -rf "$work/debs" "$initramfs" "$work/depends"
rm -rf "$target"
mv "$work" "$target" || unavailable "cannot move the prepared kernel to $target"
trap - EXIT
chmod 0755 "$target"
touch "$target/ready"
echo "$target" >"$current"
echo "prepare: ready: $target" >&2
echo "$target"
