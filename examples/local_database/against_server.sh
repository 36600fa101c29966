#!/usr/bin/env bash
# Runs the example program against a database server of its own: starts
# nxserver on loopback with a fresh database directory, runs
# `nxexample --server` against it and stops the server. Fails when the
# server does not start, the example fails or the server does not stop
# cleanly.
#
#   against_server.sh BIN_DIR [--tls] [--read-only]
#
# --tls      the connection inside TLS: a key and a certificate for
#            127.0.0.1 are made for this run (openssl) in its temporary
#            folder and removed with it
# --read-only  the server's database directory cannot be written to
#            (the example's failing call is printed, and this script
#            fails as the example does)
# The libraries and modules are found through LD_LIBRARY_PATH.
set -uo pipefail

bin="$1"
shift
tls=0 readonly=0
for arg in "$@"; do
  case "$arg" in
    --tls) tls=1 ;;
    --read-only) readonly=1 ;;
    *) echo "usage: $0 BIN_DIR [--tls] [--read-only]" >&2; exit 2 ;;
  esac
done

work="$(mktemp -d "${TMPDIR:-/tmp}/nxexample-server.XXXXXX")" || exit 1
server_pid=""
finish() {
  if [ -n "$server_pid" ] && kill -0 "$server_pid" 2>/dev/null; then
    kill -KILL "$server_pid" 2>/dev/null
    wait "$server_pid" 2>/dev/null
  fi
  chmod -R u+w "$work" 2>/dev/null
  rm -rf "$work"
}
trap finish EXIT

databases="$work/databases"
mkdir -p "$databases"
if [ "$readonly" = 1 ]; then
  chmod 555 "$databases"
  # Root writes to a folder without write permission; nobody writes to
  # /proc/self.
  if touch "$databases/probe" 2>/dev/null; then
    rm -f "$databases/probe"
    databases=/proc/self
  fi
fi

security="transportSecurity=plain"
client=()
if [ "$tls" = 1 ]; then
  if ! openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj "/CN=127.0.0.1" \
      -addext "subjectAltName=IP:127.0.0.1" -keyout "$work/server.key" -out "$work/server.crt" \
      >"$work/openssl.log" 2>&1; then
    cat "$work/openssl.log" >&2
    echo "FAILED: the run's certificate could not be made" >&2
    exit 1
  fi
  chmod 600 "$work/server.key"
  security="transportSecurity=tls
certificateFile=$work/server.crt
privateKeyFile=$work/server.key"
  client=(--ca "$work/server.crt")
fi
cat >"$work/nxserver.cfg" <<EOF
[servers\\nxserver]
databaseDirectory=$databases
$security
EOF

# A port of the dynamic range, another when it (or the one after it, the
# superuser's) is taken.
port=""
for attempt in 1 2 3 4 5 6 7 8; do
  candidate=$((20000 + (RANDOM * 32768 + RANDOM) % 40000))
  "$bin/nxserver" --service "$candidate" --config "$work/nxserver.cfg" >"$work/server.log" 2>&1 &
  server_pid=$!
  for _ in $(seq 1 300); do
    if grep -q "Running on service $candidate\." "$work/server.log"; then port="$candidate"; break; fi
    kill -0 "$server_pid" 2>/dev/null || break
    sleep 0.1
  done
  [ -n "$port" ] && break
  kill -KILL "$server_pid" 2>/dev/null
  wait "$server_pid" 2>/dev/null
  server_pid=""
  grep -q "Could not listen" "$work/server.log" || break
done
if [ -z "$port" ]; then
  cat "$work/server.log" >&2
  echo "FAILED: nxserver did not start" >&2
  exit 1
fi
echo "nxserver runs on 127.0.0.1:$port ($([ "$tls" = 1 ] && echo TLS || echo plain)), databases in $databases"

"$bin/nxexample" --dir "$databases" --server "127.0.0.1:$port" "${client[@]}"
example=$?

kill -TERM "$server_pid"
wait "$server_pid"
stopped=$?
server_pid=""
if [ "$stopped" != 0 ]; then
  cat "$work/server.log" >&2
  echo "FAILED: nxserver ended with $stopped" >&2
  exit 1
fi
echo "nxserver stopped"
exit "$example"
