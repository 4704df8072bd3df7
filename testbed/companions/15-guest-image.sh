# Test-bed companion: a bootable guest template and a guest directory root.
#
# The template is a small qcow2 disk that boots under TCG without mounting
# anything on the host: an MBR partition table (sfdisk) with syslinux's MBR
# code, one FAT16 partition (mkfs.vfat at an offset, filled with mtools)
# holding syslinux, its configuration, and the tiny guest's kernel and
# initramfs (busybox + qemu-guest-agent + the virtio modules, virtio_blk
# included, built and cached by tests/fixtures/seed/build_qga_guest.sh,
# keyed by the builder's content). The guest boots straight into the
# initramfs and runs the guest agent; it has no root file system.
#
# Built once per content: the cache key is the SHA-256 of the kernel, the
# initramfs and this file, so repeated test beds reuse
# $GUEST_IMAGE_CACHE/<key>/template.qcow2 (builds are serialised by a lock).
#
# Exports to testbed.env:
#   BASE_IMAGE   path of the template (the "BackingFile" of a local system disk):
#                a hard link to the cached one (a copy across file systems)
#                in the test bed's storage root, $TESTBED_DIR/storage/images
#   RESCUE_IMAGE a second template beside it, the rescue system: the same
#                guest, whose kernel command line ends in the marker
#                "vantrel_rescue_system"
#   GUEST_ROOT   the test bed's guest directory root ($TESTBED_DIR/guests)
# Adds to vantrel.toml: [vm] guest_dir = GUEST_ROOT.
# shellcheck shell=bash

GUEST_IMAGE_CACHE=${GUEST_IMAGE_CACHE:-/tmp/vantrel-guest-image}
QGA_GUEST_CACHE=${QGA_GUEST_CACHE:-/tmp/vantrel-qga-guest}

# _guest_image_build KERNEL INITRD OUT: writes the qcow2 template OUT.
_guest_image_build() {
  local kernel=$1 initrd=$2 out=$3 work
  work=$(mktemp -d "$(dirname "$out")/build.XXXXXX") || return 1
  (
    set -e
    cd "$work"
    # 64 MiB disk, one bootable FAT16 partition from sector 2048 (1 MiB).
    truncate -s 64M t.raw
    echo "start=2048, type=e, bootable" | sfdisk --quiet --label dos t.raw
    dd if=/usr/lib/syslinux/mbr/mbr.bin of=t.raw bs=440 count=1 conv=notrunc status=none
    local sectors
    sectors=$(( (64 * 1024 * 1024 / 512) - 2048 ))
    mkfs.vfat -F 16 -h 2048 --offset=2048 t.raw $((sectors / 2)) >/dev/null
    printf 'DEFAULT guest\nPROMPT 0\nTIMEOUT 1\nLABEL guest\n  KERNEL vmlinuz\n  INITRD initrd.gz\n  APPEND console=ttyS0,115200 quiet\n' \
      > syslinux.cfg
    MTOOLS_SKIP_CHECK=1 mcopy -i t.raw@@1048576 "$kernel" ::vmlinuz
    MTOOLS_SKIP_CHECK=1 mcopy -i t.raw@@1048576 "$initrd" ::initrd.gz
    MTOOLS_SKIP_CHECK=1 mcopy -i t.raw@@1048576 syslinux.cfg ::syslinux.cfg
    syslinux --install --offset 1048576 t.raw
    qemu-img convert -f raw -O qcow2 t.raw template.qcow2
    chmod 0644 template.qcow2
    mv template.qcow2 "$out"
  )
  local rc=$?
  rm -rf "$work"
  return $rc
}

# _guest_image_rescue TEMPLATE OUT: the rescue template OUT, TEMPLATE with
# the marker on its kernel command line.
_guest_image_rescue() {
  local template=$1 out=$2 work
  work=$(mktemp -d "$(dirname "$out")/rescue.XXXXXX") || return 1
  (
    set -e
    cd "$work"
    qemu-img convert -f qcow2 -O raw "$template" r.raw
    printf 'DEFAULT guest\nPROMPT 0\nTIMEOUT 1\nLABEL guest\n  KERNEL vmlinuz\n  INITRD initrd.gz\n  APPEND console=ttyS0,115200 quiet vantrel_rescue_system\n' \
      > syslinux.cfg
    MTOOLS_SKIP_CHECK=1 mcopy -o -i r.raw@@1048576 syslinux.cfg ::syslinux.cfg
    qemu-img convert -f raw -O qcow2 r.raw rescue.qcow2
    chmod 0644 rescue.qcow2
    mv rescue.qcow2 "$out"
  )
  local rc=$?
  rm -rf "$work"
  return $rc
}

companion_start() {
  local self root
  self=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/$(basename "${BASH_SOURCE[0]}")
  root=$(cd "$(dirname "$self")/../.." && pwd)

  local guest
  guest=$("$root/tests/fixtures/seed/build_qga_guest.sh" "$QGA_GUEST_CACHE") && [ -s "$guest/vmlinuz" ] || {
    echo "guest-image companion: building the tiny guest failed" >&2; return 1; }
  local key
  key=$(cat "$guest/vmlinuz" "$guest/initrd.gz" "$self" | sha256sum | cut -c1-16)
  local dir=$GUEST_IMAGE_CACHE/$key
  local image=$dir/template.qcow2
  # The hypervisor's user reads the template: every directory on the way
  # must be traversable.
  mkdir -p "$dir"
  chmod 0755 "$GUEST_IMAGE_CACHE" "$dir"
  (
    flock -w 300 9 || { echo "guest-image companion: cache lock busy" >&2; exit 1; }
    [ -s "$image" ] || _guest_image_build "$guest/vmlinuz" "$guest/initrd.gz" "$image"
    [ -s "$dir/rescue.qcow2" ] || _guest_image_rescue "$image" "$dir/rescue.qcow2"
  ) 9>"$GUEST_IMAGE_CACHE/lock" || { echo "guest-image companion: building the template failed" >&2; return 1; }

  # Guests' disks and seeds live under the test bed; the hypervisor's user
  # must be able to reach them. The test support's temporary directory
  # (vantrel-test-*) is made 0700: open it for traversal only.
  local guests=$TESTBED_DIR/guests images=$TESTBED_DIR/storage/images
  mkdir -p "$guests" "$images"
  chmod o+x "$TESTBED_DIR" "$guests" "$TESTBED_DIR/storage" "$images"
  ln "$image" "$images/template.qcow2" 2>/dev/null || cp "$image" "$images/template.qcow2" || {
    echo "guest-image companion: cannot place the template in $images" >&2; return 1; }
  ln "$dir/rescue.qcow2" "$images/rescue.qcow2" 2>/dev/null || cp "$dir/rescue.qcow2" "$images/rescue.qcow2" || {
    echo "guest-image companion: cannot place the rescue template in $images" >&2; return 1; }
  local parent
  parent=$(dirname "$TESTBED_DIR")
  case "$(basename "$parent")" in vantrel-test-*) chmod o+x "$parent" ;; esac

  cat >> "$TESTBED_DIR/vantrel.toml" <<TOML

[vm]
guest_dir = "$guests"
TOML
  cat >> "$TESTBED_DIR/testbed.env" <<ENV
BASE_IMAGE='$images/template.qcow2'
RESCUE_IMAGE='$images/rescue.qcow2'
GUEST_ROOT='$guests'
ENV
}
