# Test-bed companion: what the agent's console proxy needs, so that
# /vm/VncToken works under scripts/run: a self-signed certificate for
# 127.0.0.1 (key 0600) and a private token file, both in the bed's
# directory. The agent starts websockify itself.
#
# Only a whole test bed starts it (scripts/run): tests that want a console
# write their own [console] section.
#
# Exports to testbed.env: CONSOLE_PORT, CONSOLE_CERT
# Adds to vantrel.toml: the [console] section.
# shellcheck shell=bash

companion_start() {
  local dir=$TESTBED_DIR/console
  mkdir -p "$dir"
  chmod 0700 "$dir"
  openssl req -x509 -newkey rsa:2048 -nodes -keyout "$dir/console.key" -out "$dir/console.crt" \
    -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -days 30 >/dev/null 2>&1 || {
    echo "console companion: openssl could not make the certificate" >&2; return 1; }
  chmod 0600 "$dir/console.key"
  local port
  port=$(free_port)
  cat >> "$TESTBED_DIR/vantrel.toml" <<TOML

[console]
address = "127.0.0.1"
port = $port
cert = "$dir/console.crt"
key = "$dir/console.key"
token_file = "$dir/tokens.txt"
vnc_host = "127.0.0.1"
log_file = "$dir/websockify.log"
TOML
  cat >> "$TESTBED_DIR/testbed.env" <<ENV
CONSOLE_PORT='$port'
CONSOLE_CERT='$dir/console.crt'
ENV
}
