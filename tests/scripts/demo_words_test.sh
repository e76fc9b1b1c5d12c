#!/usr/bin/env bash
# scripts/demo's words: the two it knows are taken in either order, anything else is
# refused with the usage and status 2, and --help prints the usage with status 0. The
# demo runs from a copy of itself alone in a scratch folder: when it goes on past its
# words it finds no set-up script there and stops at once, so nothing is installed or
# built, and what it printed up to then tells which demo it chose.
set -uo pipefail
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir "$scratch/scripts"
cp "$source_dir/scripts/demo" "$scratch/scripts/demo"

failures=0
fail() {
  echo "FAIL: scripts/demo $1: $2"
  failures=$((failures + 1))
}
# run WORDS...: sets status, out (standard output) and err (error output).
run() {
  "$scratch/scripts/demo" "$@" >"$scratch/out" 2>"$scratch/err" </dev/null
  status=$?
  out=$(cat "$scratch/out")
  err=$(cat "$scratch/err")
}

# Refused, with the reason on the first line of the error output.
while IFS='|' read -r words why; do
  # shellcheck disable=SC2086 # the words are split on purpose
  run $words
  [ "$status" = 2 ] || fail "$words" "exit status $status, not 2"
  [ "$(head -1 <<<"$err")" = "scripts/demo: $why" ] || fail "$words" "error output: $err"
  grep -q '^usage: scripts/demo' <<<"$err" || fail "$words" "no usage in: $err"
  [ -z "$out" ] || fail "$words" "went on: $out"
done <<'CASES'
cli tcp extra|unknown word extra
tcp cli udp|the transport is given twice (tcp, udp)
udp udp|the transport is given twice (udp, udp)
cli cli|cli is given twice
CLI|unknown word CLI
--proto tcp|unknown word --proto
CASES

for words in --help "-h" "cli --help"; do
  # shellcheck disable=SC2086
  run $words
  [ "$status" = 0 ] || fail "$words" "exit status $status, not 0"
  grep -q '^usage: scripts/demo \[cli\] \[udp|tcp\]' <<<"$out" || fail "$words" "no usage in: $out"
done

# Taken: the first line names the demo chosen.
while IFS='|' read -r words chosen; do
  # shellcheck disable=SC2086
  run $words
  [ "$(head -1 <<<"$out")" = "== The demo of $chosen" ] || fail "$words" "chose: $(head -1 <<<"$out")"
done <<'CASES'
|the tunnel extension (KelvrinPacketTunnel) over UDP
tcp|the tunnel extension (KelvrinPacketTunnel) over TCP
udp|the tunnel extension (KelvrinPacketTunnel) over UDP
cli|the command-line driver of the client API (quor_cli) over UDP
cli tcp|the command-line driver of the client API (quor_cli) over TCP
tcp cli|the command-line driver of the client API (quor_cli) over TCP
udp cli|the command-line driver of the client API (quor_cli) over UDP
CASES

[ "$failures" = 0 ] || exit 1
echo "scripts/demo takes its words in either order and refuses others"
