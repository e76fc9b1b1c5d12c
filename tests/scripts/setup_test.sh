#!/usr/bin/env bash
# scripts/setup's own lock, its wait for the package manager, and its care of the machine's
# service policy (/usr/sbin/policy-rc.d): set-ups at once, cut short, stopped, after what
# earlier ones left, and facing a busy package manager; each on a machine with no policy
# and on one with its own, whose policy (or absence) must be exactly as before.
#
# The set-up runs in its test mode: on a policy path and a lock of this test's own, with a
# stand-in for apt-get that installs nothing. The machine's real policy is never touched.
#   setup_test.sh <scripts/setup> <case>
set -euo pipefail
setup=$1
case_name=$2
machine=""

work=$(mktemp -d "${TMPDIR:-/tmp}/quor-setup-test.XXXXXX")
sbin=$work/sbin # stands for /usr/sbin
policy=$sbin/policy-rc.d
declare -A pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill -KILL -- "-$p" 2>/dev/null || true; done # set-ups not ended
  [ -z "${holder:-}" ] || kill -KILL "$holder" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# fail() reports to fd 3, so also from where bash's own report of a killed set-up is muted.
exec 3>&2
fail() {
  local f
  echo "FAIL ($case_name, machine with ${machine:-?}): $*" >&3
  for f in "$work"/*.log; do
    [ -e "$f" ] || continue
    echo "--- ${f##*/}" >&3
    cat "$f" >&3
  done
  exit 1
}

wait_for() { # wait_for <what> <command...>: until the command succeeds (at most a minute)
  local what=$1
  shift
  local deadline=$((SECONDS + 60))
  until "$@"; do
    [ $SECONDS -lt $deadline ] || fail "no $what within a minute"
    sleep 0.05
  done
}

# The stand-in for apt-get. Every run is noted in <id>.runs. With QUOR_TEST_BUSY_STEP
# (update or install) naming its step, that step fails as apt-get does while another
# program holds the package manager's lock, for as long as lock-frontend is held here.
# An install copies the policy in force and notes its answers (124: it never answered),
# then, when the test holds installs, says so in <id>.installing and waits for <id>.release.
cat >"$work/apt-get" <<'STAND_IN'
#!/usr/bin/env bash
set -euo pipefail
d=$QUOR_TEST_DIR
id=$QUOR_TEST_ID
step=other
case " $* " in *" update "*) step=update ;; *" install "*) step=install ;; esac
if [ "$step" = "${QUOR_TEST_BUSY_STEP:-}" ] && ! flock -n "$d/lock-frontend" true; then
  echo "busy $step" >>"$d/$id.runs"
  echo "E: Unable to acquire the dpkg frontend lock ($d/lock-frontend), is another process using it?" >&2
  exit 100
fi
echo "$step" >>"$d/$id.runs"
[ "$step" = install ] || exit 0
cp -p "$QUOR_SETUP_TEST_POLICY" "$d/$id.policy"
for service in squid squid.service tinyproxy tinyproxy.service cron; do
  answer=0
  timeout 30 "$QUOR_SETUP_TEST_POLICY" --quiet "$service" start || answer=$?
  echo "$service $answer"
done >"$d/$id.answers"
[ -e "$d/hold" ] || exit 0
echo "$PPID $$" >"$d/$id.installing.new"
mv "$d/$id.installing.new" "$d/$id.installing"
for ((i = 0; i < 2400; i++)); do
  [ ! -e "$d/$id.release" ] || exit 0
  sleep 0.05
done
exit 1
STAND_IN
chmod 755 "$work/apt-get"

# The machine: no policy, or one of its own with an unusual mode and time and no final
# newline, answering 104 to whatever it is asked.
machine_policy=$work/machine-policy
make_machine() { # make_machine none|own
  machine=$1
  find "$work" -mindepth 1 ! -name apt-get -delete
  mkdir "$sbin"
  if [ "$machine" = own ]; then
    printf '#!/bin/sh\n# This machine'"'"'s own policy.\nexit 104' >"$machine_policy"
    chmod 750 "$machine_policy"
    touch -d '2001-02-03 04:05:06' "$machine_policy"
    cp -p "$machine_policy" "$policy"
  fi
  snapshot >"$work/before"
}
snapshot() { # the policy's folder as a set-up could change it: names, modes, times, bytes
  (cd "$sbin" && find . -mindepth 1 -printf '%P %y %m %s %T@\n' | sort && find . -type f -exec sha256sum {} + | sort)
}
expect_machine_as_before() { # expect_machine_as_before <when>
  snapshot >"$work/after"
  diff "$work/before" "$work/after" >&3 || fail "the machine's policy is not as before $1"
}

start_setup() { # start_setup <id> [VAR=value...]: a set-up in a process group of its own
  local id=$1
  shift
  env QUOR_SETUP_TEST_APT_GET="$work/apt-get" QUOR_SETUP_TEST_POLICY="$policy" \
    QUOR_SETUP_TEST_LOCK="$work/setup.lock" QUOR_TEST_DIR="$work" QUOR_TEST_ID="$id" "$@" \
    setsid bash "$setup" >"$work/$id.log" 2>&1 </dev/null &
  pids[$id]=$!
}
ended() { ! kill -0 "${pids[$1]}" 2>/dev/null; }
expect_end() { # expect_end <id> <exit status>
  local rc=0
  wait_for "end of set-up $1" ended "$1" 2>/dev/null
  wait "${pids[$1]}" || rc=$?
  unset "pids[$1]"
  [ "$rc" = "$2" ] || fail "set-up $1 ended with $rc, not $2"
}
installing() { [ -e "$work/$1.installing" ]; }
waiting_or_installing() { grep -qs 'another scripts/setup is running' "$work/$1.log" || installing "$1"; }
expect_waiting() { # expect_waiting <id>: blocked on the lock while another set-up installs
  wait_for "sign of set-up $1 waiting" waiting_or_installing "$1"
  ! installing "$1" || fail "set-up $1 installed while another did"
}
release() { touch "$work/$1.release"; }
# Ours denies squid and tinyproxy their start and asks the machine's policy about the rest.
expect_our_policy_during_install() { # expect_our_policy_during_install <id>
  local other=0
  [ "$machine" = none ] || other=104
  printf '%s\n' "squid 101" "squid.service 101" "tinyproxy 101" "tinyproxy.service 101" \
    "cron $other" | diff - "$work/$1.answers" >&3 \
    || fail "set-up $1's policy during its install answered otherwise"
  [ "$(stat -c %a "$work/$1.policy")" = 755 ] || fail "set-up $1's policy is not mode 755"
}

# The lock-frontend of this test's package manager, held by a program of its own.
holder=""
hold_package_manager() {
  rm -f "$work/held" "$work/let-go"
  flock "$work/lock-frontend" bash -c \
    'touch "$0/held"; for ((i = 0; i < 2400; i++)); do [ ! -e "$0/let-go" ] || exit 0; sleep 0.05; done' \
    "$work" &
  holder=$!
  wait_for "hold of the package manager's lock" test -e "$work/held"
}
let_go_of_package_manager() {
  touch "$work/let-go"
  wait "$holder" || true
  holder=""
}

case_TwoAtOnceTakeTurns() {
  touch "$work/hold"
  start_setup a
  start_setup b
  wait_for "install" eval 'installing a || installing b'
  local first=a second=b
  installing a || { first=b; second=a; }
  expect_waiting $second
  expect_our_policy_during_install $first
  release $first
  expect_end $first 0
  wait_for "install of set-up $second" installing $second
  expect_our_policy_during_install $second
  release $second
  expect_end $second 0
  expect_machine_as_before "after two set-ups at once"
}

case_CutShortIsRepairedByTheNext() {
  touch "$work/hold"
  # Killed while another set-up waits for it: that one must set aside the machine's
  # policy, not the policy the killed one left in place.
  start_setup a
  wait_for "install of set-up a" installing a
  start_setup b
  expect_waiting b
  local stand_in
  read -r _ stand_in <"$work/a.installing"
  kill -KILL "${pids[a]}"
  expect_end a 137
  kill -KILL "$stand_in"
  wait_for "install of set-up b" installing b
  expect_our_policy_during_install b
  release b
  expect_end b 0
  expect_machine_as_before "after a set-up cut short and the one waiting for it"

  # Killed with its install; the next set-up has nothing to install.
  start_setup c
  wait_for "install of set-up c" installing c
  kill -KILL -- "-${pids[c]}"
  expect_end c 137
  start_setup d QUOR_SETUP_TEST_MISSING=
  expect_end d 0
  [ ! -e "$work/d.runs" ] || fail "set-up d ran apt-get with nothing to install"
  expect_machine_as_before "after a set-up cut short and a set-up with nothing to install"
}

case_StoppedRestoresThePolicy() {
  touch "$work/hold"
  # Stopped with its install, as a terminal or a service manager stops a job.
  start_setup a
  wait_for "install of set-up a" installing a
  kill -TERM -- "-${pids[a]}"
  expect_end a 143
  expect_machine_as_before "after a set-up was stopped with its install"
  # Stopped alone: it ends once its install has.
  start_setup b
  wait_for "install of set-up b" installing b
  kill -TERM "${pids[b]}"
  release b
  expect_end b 143
  expect_machine_as_before "after a set-up was stopped during its install"
}

# What an earlier set-up (this one or an older one) left when it was cut short, as the
# policy in place, the one set aside, and a half-written one; "machine" is the machine's
# policy, or nothing on a machine with none. The next set-up, with nothing to install or
# with an install (for which it sets aside the machine's policy), leaves the machine's.
leftovers=(
  "ours machine -"   # killed during its install
  "none machine -"   # killed just after setting the machine's policy aside
  "none machine new" # killed while writing its own
  "machine ours -"   # older set-ups racing each other set one of their own aside,
  "ours ours -"      # and left one in place (a machine's own policy was lost then)
)
plant() { # plant <what> <path>
  case $1 in
    machine) [ ! -e "$machine_policy" ] || cp -p "$machine_policy" "$2" ;;
    ours) cp -p "$work/ours" "$2" ;;
    none) rm -f "$2" ;;
  esac
}
case_RepairsWhatEarlierSetupsLeft() {
  # A real one of our policies, as a set-up writes it.
  start_setup ours
  expect_end ours 0
  cp -p "$work/ours.policy" "$work/ours"
  local row in_place set_aside new missing
  for row in "${leftovers[@]}"; do
    read -r in_place set_aside new <<<"$row"
    [ "$row $machine" != "ours ours - own" ] || continue
    for missing in "" squid; do
      plant "$in_place" "$policy"
      plant "$set_aside" "$policy.quor-saved"
      [ "$new" = - ] || head -c 40 "$work/ours" >"$policy.quor-new"
      start_setup next QUOR_SETUP_TEST_MISSING=$missing
      expect_end next 0
      [ -z "$missing" ] || expect_our_policy_during_install next
      expect_machine_as_before "after a set-up (to install: ${missing:-nothing}) found \"$row\""
    done
  done
}

case_WaitsForTheBusyPackageManager() {
  hold_package_manager
  start_setup a QUOR_TEST_BUSY_STEP=update QUOR_SETUP_APT_WAIT=300
  wait_for "word of the wait from set-up a" grep -qs \
    "waiting up to 300 seconds for the package manager: $work/lock-frontend is held by flock (process $holder)" \
    "$work/a.log"
  let_go_of_package_manager
  expect_end a 0
  local runs
  runs=$(tr '\n' ' ' <"$work/a.runs")
  [[ $runs =~ ^(busy\ update\ )+update\ install\ $ ]] \
    || fail "set-up a did not update and install once the lock was free: $runs"
  expect_machine_as_before "after a wait for the package manager"
}

case_GivesUpOnAPackageManagerBusyTooLong() {
  hold_package_manager
  start_setup a QUOR_TEST_BUSY_STEP=install QUOR_SETUP_APT_WAIT=1
  expect_end a 100
  grep -qs "gave up after 1 seconds: the package manager's lock $work/lock-frontend is held by flock (process $holder)" \
    "$work/a.log" || fail "set-up a did not say what held the package manager"
  let_go_of_package_manager
  expect_machine_as_before "after giving up on the package manager"
}

declare -F "case_$case_name" >/dev/null || { echo "no case $case_name" >&2; exit 2; }
for kind in none own; do
  make_machine $kind
  "case_$case_name"
done
echo "$case_name: passed on a machine with no policy and on one with its own"
