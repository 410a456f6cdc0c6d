#!/usr/bin/env bash
# Start-up to ready of the Linux program and of the Windows program under
# Wine, side by side in one run: each start from a fresh directory in a
# network namespace of its own, timed until the console answers. Prints the
# medians and their ratio. Wine is not Windows: this says how the program
# fares under Wine on this machine, nothing more.
#   bench/wine_startup.sh [runs=7]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
runs="${1:-7}"
export WINEDEBUG=-all WINEARCH=win64 WINEDLLOVERRIDES="mscoree,mshtml="
work="$(mktemp -d /tmp/wickmere-bench-XXXXXX)"
trap 'WINEPREFIX="$work/prefix" wineserver -k 2>/dev/null || true; rm -rf "$work"' EXIT
export WINEPREFIX="$work/prefix"
# No browser opens: a stand-in opener first on PATH (Wine's explorer hands
# the address to xdg-open too).
mkdir -p "$work/bin" && printf '#!/bin/sh\nexit 0\n' >"$work/bin/xdg-open" && chmod +x "$work/bin/xdg-open"
export PATH="$work/bin:$PATH"
wineboot --init >/dev/null 2>&1; wineserver -w

one() { # one DIR COMMAND... -> milliseconds to ready
  unshare -n bash -c '
    ip link set lo up; cd "$1"; shift
    start=$(date +%s%N)
    "$@" >run.out 2>&1 &
    pid=$!
    until [[ "$(curl -s -o /dev/null -w "%{http_code}" http://127.0.0.1:8080/)" =~ ^(200|302)$ ]]; do sleep 0.01; done
    echo $(( ($(date +%s%N) - start) / 1000000 ))
    kill -INT $pid; wait $pid || true
    wineserver -k 2>/dev/null || true
  ' _ "$@"
}
median() { sort -n | awk '{a[NR]=$1} END {print (NR%2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }

lin=() win=()
for ((i = 0; i < runs; i++)); do
  d="$work/l$i"; mkdir -p "$d"; cp "$root/build/wickmere-gate" "$d/"
  lin+=("$(one "$d" ./wickmere-gate)")
  d="$work/w$i"; mkdir -p "$d"; cp "$root/build-windows/wickmere-gate.exe" "$d/"
  win+=("$(one "$d" /usr/lib/wine/wine64 ./wickmere-gate.exe)")
done
ml="$(printf '%s\n' "${lin[@]}" | median)"; mw="$(printf '%s\n' "${win[@]}" | median)"
echo "start-up to ready, fresh directory, median of $runs: Linux ${ml} ms, Wine ${mw} ms, ratio $(awk -v a="$mw" -v b="$ml" 'BEGIN{printf "%.1f", a/b}')"
echo "Linux: ${lin[*]}"; echo "Wine:  ${win[*]}"
