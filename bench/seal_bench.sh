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

# Each timed step starts with no dirty pages waiting, so that the write-back
# of one step does not slow down the next.
now() { date +%s.%N; }
settle() { sync; }
elapsed() { python3 -c "import sys; print(f'{float(sys.argv[2]) - float(sys.argv[1]):.4f}')" "$1" "$2"; }
best() { python3 -c "import sys; print(min(float(x) for x in sys.argv[1:]))" "$@"; }
field() { python3 -c "import json,sys; print(json.loads(sys.argv[1])[sys.argv[2]])" "$1" "$2"; }

peer_seal=(); peer_open=(); peer_hmac=(); ours_seal=(); ours_open=(); ours_wrong=(); ours_peak=0
age_seal=(); age_open=()

# One round more than asked: the first only warms up (on a virtual machine the
# first touch of fresh memory costs much more than the work itself).
for round in $(seq 0 "$rounds"); do
  if [ "$round" -eq 1 ]; then
    peer_seal=(); peer_open=(); peer_hmac=(); ours_seal=(); ours_open=(); ours_wrong=(); age_seal=(); age_open=()
  fi
  rm -f peer.enc peer.dec ours.vovi ours.dec wrong.dec

  settle; t0=$(now)
  openssl enc -aes-256-cbc -K "$key" -iv "$iv" -bufsize 4194304 -in plain.bin -out peer.enc
  openssl dgst -sha256 -mac HMAC -macopt "hexkey:$key" peer.enc > /dev/null
  openssl dgst -sha256 peer.enc > /dev/null
  t1=$(now); peer_seal+=("$(elapsed "$t0" "$t1")")

  settle; t0=$(now)
  openssl dgst -sha256 -mac HMAC -macopt "hexkey:$key" peer.enc > /dev/null
  t1=$(now); peer_hmac+=("$(elapsed "$t0" "$t1")")
  openssl enc -d -aes-256-cbc -K "$key" -iv "$iv" -bufsize 4194304 -in peer.enc -out peer.dec
  t2=$(now); peer_open+=("$(elapsed "$t0" "$t2")")

  settle; t0=$(now); line="$("$bench" seal plain.bin ours "$key")"; t1=$(now)
  ours_seal+=("$(elapsed "$t0" "$t1")")
  ours_peak=$(python3 -c "print(max($ours_peak, $(field "$line" peakMemoryKiB)))")
  [ "$(field "$line" checksum)" = "$(sha256sum ours.vovi | cut -c1-64)" ] || { echo "checksum differs from sha256sum" >&2; exit 1; }

  settle; t0=$(now); line="$("$bench" open ours.vovi ours.dec "$key")"; t1=$(now)
  ours_open+=("$(elapsed "$t0" "$t1")")
  ours_peak=$(python3 -c "print(max($ours_peak, $(field "$line" peakMemoryKiB)))")
  cmp -s plain.bin ours.dec || { echo "opened file differs from the original" >&2; exit 1; }

  settle; t0=$(now)
  if "$bench" open ours.vovi wrong.dec "$wrong" > /dev/null; then echo "a wrong key opened the file" >&2; exit 1; fi
  t1=$(now); ours_wrong+=("$(elapsed "$t0" "$t1")")
  [ ! -e wrong.dec ] || { echo "a wrong key left an output file" >&2; exit 1; }

  if command -v age >/dev/null && command -v age-keygen >/dev/null; then
    rm -f id.txt peer.age age.dec
    age-keygen -o id.txt 2> /dev/null
    recipient="$(age-keygen -y id.txt)"
    settle; t0=$(now); age -r "$recipient" -o peer.age plain.bin; t1=$(now); age_seal+=("$(elapsed "$t0" "$t1")")
    settle; t0=$(now); age -d -i id.txt -o age.dec peer.age; t1=$(now); age_open+=("$(elapsed "$t0" "$t1")")
  fi
done

ps=$(best "${peer_seal[@]}"); po=$(best "${peer_open[@]}"); ph=$(best "${peer_hmac[@]}")
os=$(best "${ours_seal[@]}"); oo=$(best "${ours_open[@]}"); ow=$(best "${ours_wrong[@]}")
ratio() { python3 -c "import sys; print(f'{float(sys.argv[1]) / float(sys.argv[2]):.2f}')" "$1" "$2"; }

echo "file: ${size_mib} MiB, best of ${rounds} after a warm-up round; machine: $(nproc) × $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | xargs)"
printf '%-44s %8ss\n' "peer seal (enc + HMAC + SHA-256)" "$ps"
printf '%-44s %8ss   ratio %s (target ≤ 0.50)\n' "tressel seal (checksum included)" "$os" "$(ratio "$os" "$ps")"
printf '%-44s %8ss\n' "peer open (HMAC + enc -d)" "$po"
printf '%-44s %8ss   ratio %s (target ≤ 0.70)\n' "tressel open, right key" "$oo" "$(ratio "$oo" "$po")"
printf '%-44s %8ss\n' "peer HMAC pass" "$ph"
printf '%-44s %8ss   ratio %s (target ≤ 1.00)\n' "tressel open, wrong key (nothing written)" "$ow" "$(ratio "$ow" "$ph")"
printf '%-44s %8s KiB (target < 65536)\n' "tressel peak memory" "$ours_peak"
if [ "${#age_seal[@]}" -gt 0 ]; then
  printf '%-44s %8ss   (information)\n' "age encrypt" "$(best "${age_seal[@]}")"
  printf '%-44s %8ss   (information)\n' "age decrypt" "$(best "${age_open[@]}")"
fi
