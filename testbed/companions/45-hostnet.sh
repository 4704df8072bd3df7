# Test-bed companion: the host's network scripts for uplink bridges
# (/node/addovsbr) go to the bed's directory instead of
# /etc/sysconfig/network-scripts, and "ifup" is a recorder that appends the
# interface it was given to ifup.log there: under scripts/run, making an
# uplink bridge never rewrites the machine's own network set-up files.
#
# Only a whole test bed starts it (scripts/run): tests that make bridges
# write their own [net] section.
#
# Exports to testbed.env: NET_SCRIPTS_DIR, IFUP_LOG
# Adds to vantrel.toml: the [net] section's scripts_dir and ifup.
# shellcheck shell=bash

companion_start() {
  local dir=$TESTBED_DIR/network-scripts
  mkdir -p "$dir"
  printf '#!/bin/sh\necho "$1" >> "%s/ifup.log"\n' "$TESTBED_DIR" > "$TESTBED_DIR/ifup"
  chmod 0755 "$TESTBED_DIR/ifup"
  cat >> "$TESTBED_DIR/vantrel.toml" <<TOML

[net]
scripts_dir = "$dir"
ifup = "$TESTBED_DIR/ifup"
TOML
  cat >> "$TESTBED_DIR/testbed.env" <<ENV
NET_SCRIPTS_DIR='$dir'
IFUP_LOG='$TESTBED_DIR/ifup.log'
ENV
}
