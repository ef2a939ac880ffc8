#!/bin/busybox sh
# First stage of the test guest, run by the kernel from the initramfs that
# scripts/kernel/prepare.sh packs. Loads the modules that reach the host
# (virtio, 9p, overlay), makes the root of the guest from the host's root
# (read-only 9p share "ravhost") under a writable tmpfs overlay, mounts the
# run's scratch share ("ravscratch") at /run/rav-kernel, binds the prepared
# kernel modules into /lib/modules and hands over to the second stage named
# in the scratch folder.

/bin/busybox mkdir -p /usr/bin /sbin /usr/sbin
/bin/busybox --install -s
export PATH=/bin:/sbin:/usr/bin:/usr/sbin

fail() {
  echo "rav-kernel: first stage: $*"
  echo o >/proc/sysrq-trigger
  sleep 5
}

mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev

while read -r module; do
  insmod "/modules/$module" || fail "insmod $module failed"
done </modules/order

share_options=trans=virtio,version=9p2000.L,msize=262144
mkdir -p /host /rw /newroot
mount -t 9p -o "$share_options,ro,cache=loose" ravhost /host || fail "cannot mount the host's root"
mount -t tmpfs -o mode=0755 rw /rw || fail "cannot mount the overlay's tmpfs"
mkdir -p /rw/upper /rw/work
mount -t overlay -o lowerdir=/host,upperdir=/rw/upper,workdir=/rw/work overlay /newroot ||
  fail "cannot mount the overlay over the host's root"

for dir in proc sys dev run; do
  mkdir -p "/newroot/$dir"
done
mount --move /proc /newroot/proc
mount --move /sys /newroot/sys
mount --move /dev /newroot/dev
mount -t tmpfs -o mode=0755 run /newroot/run
scratch=/newroot/run/rav-kernel
mkdir -p "$scratch"
mount -t 9p -o "$share_options" ravscratch "$scratch" || fail "cannot mount the scratch share"

release="$(cat "$scratch/release")"
modules="$(cat "$scratch/modules-dir")"
mkdir -p "/newroot/lib/modules/$release"
mount --bind "/newroot$modules" "/newroot/lib/modules/$release" || fail "cannot bind the modules of $release"

exec switch_root /newroot /bin/bash "$(cat "$scratch/stage2")"
fail "switch_root failed"
