# Test-bed companion: the host's libvirt daemons (virtlogd + libvirtd).
#
# libvirtd is a host singleton shared by every test bed on the machine, so
# this companion counts its users: each test bed registers itself under
# $LIBVIRT_TESTBED_STATE/users; the daemons are started only when none runs,
# and stopped by the last user to leave, and only if a test bed started them.
# A libvirtd started by anything else is never stopped.
#
# Exports to testbed.env:
#   LIBVIRT_URI        the URI of the real daemon (qemu:///system)
#   LIBVIRTD_PID       pid of the running libvirtd
# Adds to vantrel.toml: a [libvirt] section with the URI and domain settings
# under which a guest starts on this machine (TCG: no /dev/kvm).
#
# Executed (not sourced) as `10-libvirt.sh release BEDDIR` it unregisters a
# test bed; scripts/testbed stop runs that through the bed's cleanup list.
# shellcheck shell=bash

LIBVIRT_TESTBED_STATE=${LIBVIRT_TESTBED_STATE:-/run/vantrel-testbed-libvirt}

_libvirt_alive() {  # _libvirt_alive PID: true while PID runs and is no zombie
  local st
  st=$(ps -o stat= -p "$1" 2>/dev/null || true)
  [ -n "$st" ] && [ "${st#Z}" = "$st" ]
}

_libvirt_pid_of() {  # the pid of a running daemon by its pid file, or nothing
  local f=$1 pid
  [ -f "$f" ] || return 0
  pid=$(cat "$f" 2>/dev/null || true)
  [ -n "$pid" ] && _libvirt_alive "$pid" && echo "$pid"
  return 0
}

_libvirt_answers() { virsh -c qemu:///system version >/dev/null 2>&1; }

_libvirt_key() { printf '%s' "$1" | sha256sum | cut -c1-32; }

# Runs "$@" under the state directory's lock.
_libvirt_locked() {
  mkdir -p "$LIBVIRT_TESTBED_STATE/users"
  (
    flock -w 120 9 || { echo "libvirt companion: lock busy" >&2; exit 1; }
    "$@"
  ) 9>"$LIBVIRT_TESTBED_STATE/lock"
}

_libvirt_acquire() {
  local bed=$1 started=$LIBVIRT_TESTBED_STATE/started
  # Users whose test bed is gone (killed run) no longer count.
  local u
  for u in "$LIBVIRT_TESTBED_STATE"/users/*; do
    [ -f "$u" ] || continue
    [ -d "$(cat "$u")" ] || rm -f "$u"
  done

  if ! _libvirt_answers; then
    if [ -z "$(_libvirt_pid_of /run/virtlogd.pid)" ]; then
      virtlogd -d 9>&- || return 1
      for _ in $(seq 50); do [ -n "$(_libvirt_pid_of /run/virtlogd.pid)" ] && break; sleep 0.1; done
      echo "$(_libvirt_pid_of /run/virtlogd.pid) virtlogd" >> "$started"
    fi
    if [ -z "$(_libvirt_pid_of /run/libvirtd.pid)" ]; then
      # The daemons must not inherit the lock's descriptor. libvirtd plugs
      # guest taps into Ovs-Br with ovs-vsctl: it must see the fixed run
      # directory of the test beds' Open vSwitch (companion 20-ovs).
      OVS_RUNDIR=${OVS_TESTBED_STATE:-/run/vantrel-testbed-ovs}/run libvirtd -d 9>&- || return 1
      for _ in $(seq 50); do [ -n "$(_libvirt_pid_of /run/libvirtd.pid)" ] && break; sleep 0.1; done
      echo "$(_libvirt_pid_of /run/libvirtd.pid) libvirtd" >> "$started"
    fi
    local i
    for i in $(seq 300); do
      _libvirt_answers && break
      sleep 0.1
    done
    _libvirt_answers || { echo "libvirt companion: libvirtd does not answer" >&2; return 1; }
  fi
  echo "$bed" > "$LIBVIRT_TESTBED_STATE/users/$(_libvirt_key "$bed")"
}

_libvirt_release() {
  local bed=$1 started=$LIBVIRT_TESTBED_STATE/started
  rm -f "$LIBVIRT_TESTBED_STATE/users/$(_libvirt_key "$bed")"
  local u
  for u in "$LIBVIRT_TESTBED_STATE"/users/*; do
    [ -f "$u" ] || continue
    [ -d "$(cat "$u")" ] && [ "$(cat "$u")" != "$bed" ] && return 0
  done
  [ -f "$started" ] || return 0
  # Last user: stop what test beds started, libvirtd before virtlogd.
  local pid name
  tac "$started" | while read -r pid name; do
    [ -n "$pid" ] || continue
    # Only if the pid still belongs to the daemon that was started.
    [ "$(ps -o comm= -p "$pid" 2>/dev/null)" = "$name" ] || continue
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 100); do _libvirt_alive "$pid" || break; sleep 0.1; done
    _libvirt_alive "$pid" && kill -9 "$pid" 2>/dev/null
  done
  rm -f "$started"
}

companion_start() {
  _libvirt_locked _libvirt_acquire "$TESTBED_DIR" || return 1
  local self
  self=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/$(basename "${BASH_SOURCE[0]}")
  printf "bash '%s' release '%s'\n" "$self" "$TESTBED_DIR" >> "$TESTBED_DIR/cleanup"
  cat >> "$TESTBED_DIR/vantrel.toml" <<TOML

[libvirt]
uri = "qemu:///system"
virt_type = "qemu"
machine = "pc"
cpu_mode = "maximum"
TOML
  cat >> "$TESTBED_DIR/testbed.env" <<ENV
LIBVIRT_URI='qemu:///system'
LIBVIRTD_PID='$(_libvirt_pid_of /run/libvirtd.pid)'
ENV
}

if [ "${BASH_SOURCE[0]}" = "$0" ] && [ "${1:-}" = release ] && [ -n "${2:-}" ]; then
  set -u
  _libvirt_locked _libvirt_release "$2"
fi
