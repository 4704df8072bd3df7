#!/usr/bin/env bash
# A libvirtd of a test's own, so that a test may crash and restart it
# without touching the host's shared daemon: it runs in a private mount
# namespace in which its state, run, cache, log and domain-definition
# directories are bind mounts of DIR's subdirectories. Clients reach it at
#   qemu+unix:///system?socket=DIR/run/libvirt-sock
# It defines no network and starts no guest by itself; guests it starts
# log their consoles to files, and plug their NICs into the Open vSwitch
# whose run directory OVS_RUNDIR names in the caller's environment.
#
#   private_libvirtd.sh start DIR   starts it (DIR/pid); returns once it answers
#   private_libvirtd.sh kill DIR    SIGKILL (a crash); returns once it is gone
#   private_libvirtd.sh stop DIR    SIGTERM, then SIGKILL after 10 s
#
# The mounts live only in the daemon's namespace and vanish with it.
set -euo pipefail

[ $# -eq 2 ] || { echo "usage: $0 start|kill|stop DIR" >&2; exit 2; }
cmd=$1
mkdir -p "$2"
dir=$(cd "$2" && pwd)
sock=$dir/run/libvirt-sock

alive() {
  local st
  st=$(ps -o stat= -p "$1" 2>/dev/null || true)
  [ -n "$st" ] && [ "${st#Z}" = "$st" ]
}

answers() { virsh -c "qemu+unix:///system?socket=$sock" version >/dev/null 2>&1; }

end() {  # end SIGNAL SECONDS
  [ -f "$dir/pid" ] || return 0
  local pid
  pid=$(cat "$dir/pid")
  kill "-$1" "$pid" 2>/dev/null || true
  for _ in $(seq $(($2 * 10))); do alive "$pid" || return 0; sleep 0.1; done
  kill -KILL "$pid" 2>/dev/null || true
  for _ in $(seq 50); do alive "$pid" || return 0; sleep 0.1; done
  echo "private_libvirtd: $pid does not end" >&2
  return 1
}

start() {
  if [ -f "$dir/pid" ] && alive "$(cat "$dir/pid")"; then return 0; fi
  local d
  for d in run lib cache qemu log; do mkdir -p "$dir/$d"; done
  rm -f "$sock"
  # Guests log their console to files: no virtlogd is needed in there.
  { grep -v '^stdio_handler' /etc/libvirt/qemu.conf; echo 'stdio_handler = "file"'; } > "$dir/qemu.conf"
  # unshare and bash exec into libvirtd: $! is the daemon's pid.
  unshare -m --propagation private bash -c '
    set -e
    mount --bind "$1/run" /run/libvirt
    mount --bind "$1/lib" /var/lib/libvirt
    mount --bind "$1/cache" /var/cache/libvirt
    mount --bind "$1/qemu" /etc/libvirt/qemu
    mount --bind "$1/log" /var/log/libvirt
    mount --bind "$1/qemu.conf" /etc/libvirt/qemu.conf
    exec libvirtd -p "$1/libvirtd.pid"' _ "$dir" </dev/null >>"$dir/libvirtd.out" 2>&1 &
  echo $! > "$dir/pid"
  for _ in $(seq 300); do
    answers && return 0
    alive "$(cat "$dir/pid")" || break
    sleep 0.1
  done
  echo "private_libvirtd: libvirtd did not answer (see $dir/libvirtd.out)" >&2
  return 1
}

case "$cmd" in
  start) start ;;
  kill) end KILL 5 ;;
  stop) end TERM 10 ;;
  *) echo "usage: $0 start|kill|stop DIR" >&2; exit 2 ;;
esac
