#!/usr/bin/env bash
# Times whole-file sealing and opening against the peer command pipelines in
# the same run and prints the ratios.
#
#   bench/seal_bench.sh [SIZE_MIB] [ROUNDS]      (defaults: 1024 MiB, best of 3)
#
# Needs a build (scripts/build), openssl and age. Works in a temporary folder
# under ${TMPDIR:-/tmp}, which it removes at the end.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bench="${TRESSEL_BUILD_DIR:-$root/build}/bin/tressel_seal_bench"
size_mib="${1:-1024}"
rounds="${2:-3}"

[ -x "$bench" ] || { echo "build first: $bench is missing" >&2; exit 1; }
command -v openssl >/dev/null || { echo "openssl is missing" >&2; exit 1; }

work="$(mktemp -d "${TMPDIR:-/tmp}/tressel-seal-bench.XXXXXX")"
trap 'rm -rf "$work"' EXIT
cd "$work"

head -c "$((size_mib * 1024 * 1024))" /dev/urandom > plain.bin
key="$(openssl rand -hex 32)"
iv="$(openssl rand -hex 16)"
wrong="$(openssl rand -hex 32)"
wrong2="$(openssl rand -hex 32)"

# Each timed step starts with no dirty pages waiting, so that the write-back
# of one step does not slow down the next.
now() { date +%s.%N; }
settle() { sync; }
elapsed() { python3 -c "import sys; print(f'{float(sys.argv[2]) - float(sys.argv[1]):.4f}')" "$1" "$2"; }
best() { python3 -c "import sys; print(min(float(x) for x in sys.argv[1:]))" "$@"; }
field() { python3 -c "import json,sys; print(json.loads(sys.argv[1])[sys.argv[2]])" "$1" "$2"; }

peer_seal=(); peer_open=(); peer_dec=(); peer_hmac=(); ours_seal=(); ours_open=(); ours_wrong=(); ours_three=(); ours_peak=0
age_seal=(); age_open=(); floor_read=(); floor_dec=(); floor_write=()
reset() {
  peer_seal=(); peer_open=(); peer_dec=(); peer_hmac=(); ours_seal=(); ours_open=(); ours_wrong=(); ours_three=()
  age_seal=(); age_open=(); floor_read=(); floor_dec=(); floor_write=()
}
peak() { ours_peak=$(python3 -c "print(max($ours_peak, $(field "$1" peakMemoryKiB)))"); }

# One round more than asked: the first only warms up (on a virtual machine the
# first touch of fresh memory costs much more than the work itself).
for round in $(seq 0 "$rounds"); do
  [ "$round" -eq 1 ] && reset
  rm -f peer.enc peer.dec ours.vovi ours.dec wrong.dec three.dec floor.bin

  settle; t0=$(now)
  openssl enc -aes-256-cbc -K "$key" -iv "$iv" -bufsize 4194304 -in plain.bin -out peer.enc
  openssl dgst -sha256 -mac HMAC -macopt "hexkey:$key" peer.enc > /dev/null
  openssl dgst -sha256 peer.enc > /dev/null
  t1=$(now); peer_seal+=("$(elapsed "$t0" "$t1")")

  # The floor: reading, tagging, decrypting and writing alone.
  settle; t0=$(now); cat peer.enc > /dev/null; t1=$(now); floor_read+=("$(elapsed "$t0" "$t1")")
  settle; t0=$(now)
  openssl dgst -sha256 -mac HMAC -macopt "hexkey:$key" peer.enc > /dev/null
  t1=$(now); peer_hmac+=("$(elapsed "$t0" "$t1")")
  settle; t0=$(now)
  openssl enc -d -aes-256-cbc -K "$key" -iv "$iv" -bufsize 4194304 -in peer.enc -out /dev/null
  t1=$(now); floor_dec+=("$(elapsed "$t0" "$t1")")
  settle; t0=$(now); head -c "$((size_mib * 1024 * 1024))" /dev/zero > floor.bin; t1=$(now)
  floor_write+=("$(elapsed "$t0" "$t1")"); rm -f floor.bin

  # The peers: decryption alone, and the tag check followed by the decryption.
  settle; t0=$(now)
  openssl enc -d -aes-256-cbc -K "$key" -iv "$iv" -bufsize 4194304 -in peer.enc -out peer.dec
  t1=$(now); peer_dec+=("$(elapsed "$t0" "$t1")"); rm -f peer.dec
  settle; t0=$(now)
  openssl dgst -sha256 -mac HMAC -macopt "hexkey:$key" peer.enc > /dev/null
  openssl enc -d -aes-256-cbc -K "$key" -iv "$iv" -bufsize 4194304 -in peer.enc -out peer.dec
  t1=$(now); peer_open+=("$(elapsed "$t0" "$t1")")

  settle; t0=$(now); line="$("$bench" seal plain.bin ours "$key")"; t1=$(now)
  ours_seal+=("$(elapsed "$t0" "$t1")"); peak "$line"
  [ "$(field "$line" checksum)" = "$(sha256sum ours.vovi | cut -c1-64)" ] || { echo "checksum differs from sha256sum" >&2; exit 1; }

  settle; t0=$(now); line="$("$bench" open ours.vovi ours.dec "$key")"; t1=$(now)
  ours_open+=("$(elapsed "$t0" "$t1")"); peak "$line"
  cmp -s plain.bin ours.dec || { echo "opened file differs from the original" >&2; exit 1; }

  settle; t0=$(now)
  if line="$("$bench" open ours.vovi wrong.dec "$wrong")"; then echo "a wrong key opened the file" >&2; exit 1; fi
  t1=$(now); ours_wrong+=("$(elapsed "$t0" "$t1")"); peak "$line"
  [ ! -e wrong.dec ] || { echo "a wrong key left an output file" >&2; exit 1; }

  settle; t0=$(now); line="$("$bench" open ours.vovi three.dec "$wrong" "$wrong2" "$key")"; t1=$(now)
  ours_three+=("$(elapsed "$t0" "$t1")"); peak "$line"
  cmp -s plain.bin three.dec || { echo "opened file differs from the original (three keys)" >&2; exit 1; }

  if command -v age >/dev/null && command -v age-keygen >/dev/null; then
    rm -f id.txt peer.age age.dec
    age-keygen -o id.txt 2> /dev/null
    recipient="$(age-keygen -y id.txt)"
    settle; t0=$(now); age -r "$recipient" -o peer.age plain.bin; t1=$(now); age_seal+=("$(elapsed "$t0" "$t1")")
    settle; t0=$(now); age -d -i id.txt -o age.dec peer.age; t1=$(now); age_open+=("$(elapsed "$t0" "$t1")")
  fi
done

ratio() { python3 -c "import sys; print(f'{float(sys.argv[1]) / float(sys.argv[2]):.2f}')" "$1" "$2"; }
spread() { python3 -c "import sys; v=sorted(float(x) for x in sys.argv[1:]); print(f'{v[0]:.2f}–{v[-1]:.2f}')" "$@"; }
rate() { python3 -c "import sys; print(f'{$size_mib / float(sys.argv[1]):.0f} MiB/s')" "$1"; }
# The ratio of each round's pair, as a spread over the rounds.
pairs() { python3 -c "
import sys; n = len(sys.argv) // 2; a = sys.argv[1:1+n]; b = sys.argv[1+n:]
r = sorted(float(x) / float(y) for x, y in zip(a, b)); print(f'{r[0]:.2f}–{r[-1]:.2f}')" "$@"; }

ps=$(best "${peer_seal[@]}"); po=$(best "${peer_open[@]}"); pd=$(best "${peer_dec[@]}"); ph=$(best "${peer_hmac[@]}")
os=$(best "${ours_seal[@]}"); oo=$(best "${ours_open[@]}"); ow=$(best "${ours_wrong[@]}"); o3=$(best "${ours_three[@]}")

echo "file: ${size_mib} MiB, best of ${rounds} after a warm-up round (spread: per-round ratios); machine: $(nproc) × $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | xargs)"
printf '%-46s %8ss   %s\n' "floor: read (cat)" "$(best "${floor_read[@]}")" "$(rate "$(best "${floor_read[@]}")")"
printf '%-46s %8ss   %s\n' "floor: read + tag (openssl dgst -mac HMAC)" "$ph" "$(rate "$ph")"
printf '%-46s %8ss   %s\n' "floor: read + decrypt (enc -d to /dev/null)" "$(best "${floor_dec[@]}")" "$(rate "$(best "${floor_dec[@]}")")"
printf '%-46s %8ss   %s\n' "floor: write (page cache)" "$(best "${floor_write[@]}")" "$(rate "$(best "${floor_write[@]}")")"
printf '%-46s %8ss\n' "peer seal (enc + HMAC + SHA-256)" "$ps"
printf '%-46s %8ss   ratio %s (spread %s, target ≤ 0.50)\n' "tressel seal (checksum included)" "$os" "$(ratio "$os" "$ps")" "$(pairs "${ours_seal[@]}" "${peer_seal[@]}")"
printf '%-46s %8ss\n' "peer enc -d alone" "$pd"
printf '%-46s %8ss\n' "peer open (HMAC, then enc -d)" "$po"
printf '%-46s %8ss   ratio %s (spread %s, target ≤ 0.75)\n' "tressel open, right key / enc -d alone" "$oo" "$(ratio "$oo" "$pd")" "$(pairs "${ours_open[@]}" "${peer_dec[@]}")"
printf '%-46s %8ss   ratio %s (spread %s, target ≤ 0.60)\n' "tressel open, right key / HMAC then enc -d" "$oo" "$(ratio "$oo" "$po")" "$(pairs "${ours_open[@]}" "${peer_open[@]}")"
printf '%-46s %8ss   ratio %s (spread %s, target ≤ 1.70)\n' "tressel open, one wrong key / HMAC pass" "$ow" "$(ratio "$ow" "$ph")" "$(pairs "${ours_wrong[@]}" "${peer_hmac[@]}")"
printf '%-46s %8ss   ratio %s (spread %s, target ≤ 1.80)\n' "tressel open, 3 keys right last / right key" "$o3" "$(ratio "$o3" "$oo")" "$(pairs "${ours_three[@]}" "${ours_open[@]}")"
printf '%-46s %8s KiB (target < 65536)\n' "tressel peak memory" "$ours_peak"
if [ "${#age_seal[@]}" -gt 0 ]; then
  printf '%-46s %8ss   (information)\n' "age encrypt" "$(best "${age_seal[@]}")"
  printf '%-46s %8ss   (information)\n' "age decrypt" "$(best "${age_open[@]}")"
fi
