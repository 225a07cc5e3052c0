#!/usr/bin/env bash
# Times the duzi and open services (tressel_services_bench, each run against a
# local server of its own) beside the peer command pipelines in one run:
#
#   1. a whole-file duzi of a large file  vs  tressel_seal_bench seal + cp
#   2. N duzis of small files in a row    vs  a shell loop of curl/jq calls + tressel_seal_bench seal
#   3. opening the large sealed file      vs  sha256sum + tressel_seal_bench open
#   4. N opens of small files in a row    vs  a shell loop of curl key requests + tressel_seal_bench open
#
#   bench/services_bench.sh [SIZE_MIB] [COUNT] [SMALL_BYTES] [ROUNDS]
#                           (defaults: 1024 MiB, 500 files of 4096 bytes, best of 2)
#
# Needs a build (scripts/build), curl, jq, openssl. Works in a temporary folder
# under ${TMPDIR:-/tmp}, removed at the end.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bin="${TRESSEL_BUILD_DIR:-$root/build}/bin"
size_mib="${1:-1024}"
count="${2:-500}"
small="${3:-4096}"
rounds="${4:-2}"

for tool in tressel_services_bench tressel_seal_bench tressel_local_server; do
  [ -x "$bin/$tool" ] || { echo "build first: $bin/$tool is missing" >&2; exit 1; }
done
for tool in curl jq openssl sha256sum; do
  command -v "$tool" >/dev/null || { echo "$tool is missing" >&2; exit 1; }
done

work="$(mktemp -d "${TMPDIR:-/tmp}/tressel-services-bench.XXXXXX")"
server_pid=""
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
cd "$work"

now() { date +%s.%N; }
elapsed() { python3 -c "import sys; print(f'{float(sys.argv[2]) - float(sys.argv[1]):.4f}')" "$1" "$2"; }
best() { python3 -c "import sys; print(min(float(x) for x in sys.argv[1:]))" "$@"; }
ratio() { python3 -c "import sys; print(f'{float(sys.argv[1]) / float(sys.argv[2]):.2f}')" "$1" "$2"; }
field() { jq -r ".$2" <<< "$1"; }
# Start and end stamps of each call of a loop -> the summed times of the first
# and of the last 50 calls (worked out after the loop: starting python costs
# more than a call).
edges() {
  python3 -c "import sys
v = [float(x) for x in sys.argv[1:]]
d = [v[i + 1] - v[i] for i in range(0, len(v), 2)]
print(sum(d[:50]), sum(d[-50:]))" "$@"
}
# The driver, its console log (a development build logs every step) kept aside.
ours() {
  "$bin/tressel_services_bench" "$@" 2> "$work/driver.log" || { tail -5 "$work/driver.log" >&2; exit 1; }
}

echo "machine: $(nproc) cores, $(free -g | awk '/Mem:/ {print $2}') GiB; load average: $(cut -d' ' -f1-3 /proc/loadavg)"

head -c "$((size_mib * 1024 * 1024))" /dev/urandom > plain.bin
key="$(openssl rand -hex 32)"

# ---- 1 and 3: the large file ----
ours_duzi=(); ours_duzi_peak=0; peer_duzi=(); ours_open=(); ours_open_peak=0; peer_open=(); base=0
for round in $(seq 1 "$rounds"); do
  rm -rf ours peer.vovi peer.dec raw; sync
  line="$(ours duzi "$work/ours" plain.bin)"
  ours_duzi+=("$(field "$line" seconds)")
  ours_duzi_peak=$(python3 -c "print(max($ours_duzi_peak, $(field "$line" peakMemoryBytes)))")
  base=$(python3 -c "print(max($base, $(field "$line" residentBeforeBytes)))")
  rm -rf ours; sync

  t0=$(now)
  "$bin/tressel_seal_bench" seal plain.bin peer.vovi "$key" > /dev/null
  mkdir -p raw && cp plain.bin raw/plain.bin
  t1=$(now); peer_duzi+=("$(elapsed "$t0" "$t1")")
  rm -rf raw; sync

  line="$(ours open "$work/ours" plain.bin)"
  ours_open+=("$(field "$line" seconds)")
  ours_open_peak=$(python3 -c "print(max($ours_open_peak, $(field "$line" peakMemoryBytes)))")
  base=$(python3 -c "print(max($base, $(field "$line" residentBeforeBytes)))")
  rm -rf ours; sync

  t0=$(now)
  sha256sum peer.vovi > /dev/null
  "$bin/tressel_seal_bench" open peer.vovi peer.dec "$key" > /dev/null
  t1=$(now); peer_open+=("$(elapsed "$t0" "$t1")")
  rm -f peer.dec; sync
done
rm -f plain.bin peer.vovi

# ---- 2 and 4: small files, ours ----
dz="$(ours duzi-many "$work/ours" "$count" "$small")"
rm -rf ours
op="$(ours open-many "$work/ours" "$count" "$small")"
rm -rf ours

# ---- 2 and 4: small files, the shell loop against a server of its own ----
mkdir -p peer/inputs peer/baked peer/raw peer/opened
"$bin/tressel_local_server" --port 0 --db "$work/peer/server.db" > peer/server.log 2>/dev/null &
server_pid=$!
for _ in $(seq 1 500); do grep -q "listening on" peer/server.log 2>/dev/null && break; sleep 0.02; done
api="http://$(grep -o 'listening on [0-9.:]*' peer/server.log | head -1 | cut -d' ' -f3)/api/v1"
account() {  # email -> access token of a verified account
  local token code
  token="$(curl -sf -H 'Content-Type: application/json' -d "{\"email\":\"$1\",\"password\":\"correct horse 1\"}" \
    "$api/stytch/register" | jq -r .tressel_tokens.access_token)"
  for _ in $(seq 1 200); do
    code="$(grep "verification code for $1: " peer/server.log | tail -1 | sed 's/.*: //')"
    [ -n "$code" ] && break; sleep 0.02
  done
  curl -sf -H 'Content-Type: application/json' -H "Authorization: Bearer $token" \
    -d "{\"verify_code\":\"$code\"}" "$api/verify_code" > /dev/null
  echo "$token"
}
alice="$(account alice@example.com)"
bob="$(account bob@example.com)"
python3 - "$count" "$small" <<'EOF'
import os, random, sys
random.seed(7)
for i in range(int(sys.argv[1])):
    with open(f"peer/inputs/small_{i:04d}.bin", "wb") as f:
        f.write(random.randbytes(int(sys.argv[2])))
EOF
call() {  # token path body
  curl -sf -H 'Content-Type: application/json' -H "Authorization: Bearer $1" -d "$3" "$api/$2"
}
permissions='[{"direction":"+","key_path":["m/0'"'"'/0'"'"'/0'"'"'"],"email":"bob@example.com"}]'
stamps=()
t_all=$(now)
for input in peer/inputs/*.bin; do
  name="$(basename "$input")"
  t0=$(now)
  keys="$(call "$alice" generate_keys_new "$(jq -nc --arg t "$name" \
    '{field_permissions:{}, layer_name_encoding:"hex", file_title:$t, store_keys:true}')")"
  call "$alice" validate_permissions "$(jq -nc --argjson p "$permissions" \
    '{permissions:$p, layers:[], layer_name_encoding:"hex"}')" > /dev/null
  id="$(jq -r .document_id <<< "$keys")"
  sealed="$("$bin/tressel_seal_bench" seal "$input" "peer/baked/${name%.bin}.$id.bin" \
    "$(jq -r .great_grandchild.duzi_key <<< "$keys")")"
  sum="$(jq -r .checksum <<< "$sealed")"
  call "$alice" register "$(jq -nc --argjson k "$keys" --argjson p "$permissions" --arg c "$sum" --arg n "$name" \
    --argjson s "$small" '{originator:"alice@example.com", checksum:$c, master_public_key:$k.master.public,
    master_private_key:$k.master.private, filename:$n, filetitle:$n, ttl:3600, permissions:$p, layers:[],
    layer_name_encoding:"hex", file_type:"bin", file_size:$s, encryption_time_ms:1, document_id:$k.document_id}')" \
    > /dev/null
  [ "$(call "$alice" get_document_id "{\"checksum\":\"$sum\"}" | jq -r .id)" = "$id" ]
  cp "$input" "peer/raw/$name"
  stamps+=("$t0" "$(now)")
done
peer_dz_total="$(elapsed "$t_all" "$(now)")"
read -r peer_dz_first peer_dz_last < <(edges "${stamps[@]}")

stamps=()
t_all=$(now)
for sealed in peer/baked/*.vovi; do
  t0=$(now)
  sum="$(sha256sum "$sealed" | cut -d' ' -f1)"
  mapfile -t opened_keys < <(call "$bob" get_keys "{\"checksum\":\"$sum\",\"email\":\"bob@example.com\"}" | jq -r '.keys[]')
  name="$(basename "$sealed" .vovi)"
  "$bin/tressel_seal_bench" open "$sealed" "peer/opened/$name" "${opened_keys[@]}" > /dev/null
  stamps+=("$t0" "$(now)")
done
peer_op_total="$(elapsed "$t_all" "$(now)")"
read -r peer_op_first peer_op_last < <(edges "${stamps[@]}")

# ---- report ----
b_ours_duzi="$(best "${ours_duzi[@]}")"; b_peer_duzi="$(best "${peer_duzi[@]}")"
b_ours_open="$(best "${ours_open[@]}")"; b_peer_open="$(best "${peer_open[@]}")"
mib() { python3 -c "import sys; print(f'{int(sys.argv[1]) / 1048576:.1f}')" "$1"; }
echo "1. duzi ${size_mib} MiB: ours ${b_ours_duzi} s (peak $(mib "$ours_duzi_peak") MiB), seal+cp ${b_peer_duzi} s," \
     "ratio $(ratio "$b_ours_duzi" "$b_peer_duzi") (target <= 1.10, peak < 64 MiB)"
echo "2. ${count} duzis of ${small} B: ours $(field "$dz" seconds) s, shell loop ${peer_dz_total} s," \
     "ratio $(ratio "$(field "$dz" seconds)" "$peer_dz_total") (target <= 0.5);" \
     "last 50 / first 50: ours $(ratio "$(field "$dz" last50)" "$(field "$dz" first50)") (target <= 1.2)," \
     "loop $(ratio "$peer_dz_last" "$peer_dz_first")"
echo "3. open ${size_mib} MiB: ours ${b_ours_open} s (peak $(mib "$ours_open_peak") MiB), sha256sum+open ${b_peer_open} s," \
     "ratio $(ratio "$b_ours_open" "$b_peer_open") (target <= 1.15, peak < 64 MiB)"
echo "4. ${count} opens of ${small} B: ours $(field "$op" seconds) s, shell loop ${peer_op_total} s," \
     "ratio $(ratio "$(field "$op" seconds)" "$peer_op_total") (target <= 0.5);" \
     "last 50 / first 50: ours $(ratio "$(field "$op" last50)" "$(field "$op" first50)") (target <= 1.2)," \
     "loop $(ratio "$peer_op_last" "$peer_op_first")"
echo "resident set of the driver before the timed call (libraries, signed-in client): $(mib "$base") MiB"
echo "rounds (large file): ours duzi ${ours_duzi[*]}; seal+cp ${peer_duzi[*]}; ours open ${ours_open[*]}; sha256sum+open ${peer_open[*]}"
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
