#!/usr/bin/env bash
# The engine beside its peers, path by path, for any timer to run in pairs.
#
#   bench/vs_peers.sh up                 start nginx, the servers, one engine per
#                                        path and the peers' own clients
#   bench/vs_peers.sh get PATH engine|peer [--parallel N]
#                                        one download of 256 MiB through that side
#                                        (N at once: 64 MiB each)
#   bench/vs_peers.sh paths              the paths and what each compares
#   bench/vs_peers.sh down               stop everything `up` started
#
# Everything listens on 127.0.0.1 on fixed ports from VEXO_VS_BASE (7600);
# the state (configurations, files, logs, pids) lives in VEXO_VS_DIR
# (/tmp/vexo-vs-peers). The engine is build/release/tools/vexo_engine
# (VEXO_ENGINE to use another). Peers are Debian's: nginx, v2ray, trojan,
# ss-server and ss-local from shadowsocks-libev, curl and openssl.
#
# A pair:  hyperfine 'bench/vs_peers.sh get vless_tls engine' 'bench/vs_peers.sh get vless_tls peer'
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(dirname "$here")"
base="${VEXO_VS_BASE:-7600}"
dir="${VEXO_VS_DIR:-/tmp/vexo-vs-peers}"
engine_bin="${VEXO_ENGINE:-$root/build/release/tools/vexo_engine}"
uuid="b831381d-6324-4d53-ad4f-8cda48b30811"
secret="zavira-bench-pass"
ss_cipher="chacha20-ietf-poly1305"

nginx_port=$((base + 0))
vmess_port=$((base + 1))
vless_port=$((base + 2))
vless_tls_port=$((base + 3))
vmess_ws_port=$((base + 4))
trojan_port=$((base + 5))
ss_port=$((base + 6))

# path -> its engine's and its peer's client port; the rows through DIRECT
# share one engine and one v2ray (SOCKS and HTTP inbounds, freedom out).
declare -A engine_port=(
  [direct]=$((base + 20)) [http]=$((base + 20)) [new]=$((base + 20)) [keepalive]=$((base + 20))
  [vmess_aes]=$((base + 21)) [vmess_chacha]=$((base + 22)) [trojan]=$((base + 23))
  [vless]=$((base + 24)) [vless_tls]=$((base + 25)) [ss]=$((base + 26)) [ws]=$((base + 27))
)
declare -A peer_port=(
  [direct]=$((base + 40)) [http]=$((base + 40)) [new]=$((base + 40)) [keepalive]=$((base + 40))
  [http_vs_http]=$((base + 41))
  [vmess_aes]=$((base + 42)) [vmess_chacha]=$((base + 43)) [trojan]=$((base + 44))
  [vless]=$((base + 45)) [vless_tls]=$((base + 46)) [ss]=$((base + 47)) [ws]=$((base + 48))
)
engine_port[http_vs_http]=$((base + 20))

paths_text="direct        SOCKS5 -> DIRECT, beside v2ray's SOCKS inbound (freedom out)
http          HTTP CONNECT -> DIRECT through the mixed port, beside v2ray's SOCKS inbound
http_vs_http  HTTP CONNECT -> DIRECT, beside v2ray's HTTP inbound (CONNECT as well)
vmess_aes     VMess aes-128-gcm to a v2ray server, beside a v2ray client
vmess_chacha  VMess chacha20-poly1305 to the same server, beside a v2ray client
ws            VMess aes-128-gcm over WebSocket (/ws), beside a v2ray client
vless         VLESS over plain TCP to a v2ray server, beside a v2ray client
vless_tls     VLESS over TLS to a v2ray server, beside a v2ray client
trojan        Trojan to Debian's trojan server, beside trojan's client mode
ss            Shadowsocks $ss_cipher to ss-server, beside ss-local
new           2,000 new connections, each a SOCKS5 handshake and a GET of a 204 page
keepalive     2,000 GETs of the 204 page on one kept-alive connection"

die() { echo "vs_peers: $*" >&2; exit 1; }
need() { command -v "$1" >/dev/null 2>&1 || die "$1 is missing (Debian package: $2)"; }

listening() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# start NAME PORT COMMAND...: runs it in the background, its pid kept for
# `down`, and waits until it accepts on PORT.
start() {
  local name="$1" port="$2"
  shift 2
  listening "$port" && die "port $port (for $name) is taken: run 'down' first or set VEXO_VS_BASE"
  "$@" >"$dir/logs/$name.log" 2>&1 &
  echo $! >"$dir/pids/$name"
  local i
  for ((i = 0; i < 100; i++)); do
    listening "$port" && return 0
    kill -0 "$(cat "$dir/pids/$name")" 2>/dev/null || break
    sleep 0.1
  done
  tail -n 20 "$dir/logs/$name.log" >&2 || true
  die "$name does not listen on $port"
}

# ------------------------------------------------------------ configurations

write_files() {
  mkdir -p "$dir/www" "$dir/temp" "$dir/logs" "$dir/pids" "$dir/conf" "$dir/engine"
  if [[ ! -s $dir/www/big.bin ]]; then
    # Random bytes: nothing along the way can shortcut them.
    head -c $((256 << 20)) /dev/urandom >"$dir/www/big.bin"
    head -c $((64 << 20)) "$dir/www/big.bin" >"$dir/www/mid.bin"
  fi
  if [[ ! -s $dir/conf/cert.pem ]]; then
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 30 -subj /CN=localhost \
      -addext "subjectAltName=DNS:localhost,IP:127.0.0.1" \
      -keyout "$dir/conf/key.pem" -out "$dir/conf/cert.pem" >/dev/null 2>&1 || die "openssl could not make a certificate"
  fi
  cat >"$dir/conf/nginx.conf" <<EOF
daemon off;
master_process off;
worker_processes 1;
pid $dir/nginx.pid;
error_log $dir/logs/nginx-error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  default_type application/octet-stream;
  sendfile on;
  tcp_nopush on;
  keepalive_timeout 30;
  keepalive_requests 100000;
  client_body_temp_path $dir/temp/body;
  proxy_temp_path $dir/temp/proxy;
  fastcgi_temp_path $dir/temp/fastcgi;
  uwsgi_temp_path $dir/temp/uwsgi;
  scgi_temp_path $dir/temp/scgi;
  server {
    listen 127.0.0.1:$nginx_port;
    root $dir/www;
    location = /204 { return 204; }
  }
}
EOF
  local log='"log":{"access":"none","loglevel":"warning"}'
  local tls_in="\"security\":\"tls\",\"tlsSettings\":{\"certificates\":[{\"certificateFile\":\"$dir/conf/cert.pem\",\"keyFile\":\"$dir/conf/key.pem\"}]}"
  cat >"$dir/conf/v2ray-server.json" <<EOF
{$log,"inbounds":[
 {"listen":"127.0.0.1","port":$vmess_port,"protocol":"vmess","settings":{"clients":[{"id":"$uuid","alterId":0}]}},
 {"listen":"127.0.0.1","port":$vless_port,"protocol":"vless","settings":{"clients":[{"id":"$uuid"}],"decryption":"none"}},
 {"listen":"127.0.0.1","port":$vless_tls_port,"protocol":"vless","settings":{"clients":[{"id":"$uuid"}],"decryption":"none"},
  "streamSettings":{"network":"tcp",$tls_in}},
 {"listen":"127.0.0.1","port":$vmess_ws_port,"protocol":"vmess","settings":{"clients":[{"id":"$uuid","alterId":0}]},
  "streamSettings":{"network":"ws","wsSettings":{"path":"/ws"}}}],
 "outbounds":[{"protocol":"freedom"}]}
EOF
  cat >"$dir/conf/trojan-server.json" <<EOF
{"run_type":"server","local_addr":"127.0.0.1","local_port":$trojan_port,"remote_addr":"127.0.0.1",
 "remote_port":$nginx_port,"password":["$secret"],"log_level":3,
 "ssl":{"cert":"$dir/conf/cert.pem","key":"$dir/conf/key.pem","sni":"localhost","alpn":["http/1.1"]},
 "tcp":{"no_delay":true}}
EOF
  cat >"$dir/conf/trojan-client.json" <<EOF
{"run_type":"client","local_addr":"127.0.0.1","local_port":${peer_port[trojan]},"remote_addr":"127.0.0.1",
 "remote_port":$trojan_port,"password":["$secret"],"log_level":3,
 "ssl":{"verify":false,"verify_hostname":false,"sni":"localhost","alpn":["h2","http/1.1"]},
 "tcp":{"no_delay":true}}
EOF
  local socks='"protocol":"socks","settings":{"auth":"noauth","udp":false}'
  cat >"$dir/conf/v2ray-direct.json" <<EOF
{$log,"inbounds":[{"listen":"127.0.0.1","port":${peer_port[direct]},$socks},
 {"listen":"127.0.0.1","port":${peer_port[http_vs_http]},"protocol":"http","settings":{}}],
 "outbounds":[{"protocol":"freedom"}]}
EOF
  local vmess_user="\"users\":[{\"id\":\"$uuid\",\"alterId\":0"
  local vless_user="\"users\":[{\"id\":\"$uuid\",\"encryption\":\"none\"}]"
  v2ray_client vmess_aes "\"protocol\":\"vmess\",\"settings\":{\"vnext\":[{\"address\":\"127.0.0.1\",\"port\":$vmess_port,$vmess_user,\"security\":\"aes-128-gcm\"}]}]}"
  v2ray_client vmess_chacha "\"protocol\":\"vmess\",\"settings\":{\"vnext\":[{\"address\":\"127.0.0.1\",\"port\":$vmess_port,$vmess_user,\"security\":\"chacha20-poly1305\"}]}]}"
  v2ray_client ws "\"protocol\":\"vmess\",\"settings\":{\"vnext\":[{\"address\":\"127.0.0.1\",\"port\":$vmess_ws_port,$vmess_user,\"security\":\"aes-128-gcm\"}]}]},\"streamSettings\":{\"network\":\"ws\",\"wsSettings\":{\"path\":\"/ws\"}}"
  v2ray_client vless "\"protocol\":\"vless\",\"settings\":{\"vnext\":[{\"address\":\"127.0.0.1\",\"port\":$vless_port,$vless_user}]}"
  v2ray_client vless_tls "\"protocol\":\"vless\",\"settings\":{\"vnext\":[{\"address\":\"127.0.0.1\",\"port\":$vless_tls_port,$vless_user}]},\"streamSettings\":{\"network\":\"tcp\",\"security\":\"tls\",\"tlsSettings\":{\"serverName\":\"localhost\",\"allowInsecure\":true}}"

  local tls_out="tls: true, servername: localhost, skip-cert-verify: true"
  engine_conf direct ""
  engine_conf vmess_aes "{name: through, type: vmess, server: 127.0.0.1, port: $vmess_port, uuid: $uuid, alterId: 0, cipher: aes-128-gcm}"
  engine_conf vmess_chacha "{name: through, type: vmess, server: 127.0.0.1, port: $vmess_port, uuid: $uuid, alterId: 0, cipher: chacha20-poly1305}"
  engine_conf ws "{name: through, type: vmess, server: 127.0.0.1, port: $vmess_ws_port, uuid: $uuid, alterId: 0, cipher: aes-128-gcm, network: ws, ws-opts: {path: /ws}}"
  engine_conf vless "{name: through, type: vless, server: 127.0.0.1, port: $vless_port, uuid: $uuid}"
  engine_conf vless_tls "{name: through, type: vless, server: 127.0.0.1, port: $vless_tls_port, uuid: $uuid, $tls_out}"
  engine_conf trojan "{name: through, type: trojan, server: 127.0.0.1, port: $trojan_port, password: $secret, sni: localhost, skip-cert-verify: true}"
  engine_conf ss "{name: through, type: ss, server: 127.0.0.1, port: $ss_port, cipher: $ss_cipher, password: $secret}"
}

# v2ray_client PATH OUTBOUND: a SOCKS inbound on the path's peer port.
v2ray_client() {
  cat >"$dir/conf/v2ray-$1.json" <<EOF
{"log":{"access":"none","loglevel":"warning"},
 "inbounds":[{"listen":"127.0.0.1","port":${peer_port[$1]},"protocol":"socks","settings":{"auth":"noauth","udp":false}}],
 "outbounds":[{$2}]}
EOF
}

# engine_conf PATH OUTBOUND: the path's engine, everything to OUTBOUND
# (DIRECT when empty).
engine_conf() {
  mkdir -p "$dir/engine/$1"
  {
    printf 'mixed-port: %s\nbind-address: 127.0.0.1\nallow-lan: false\nmode: rule\nlog-level: warning\n' "${engine_port[$1]}"
    [[ -n $2 ]] && printf 'proxies:\n  - %s\n' "$2"
    printf 'rules:\n  - MATCH,%s\n' "$([[ -n $2 ]] && echo through || echo DIRECT)"
  } >"$dir/engine/$1/engine.yaml"
}

# ----------------------------------------------------------------- commands

up() {
  need curl curl
  need nginx nginx
  need v2ray v2ray
  need trojan trojan
  need ss-server shadowsocks-libev
  need ss-local shadowsocks-libev
  need openssl openssl
  [[ -x $engine_bin ]] || die "no engine at $engine_bin (cmake --build --preset release --target vexo_engine)"
  write_files
  start nginx "$nginx_port" nginx -p "$dir" -e "$dir/logs/nginx-error.log" -c "$dir/conf/nginx.conf"
  start v2ray-server "$vmess_port" v2ray -config "$dir/conf/v2ray-server.json"
  local p
  for p in $vless_port $vless_tls_port $vmess_ws_port; do
    local i
    for ((i = 0; i < 50; i++)); do listening "$p" && break; sleep 0.1; done
  done
  start trojan-server "$trojan_port" trojan -c "$dir/conf/trojan-server.json"
  start ss-server "$ss_port" ss-server -s 127.0.0.1 -p "$ss_port" -k "$secret" -m "$ss_cipher" -t 60 --no-delay
  for p in direct vmess_aes vmess_chacha ws vless vless_tls trojan ss; do
    start "engine-$p" "${engine_port[$p]}" "$engine_bin" -d "$dir/engine/$p" -l warn "$dir/engine/$p/engine.yaml"
  done
  start v2ray-direct "${peer_port[direct]}" v2ray -config "$dir/conf/v2ray-direct.json"
  for p in vmess_aes vmess_chacha ws vless vless_tls; do
    start "v2ray-$p" "${peer_port[$p]}" v2ray -config "$dir/conf/v2ray-$p.json"
  done
  start trojan-client "${peer_port[trojan]}" trojan -c "$dir/conf/trojan-client.json"
  start ss-local "${peer_port[ss]}" ss-local -s 127.0.0.1 -p "$ss_port" -l "${peer_port[ss]}" -b 127.0.0.1 \
    -k "$secret" -m "$ss_cipher" -t 60 --no-delay
  # A listener alone is not a working path: one small fetch through each side.
  for p in direct http vmess_aes vmess_chacha ws vless vless_tls trojan ss; do
    get "$p" engine >/dev/null 2>&1 </dev/null || probe_failed "$p" engine
    get "$p" peer >/dev/null 2>&1 </dev/null || probe_failed "$p" peer
  done
  echo "vs_peers: up in $dir (nginx on $nginx_port; engines from ${engine_port[direct]}, peers from ${peer_port[direct]})"
}

probe_failed() {
  echo "vs_peers: a fetch through $1 ($2) fails; logs in $dir/logs" >&2
  exit 1
}

down() {
  [[ -d $dir/pids ]] || return 0
  local f pid
  for f in "$dir"/pids/*; do
    [[ -e $f ]] || continue
    pid="$(cat "$f")"
    kill "$pid" 2>/dev/null || true
  done
  for f in "$dir"/pids/*; do
    [[ -e $f ]] || continue
    pid="$(cat "$f")"
    local i
    for ((i = 0; i < 50; i++)); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null || true
    rm -f "$f"
  done
}

# The curl options that send through PATH's SIDE.
proxy_args() {
  local path="$1" side="$2" port
  if [[ $side == engine ]]; then port="${engine_port[$path]:-}"; else port="${peer_port[$path]:-}"; fi
  [[ -n $port ]] || die "no such path: $path (see 'paths')"
  case "$path:$side" in
    http:engine | http_vs_http:*) echo "--proxytunnel -x http://127.0.0.1:$port" ;;
    *) echo "--socks5-hostname 127.0.0.1:$port" ;;
  esac
}

# get PATH SIDE [--parallel N]: curl fetches the 256 MiB file (N at once:
# the 64 MiB one each); every byte must arrive.
get() {
  local path="${1:-}" side="${2:-}" parallel=1
  [[ $side == engine || $side == peer ]] || die "usage: get PATH engine|peer [--parallel N]"
  shift 2
  if [[ ${1:-} == --parallel ]]; then parallel="${2:?--parallel needs a count}"; fi
  local via
  via="$(proxy_args "$path" "$side")"
  case "$path" in
    new | keepalive) requests "$path" "$via"; return ;;
  esac
  local file=big.bin size=$((256 << 20))
  if ((parallel > 1)); then file=mid.bin size=$((64 << 20)); fi
  local url="http://127.0.0.1:$nginx_port/$file" i failed=0
  local -a pids=()
  # shellcheck disable=SC2086 # $via is a list of options
  for ((i = 0; i < parallel; i++)); do
    curl -sS -o /dev/null --max-time 600 -w '%{size_download} %{http_code}\n' $via "$url" >"$dir/logs/get.$$.$i" &
    pids+=($!)
  done
  for ((i = 0; i < parallel; i++)); do
    wait "${pids[$i]}" || failed=1
    [[ "$(cat "$dir/logs/get.$$.$i")" == "$size 200" ]] || failed=1
    rm -f "$dir/logs/get.$$.$i"
  done
  ((failed == 0)) || die "a download through $path ($side) did not get the whole file"
}

# requests new|keepalive VIA: 2,000 GETs of the 204 page by one curl; with
# "Connection: close" nginx ends each one, so every request is a new
# connection (and a new SOCKS5 handshake) through the proxy.
requests() {
  local close=()
  [[ $1 == new ]] && close=(-H "Connection: close")
  local codes
  # shellcheck disable=SC2086 # $2 is a list of options
  codes="$(curl -sS --max-time 600 "${close[@]}" -o /dev/null -w '%{http_code}\n' $2 \
    "http://127.0.0.1:$nginx_port/204?[1-2000]" | sort | uniq -c | tr -s ' ')"
  [[ $codes == " 2000 204" ]] || die "$1: not 2,000 answers of 204: $codes"
}

case "${1:-}" in
  up) down; up ;;
  down) down ;;
  get) shift; get "$@" ;;
  paths) echo "$paths_text" ;;
  *) sed -n '2,17p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'; exit 2 ;;
esac
