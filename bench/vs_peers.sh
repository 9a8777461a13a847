#!/usr/bin/env bash
# The engine beside its peers, path by path, for any timer to run in pairs.
#
#   bench/vs_peers.sh up                 start nginx, the servers, one engine per
#                                        path and the peers' own clients
#   bench/vs_peers.sh get PATH engine|peer [--parallel N]
#                                        one download of 256 MiB through that side
#                                        (N at once: 64 MiB each)
#   bench/vs_peers.sh busy PATH engine|peer [--parallel N]
#                                        one `get`, and the CPU time each process
#                                        of the path spent on it (client, server,
#                                        nginx, curl) beside the wall time
#   bench/vs_peers.sh paths              the paths and what each compares
#   bench/vs_peers.sh down               stop everything `up` started
#
# Everything listens on 127.0.0.1 on fixed ports from VEXO_VS_BASE (7600):
# BASE..BASE+6 for nginx and the servers, BASE+20..27 for the engines and
# BASE+40..48 for the peers' clients. The state (configurations, files, logs,
# pids) lives in VEXO_VS_DIR (/tmp/vexo-vs-peers). For a second run on the same
# machine set both, e.g. VEXO_VS_BASE=44100 VEXO_VS_DIR=/tmp/vs44, and pass
# them to every command of that run. `up` refuses, and touches nothing, when
# one of its ports is taken or its folder holds a run still alive (`down` it
# first); if `up` fails half-way it stops what it started. The engine is
# build/release/tools/vexo_engine (VEXO_ENGINE to use another). Peers are
# Debian's: nginx, v2ray, trojan, ss-server and ss-local from
# shadowsocks-libev, curl and openssl.
#
# `busy` reads each process's user+system time from /proc/PID/stat before and
# after (its own threads, not its children; curl's from its own usage as it
# ends), and for a process of many threads the share of its busiest one, so
# the bottleneck of a path shows: a process (or a thread) at ~100% of the
# wall is the limit, for both sides when it is the server.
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
if ! [[ $base =~ ^[0-9]+$ ]] || ((base < 1024 || base + 48 > 65535)); then
  echo "vs_peers: VEXO_VS_BASE must be a port from 1024 to 65487, not '$base'" >&2
  exit 2
fi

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

# stat_fields PID: the fields of /proc/PID/stat from the third (state) on, one
# word each; the name before them may hold spaces and parentheses.
stat_fields() {
  local s
  s="$(cat "/proc/$1/stat" 2>/dev/null)" || return 1
  echo "${s##*) }"
}

# A pid file holds "PID START", START being field 22 of /proc/PID/stat (when
# the process began): a later process that got the same pid is not ours, so
# neither `down` nor `up` mistakes it for the run. Files of one word are from
# older runs and trusted as they are.
owned_pid() {
  local pid start f
  read -r pid start 2>/dev/null <"$1" || [[ -n ${pid:-} ]] || return 1
  [[ $pid =~ ^[0-9]+$ ]] || return 1
  read -ra f <<<"$(stat_fields "$pid")" || return 1
  ((${#f[@]} > 19)) || return 1
  [[ -z ${start:-} || $start == "${f[19]}" ]] || return 1
  echo "$pid"
}

# start NAME PORT COMMAND...: runs it in the background, its pid kept for
# `down`, and waits until it accepts on PORT.
start() {
  local name="$1" port="$2"
  shift 2
  listening "$port" && die "port $port (for $name) is taken"
  # The lock of `up` stays with `up`: fd 9 is not handed down.
  "$@" >"$dir/logs/$name.log" 2>&1 9>&- &
  local pid=$! f=()
  read -ra f <<<"$(stat_fields "$pid")" || true
  echo "$pid ${f[19]:-}" >"$dir/pids/$name"
  local i
  for ((i = 0; i < 100; i++)); do
    listening "$port" && return 0
    owned_pid "$dir/pids/$name" >/dev/null || break
    sleep 0.1
  done
  tail -n 20 "$dir/logs/$name.log" >&2 || true
  die "$name does not listen on $port$(ephemeral_note)"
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

# The ports `up` listens on, each once.
all_ports() {
  local -A seen=()
  local p
  for p in $nginx_port $vmess_port $vless_port $vless_tls_port $vmess_ws_port $trojan_port $ss_port \
    "${engine_port[@]}" "${peer_port[@]}"; do
    seen[$p]=1
  done
  echo "${!seen[@]}"
}

# taken_ports PORT...: those of PORT... a TCP socket holds (any address): a
# listener, or a connection that got it as its local port (marked
# "(connection)"). From /proc/net/tcp and tcp6 rather than by connecting to
# them. TIME_WAIT is left out: a run's own servers leave it on their ports
# after `down` and may listen over it; the rare one an outgoing connection
# left does hold the port, and then `start` says so.
taken_ports() {
  local -A want=() hit=()
  local p
  for p in "$@"; do want[$p]=1; done
  local f local_addr st
  for f in /proc/net/tcp /proc/net/tcp6; do
    [[ -r $f ]] || continue
    while read -r _ local_addr _ st _; do
      [[ $st != 06 ]] || continue
      p=$((16#${local_addr##*:}))
      if [[ -n ${want[$p]:-} && ${hit[$p]:-} != listener ]]; then
        if [[ $st == 0A ]]; then hit[$p]=listener; else hit[$p]=connection; fi
      fi
    done < <(tail -n +2 "$f")
  done
  for p in "${!hit[@]}"; do
    if [[ ${hit[$p]} == listener ]]; then echo "$p"; else echo "$p(connection)"; fi
  done | sort -n | tr '\n' ' '
}

# live_run: the names in $dir/pids whose process still runs.
live_run() {
  local f alive=()
  for f in "$dir"/pids/*; do
    [[ -e $f ]] || continue
    if owned_pid "$f" >/dev/null; then alive+=("${f##*/}"); fi
  done
  echo "${alive[*]}"
}

# Outgoing connections take their local port from ip_local_port_range: a base
# inside it can be taken for a moment by anyone's connection.
ephemeral_note() {
  local lo hi
  read -r lo hi </proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || return 0
  if ((base + 48 >= lo && base <= hi)); then
    echo " (or try again: $base..$((base + 48)) is inside the range outgoing connections draw from, $lo..$hi)"
  fi
}

refuse_live_run() {
  local -a alive
  read -ra alive <<<"$(live_run)"
  ((${#alive[@]} == 0)) || die "$dir belongs to a run still alive (${#alive[@]} of its processes run: ${alive[*]:0:3}...): 'down' it first (with the same VEXO_VS_DIR), or set VEXO_VS_DIR and VEXO_VS_BASE for a second run"
}

up() {
  need curl curl
  need nginx nginx
  need v2ray v2ray
  need trojan trojan
  need ss-server shadowsocks-libev
  need ss-local shadowsocks-libev
  need openssl openssl
  [[ -x $engine_bin ]] || die "no engine at $engine_bin (cmake --build --preset release --target vexo_engine)"
  # Both checks only read, so a refusal leaves another run's folder as it was.
  refuse_live_run
  local taken
  # shellcheck disable=SC2046 # the ports are words
  taken="$(taken_ports $(all_ports))"
  if [[ -n $taken ]]; then
    local note=""
    [[ $taken != *connection* ]] || note="$(ephemeral_note)"
    die "ports taken on this machine: ${taken% } (from VEXO_VS_BASE=$base): another run or program uses them; set VEXO_VS_BASE (and VEXO_VS_DIR) for this run$note"
  fi
  mkdir -p "$dir/pids" || die "cannot make $dir"
  # One `up` at a time per folder: the second one stops here.
  exec 9>"$dir/up.lock" || die "cannot write in $dir"
  flock -n 9 || die "another 'up' is starting in $dir"
  refuse_live_run
  rm -f "$dir"/pids/*
  # From here everything started is this run's: a failure stops it again.
  trap 'echo "vs_peers: up failed; stopping what it started (logs in $dir/logs)" >&2; down' EXIT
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
  trap - EXIT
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
    if pid="$(owned_pid "$f")"; then kill "$pid" 2>/dev/null || true; fi
  done
  for f in "$dir"/pids/*; do
    [[ -e $f ]] || continue
    local i
    for ((i = 0; i < 50; i++)); do owned_pid "$f" >/dev/null || break; sleep 0.1; done
    if pid="$(owned_pid "$f")"; then kill -9 "$pid" 2>/dev/null || true; fi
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

# fetch CURL-ARGS...: one curl; with $curl_cpu set, its user and system
# seconds are added to that file as it ends (curl lives too briefly for
# /proc), its own messages still going to stderr.
fetch() {
  if [[ -n ${curl_cpu:-} ]]; then
    local TIMEFORMAT='%3U %3S'
    { time curl "$@" 2>&3; } 3>&2 2>>"$curl_cpu"
  else
    curl "$@"
  fi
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
    fetch -sS -o /dev/null --max-time 600 -w '%{size_download} %{http_code}\n' $via "$url" >"$dir/logs/get.$$.$i" &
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
  codes="$(fetch -sS --max-time 600 "${close[@]}" -o /dev/null -w '%{http_code}\n' $2 \
    "http://127.0.0.1:$nginx_port/204?[1-2000]" | sort | uniq -c | tr -s ' ')"
  [[ $codes == " 2000 204" ]] || die "$1: not 2,000 answers of 204: $codes"
}

# chain PATH SIDE: "ROLE NAME" per process the path goes through before curl
# (NAME as in $dir/pids); the rows through DIRECT have no server.
chain() {
  local path="$1" side="$2" server=""
  case "$path" in
    vmess_aes | vmess_chacha | ws | vless | vless_tls) server=v2ray-server ;;
    trojan) server=trojan-server ;;
    ss) server=ss-server ;;
  esac
  if [[ $side == engine ]]; then
    if [[ -n $server ]]; then echo "client engine-$path"; else echo "client engine-direct"; fi
  else
    case "$path" in
      trojan) echo "client trojan-client" ;;
      ss) echo "client ss-local" ;;
      *) if [[ -n $server ]]; then echo "client v2ray-$path"; else echo "client v2ray-direct"; fi ;;
    esac
  fi
  if [[ -n $server ]]; then echo "server $server"; fi
  echo "origin nginx"
}

# cpu_ticks PID: the clock ticks PID's threads ran (user + system), children
# left out, and its thread count.
cpu_ticks() {
  local f
  read -ra f <<<"$(stat_fields "$1")"
  ((${#f[@]} > 17)) || die "process $1 is gone"
  echo "$((f[11] + f[12])) ${f[17]}"
}

# seconds MS: MS milliseconds as seconds with two decimals.
seconds() { printf '%d.%02d' $((($1 + 5) / 1000)) $(((($1 + 5) % 1000) / 10)); }

# thread_ticks PID: "TID TICKS" per thread of PID (user + system ticks).
thread_ticks() {
  local t f
  for t in /proc/"$1"/task/*; do
    read -ra f <<<"$(stat_fields "$1/task/${t##*/}")"
    if ((${#f[@]} > 12)); then echo "${t##*/} $((f[11] + f[12]))"; fi
  done
}

# percent PART WHOLE: PART as a rounded percentage of WHOLE.
percent() { echo $((($1 * 1000 + $2 * 5) / ($2 * 10))); }

# busy_row ROLE NAME CPU_MS WALL_MS [THREADS [BUSIEST_MS]]
busy_row() {
  local pct threads=""
  pct="$(percent "$3" "$4")"
  if [[ -n ${5:-} && $5 == 1 ]]; then
    threads="  (1 thread)"
  elif [[ -n ${5:-} ]]; then
    threads="  ($5 threads, the busiest $(percent "$6" "$4")%)"
  fi
  printf '%-6s  %-12s %6s s cpu  %4d%% of %s s wall%s\n' "$1" "$2" "$(seconds "$3")" "$pct" "$(seconds "$4")" "$threads"
}

# busy PATH SIDE [--parallel N]: one `get` through PATH's SIDE, and what each
# process along it spent of the CPU meanwhile: at ~100% a one-thread
# process is the limit of the path.
busy() {
  local path="${1:-}" side="${2:-}" parallel=1
  [[ $side == engine || $side == peer ]] || die "usage: busy PATH engine|peer [--parallel N]"
  proxy_args "$path" "$side" >/dev/null
  if [[ ${3:-} == --parallel ]]; then parallel="${4:?--parallel needs a count}"; fi
  [[ $parallel =~ ^[1-9][0-9]*$ ]] || die "--parallel needs a count, not '$parallel'"
  local hz
  hz="$(getconf CLK_TCK 2>/dev/null || echo 100)"
  local -a roles=() names=() pids=() before=()
  local role name pid
  while read -r role name; do
    pid="$(owned_pid "$dir/pids/$name")" || die "$name is not running in $dir: run 'up' first"
    roles+=("$role") names+=("$name") pids+=("$pid")
  done < <(chain "$path" "$side")
  curl_cpu="$dir/logs/busy.$$"
  : >"$curl_cpu"
  local i t0 t1 ticks threads tid
  local -A thread_before=()
  for i in "${!pids[@]}"; do
    read -r ticks threads <<<"$(cpu_ticks "${pids[$i]}")"
    before+=("$ticks")
    while read -r tid ticks; do thread_before[$i:$tid]=$ticks; done < <(thread_ticks "${pids[$i]}")
  done
  t0="$EPOCHREALTIME"
  get "$@"
  t1="$EPOCHREALTIME"
  # The decimal point follows the locale: digits only, in microseconds.
  local wall_ms=$(((10#${t1//[.,]/} - 10#${t0//[.,]/} + 500) / 1000))
  ((wall_ms > 0)) || wall_ms=1
  local what="${parallel} x 64 MiB" mib=$((parallel * 64))
  if ((parallel == 1)); then what="256 MiB" mib=256; fi
  local load
  read -r load _ </proc/loadavg
  case "$path" in
    new | keepalive) echo "busy $path $side: 2,000 requests in $(seconds "$wall_ms") s; load $load ($(nproc) cores)" ;;
    *) echo "busy $path $side: $what in $(seconds "$wall_ms") s ($((mib * 1000 / wall_ms)) MiB/s); load $load ($(nproc) cores)" ;;
  esac
  local busiest total
  for i in "${!pids[@]}"; do
    # Threads first: a thread of the process that is still pegged shows
    # the limit that a total over many threads hides.
    busiest=0
    while read -r tid ticks; do
      ticks=$((ticks - ${thread_before[$i:$tid]:-0}))
      if ((ticks > busiest)); then busiest=$ticks; fi
    done < <(thread_ticks "${pids[$i]}")
    read -r total threads <<<"$(cpu_ticks "${pids[$i]}")"
    read -r name <"/proc/${pids[$i]}/comm" || name="${names[$i]}"
    busy_row "${roles[$i]}" "$name" $((((total - before[i]) * 1000) / hz)) "$wall_ms" "$threads" $((busiest * 1000 / hz))
  done
  # curl: the sum over its downloads, each one thread of its own.
  local user sys curl_ms=0
  while read -r user sys; do
    curl_ms=$((curl_ms + 10#${user//[.,]/} + 10#${sys//[.,]/}))
  done <"$curl_cpu"
  rm -f "$curl_cpu"
  if ((parallel == 1)); then name=curl; else name="curl x$parallel"; fi
  busy_row curl "$name" "$curl_ms" "$wall_ms"
}

case "${1:-}" in
  up) up ;;
  down) down ;;
  get) shift; get "$@" ;;
  busy) shift; busy "$@" ;;
  paths) echo "$paths_text" ;;
  *) sed -n '2,/^[^#]/{/^#/s/^# \{0,1\}//p}' "${BASH_SOURCE[0]}"; exit 2 ;;
esac
