#!/usr/bin/env bash
# The main job, end to end on this machine: a GOST TLS server on loopback, veltrak in front of it,
# and one request through the tunnel in plain mode and one in TLS mode. Leaves nothing running.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
run="$root/demo/run"
certs="$run/certs"
veltrak="$root/build/tunnel/veltrak"
server_port=14433
local_port=18080

mkdir -p "$run"
bash "$root/tools/make-test-certs.sh" "$certs" >/dev/null

pids=()
cleanup() {
  for pid in "${pids[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  wait 2>/dev/null || true
}
trap cleanup EXIT INT TERM

wait_for_port() {
  for _ in $(seq 1 100); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  echo "demo: nothing listens on port $1" >&2
  return 1
}

echo "== 1. A GOST TLS 1.2 server on 127.0.0.1:$server_port (openssl s_server, client certificate required)"
OPENSSL_CONF="$certs/gost.cnf" openssl s_server -quiet -www -tls1_2 \
  -accept "127.0.0.1:$server_port" \
  -cert "$certs/server-gost.crt" -key "$certs/server-gost.key" \
  -CAfile "$certs/ca-gost.crt" -Verify 1 >"$run/server.log" 2>&1 &
pids+=($!)
wait_for_port "$server_port"

echo "== 2. veltrak on the demo profile (client certificate from $certs/store)"
cat > "$run/veltrak.conf" <<CONF
[Demo]
remote-host = 127.0.0.1
remote-port = $server_port
local-host = 127.0.0.1
local-port = $local_port
cn = localhost
log-file = $run/logs/Demo.log
log-level = 3
cert-filename = $certs/localhost.crt
key-filename = $certs/localhost.key
dh-filename = $certs/dh.pem
CONF
mkdir -p "$run/logs"
: > "$run/logs/Demo.log"
VELTRAK_CERT_STORE="$certs/store" "$veltrak" --config "$run/veltrak.conf" -s Demo >"$run/veltrak.out" 2>"$run/veltrak.err" &
veltrak_pid=$!
pids+=($veltrak_pid)
wait_for_port "$local_port"
sed -e 's/^/   /' "$run/veltrak.out"

show_answer() {
  # The s_server page names the protocol and the GOST suite the tunnel negotiated upstream.
  grep -E '^HTTP/|Cipher is|^Protocol|^    Cipher' "$1" | sed -e 's/^/   /' || true
}

echo "== 3. Plain TCP request through the tunnel (curl http://127.0.0.1:$local_port/)"
curl -sS --max-time 20 -o "$run/plain.txt" -D - "http://127.0.0.1:$local_port/" >"$run/plain.headers"
sed -e 's/^/   /' "$run/plain.headers" | head -1
show_answer "$run/plain.txt"

echo "== 4. TLS request through the tunnel (curl https://localhost:$local_port/ trusting the local certificate)"
curl -sS --max-time 20 --cacert "$certs/localhost.crt" -o "$run/tls.txt" -D - \
  --resolve "localhost:$local_port:127.0.0.1" "https://localhost:$local_port/" >"$run/tls.headers"
sed -e 's/^/   /' "$run/tls.headers" | head -1
show_answer "$run/tls.txt"

echo "== 5. Stopping veltrak (SIGTERM: connections closed, log flushed)"
kill -TERM "$veltrak_pid"
wait "$veltrak_pid" || true
echo "   log: $run/logs/Demo.log ($(wc -l < "$run/logs/Demo.log") lines); last lines:"
tail -n 5 "$run/logs/Demo.log" | sed -e 's/^/   /'
echo "== done"
