#!/usr/bin/env bash
# scripts/setup's own lock, its wait for the package manager, and its care of the machine's
# service policy (/usr/sbin/policy-rc.d): set-ups at once, cut short at each step, stopped,
# after what earlier ones left, with an install that outlives its set-up, and facing a
# busy or forbidden package manager or one failing otherwise; each on a machine with no
# policy and on one with its own, whose policy (or absence) must be in force at every
# moment and exactly as before. Then the services it turns off: only their own daemons,
# told by their pid files, and each only once.
#
# The set-up runs in its test mode: on a policy path, a lock and a folder standing for /
# of this test's own, with a stand-in for apt-get that installs nothing. The machine's
# real policy, services and package manager are never touched.
#   setup_test.sh <scripts/setup> <case>
set -euo pipefail
setup=$1
case_name=$2
machine=""

# Without symbolic links on the way, as the set-up compares a process's executable by name.
work=$(cd "$(mktemp -d "${TMPDIR:-/tmp}/quor-setup-test.XXXXXX")" && pwd -P)
tools=$work/tools # kept from one machine to the next
sbin=$work/sbin   # stands for /usr/sbin
root=$work/root   # stands for / in the service step
policy=$sbin/policy-rc.d
declare -A pids=()
strays=() # processes that outlive their set-up: a held install, a service it started
processes=() # the test's own, see start_process
cleanup() {
  local p
  for p in "${pids[@]}"; do kill -KILL -- "-$p" 2>/dev/null || true; done # set-ups not ended
  for p in "${strays[@]}" "${processes[@]}" ${holder:-}; do kill -KILL "$p" 2>/dev/null || true; done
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

# The stand-in for apt-get. Every run is noted in <id>.runs. Like apt, it waits for dpkg's
# lock-frontend for DPkg::Lock::Timeout seconds (noting "waits" first when it must), and
# fails at once on the package lists' lock (update) and the download cache's (install)
# while another program holds them; with QUOR_TEST_DENIED=<step> that step fails as apt's
# does for a user who may not take its lock, and with a file <step>.fails it fails, once
# it has its locks, with the errors that file holds. An install copies the policy in force
# and notes its answers (124: it never answered); with QUOR_TEST_SERVICE it starts a
# "service" that keeps what it inherits; when the test holds installs, it says so in
# <id>.installing, waits for <id>.release and notes the policy's answers again, as later
# maintainer scripts ask.
mkdir "$tools"
cat >"$tools/apt-get" <<'STAND_IN'
#!/usr/bin/env bash
set -euo pipefail
PATH=/usr/local/bin:/usr/bin:/bin # the test's stand-ins for the set-up's steps are not for apt
d=$QUOR_TEST_DIR
id=$QUOR_TEST_ID
step=other
timeout=0
for arg; do
  case $arg in
    update | install) step=$arg ;;
    DPkg::Lock::Timeout=*) timeout=${arg#*=} ;;
  esac
done
# apt names a lock's holder when it can tell it, and else gives its failed attempt's error:
# here the first for dpkg's lock and the lists', the second for the download cache's.
busy() { # busy <lock> <apt's last line>
  local held=" - open (11: Resource temporarily unavailable)" holder
  echo "busy $step" >>"$d/$id.runs"
  if [ "$1" != "$d/archives/lock" ] && read -r holder 2>/dev/null <"$d/held"; then
    held=". It is held by process $holder (flock)"
  fi
  printf 'E: Could not get lock %s%s\nE: %s\n' "$1" "$held" "$2" >&2
  exit 100
}
fails() { # fails <what> <apt's lines...>
  echo "$1 $step" >>"$d/$id.runs"
  shift
  printf '%s\n' "$@" >&2
  exit 100
}
# apt's own words for a user who may not take a lock: "are you root?" only for dpkg's.
case ${QUOR_TEST_DENIED:-}:$step in
  update:update)
    fails denied "E: Could not open lock file $d/lists/lock - open (13: Permission denied)" \
      "E: Unable to lock directory $d/lists/" ;;
  install:install)
    fails denied "E: Could not open lock file $d/dpkg/lock-frontend - open (13: Permission denied)" \
      "E: Unable to acquire the dpkg frontend lock ($d/dpkg/lock-frontend), are you root?" ;;
esac
if ! flock -n "$d/dpkg/lock-frontend" true; then
  echo "waits $step" >>"$d/$id.runs"
  flock -w "$timeout" "$d/dpkg/lock-frontend" true \
    || busy "$d/dpkg/lock-frontend" "Unable to acquire the dpkg frontend lock ($d/dpkg/lock-frontend), is another process using it?"
fi
case $step in
  update) flock -n "$d/lists/lock" true || busy "$d/lists/lock" "Unable to lock directory $d/lists/" ;;
  install) flock -n "$d/archives/lock" true || busy "$d/archives/lock" "Unable to lock directory $d/archives/" ;;
esac
if [ -e "$d/$step.fails" ]; then
  mapfile -t errors <"$d/$step.fails"
  fails failed "${errors[@]}"
fi
echo "$step" >>"$d/$id.runs"
[ "$step" = install ] || exit 0
cp -p "$QUOR_SETUP_TEST_POLICY" "$d/$id.policy"
ask_policy() { # ask_policy <file>
  local service answer
  for service in squid squid.service tinyproxy tinyproxy.service cron; do
    answer=0
    timeout 30 "$QUOR_SETUP_TEST_POLICY" --quiet "$service" start || answer=$?
    echo "$service $answer"
  done >"$1"
}
ask_policy "$d/$id.answers"
if [ -n "${QUOR_TEST_SERVICE:-}" ]; then
  (
    exec </dev/null >/dev/null 2>&1
    for ((i = 0; i < 2400; i++)); do
      [ ! -e "$d/$id.service-stop" ] || exit 0
      sleep 0.05
    done
  ) &
  echo $! >"$d/$id.service"
fi
[ -e "$d/hold" ] || exit 0
echo "$PPID $$" >"$d/$id.installing.new"
mv "$d/$id.installing.new" "$d/$id.installing"
for ((i = 0; i < 2400; i++)); do
  if [ -e "$d/$id.release" ]; then
    ask_policy "$d/$id.answers-late"
    exit 0
  fi
  sleep 0.05
done
exit 1
STAND_IN
chmod 755 "$tools/apt-get"

# Stand-ins for the set-up's steps on disk (mv, rm, ln, cp, tee, chmod): each does its step,
# then, when the step touched the policy's folder, notes in <id>.steps which policy is in
# force: "machine" (the machine's, by its bytes), "ours" (denying squid its start and
# asking the machine's about the rest), "none" or "other". With QUOR_TEST_KILL_AT=<n> the
# set-up is killed outright just after its n-th such step.
cat >"$tools/step" <<'STEP'
#!/usr/bin/env bash
set -uo pipefail
d=$QUOR_TEST_DIR
name=${0##*/}
PATH=${PATH#"$d/tools/bin:"}
rc=0
"$name" "$@" || rc=$?
case " $* " in *" $d/sbin/"*) ;; *) exit $rc ;; esac
policy=$d/sbin/policy-rc.d
answer() { local a=0; timeout 30 "$policy" --quiet "$1" start >/dev/null 2>&1 || a=$?; echo $a; }
machine_answer=0
[ ! -e "$d/machine-policy" ] || machine_answer=104
if ! [ -e "$policy" ]; then
  state=none
elif cmp -s "$policy" "$d/machine-policy"; then
  state=machine
elif [ "$(answer squid) $(answer cron)" = "101 $machine_answer" ]; then
  state=ours
else
  state=other
fi
echo "$name ${*##*/}: $state" >>"$d/$QUOR_TEST_ID.steps"
[ "$(wc -l <"$d/$QUOR_TEST_ID.steps")" != "${QUOR_TEST_KILL_AT:-}" ] || kill -KILL 0
exit $rc
STEP
chmod 755 "$tools/step"
mkdir "$tools/bin"
for step in mv rm ln cp tee chmod; do ln -s ../step "$tools/bin/$step"; done

# Stand-ins for the machine's service tools, first on every set-up's path: a set-up in its
# test mode must not use them (the test fails on any call they note).
mkdir "$tools/machine"
for tool in systemctl update-rc.d; do
  printf '#!/bin/sh\necho "%s $*" >>"$QUOR_TEST_DIR/machine-services.touched"\nexit 1\n' "$tool" >"$tools/machine/$tool"
  chmod 755 "$tools/machine/$tool"
done

# The machine: no policy, or one of its own with an unusual mode and time and no final
# newline, answering 104 to whatever it is asked, and a second name outside the policy's
# folder (a link the machine keeps to it), which must go on naming the policy in force.
machine_policy=$work/machine-policy # its bytes, to tell it by
machine_link=$work/machine-policy-link
make_machine() { # make_machine none|own
  machine=$1
  find "$work" -mindepth 1 -maxdepth 1 ! -name tools -exec rm -rf {} +
  mkdir "$sbin" "$work/dpkg" "$work/lists" "$work/archives"
  if [ "$machine" = own ]; then
    printf '#!/bin/sh\n# This machine'"'"'s own policy.\nexit 104' >"$machine_policy"
    chmod 750 "$machine_policy"
    touch -d '2001-02-03 04:05:06' "$machine_policy"
    cp -p "$machine_policy" "$policy"
    ln "$policy" "$machine_link"
  fi
  snapshot >"$work/before"
}
snapshot() { # the policy's folder as a set-up could change it: names, modes, times, bytes, files
  (cd "$sbin" && find . -mindepth 1 -printf '%P %y %m %s %T@ inode %i links %n\n' | sort \
    && find . -type f -exec sha256sum {} + | sort)
}
expect_machine_as_before() { # expect_machine_as_before <when>
  snapshot >"$work/after"
  diff "$work/before" "$work/after" >&3 || fail "the machine's policy is not as before $1"
}

start_setup() { # start_setup <id> [VAR=value...]: a set-up in a process group of its own
  local id=$1
  shift
  env QUOR_SETUP_TEST_APT_GET="$tools/apt-get" QUOR_SETUP_TEST_POLICY="$policy" \
    QUOR_SETUP_TEST_LOCK="$work/setup.lock" QUOR_SETUP_TEST_DPKG_DIR="$work/dpkg" \
    QUOR_SETUP_TEST_SERVICES_ROOT="$root" PATH="$tools/machine:$PATH" \
    QUOR_TEST_DIR="$work" QUOR_TEST_ID="$id" "$@" \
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
expect_our_policy_during_install() { # expect_our_policy_during_install <id> [to-the-end]
  local other=0 answers
  [ "$machine" = none ] || other=104
  for answers in "$work/$1.answers" ${2:+"$work/$1.answers-late"}; do
    printf '%s\n' "squid 101" "squid.service 101" "tinyproxy 101" "tinyproxy.service 101" \
      "cron $other" | diff - "$answers" >&3 \
      || fail "set-up $1's policy answered otherwise during its install (${answers##*.})"
  done
  [ "$(stat -c %a "$work/$1.policy")" = 755 ] || fail "set-up $1's policy is not mode 755"
}

# One of the package manager's locks (a path under $work), held by a program of its own.
holder=""
hold_package_manager() { # hold_package_manager <lock>
  rm -f "$work/held" "$work/let-go"
  # Its loop ends with flock too (killed at the test's end), and keeps none of the test's
  # output open; it notes flock's process id for the stand-in's apt to name.
  flock "$work/$1" bash -c 'echo $PPID >"$0/held.new" && mv "$0/held.new" "$0/held"
    for ((i = 0; i < 2400; i++)); do [ ! -e "$0/let-go" ] && kill -0 $PPID || exit 0; sleep 0.05; done' \
    "$work" </dev/null >/dev/null 2>&1 &
  holder=$!
  wait_for "hold of the package manager's lock" test -e "$work/held"
}
let_go_of_package_manager() {
  touch "$work/let-go"
  wait "$holder" || true
  holder=""
}

# Two set-ups started at once, and one started while another installs: they take turns,
# and the one waiting leaves the policy alone until the other's install has ended.
case_TwoAtOnceTakeTurns() {
  touch "$work/hold"
  local when first second
  for when in "at once" "during an install"; do
    rm -f "$work"/[ab].*
    start_setup a
    [ "$when" = "at once" ] || wait_for "install of set-up a" installing a
    start_setup b
    wait_for "install" eval 'installing a || installing b'
    first=a second=b
    installing a || { first=b; second=a; }
    expect_waiting $second
    release $first
    expect_end $first 0
    expect_our_policy_during_install $first to-the-end
    wait_for "install of set-up $second" installing $second
    release $second
    expect_end $second 0
    expect_our_policy_during_install $second to-the-end
    expect_machine_as_before "after two set-ups started $when"
  done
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
  # Stopped alone: it takes the signal and goes back to waiting for its install, keeping
  # its policy until the install has ended.
  start_setup b
  wait_for "install of set-up b" installing b
  local stand_in
  read -r _ stand_in <"$work/b.installing"
  kill -TERM "${pids[b]}"
  wait_for "set-up b back waiting for its install after SIGTERM" waiting_for_install_alone b "$stand_in"
  release b
  expect_end b 143
  expect_our_policy_during_install b to-the-end
  expect_machine_as_before "after a set-up was stopped during its install"
}
# The set-up's shell has taken every signal sent to it and waits in the kernel for its
# install and nothing else; read twice around the rest, as these are read one by one.
waiting_for_install_alone() { # waiting_for_install_alone <id> <stand-in>
  local shell=${pids[$1]} before after
  ! ended "$1" || fail "set-up $1 ended while its install went on"
  before=$(cat "/proc/$shell/task/$shell/children" 2>/dev/null) || return 1
  [ "$(cat "/proc/$shell/wchan" 2>/dev/null)" = do_wait ] || return 1
  [ "$(grep -cE '^(SigPnd|ShdPnd):[[:space:]]*0+$' "/proc/$shell/status" 2>/dev/null)" = 2 ] || return 1
  after=$(cat "/proc/$shell/task/$shell/children" 2>/dev/null) || return 1
  [ "$before" = "$2 " ] && [ "$after" = "$2 " ]
}

# Killed alone, a set-up's shell leaves its install running without the set-up's lock: a
# later set-up leaves our policy in force until that install has ended, or gives up.
case_OrphanedInstallKeepsOurPolicy() {
  touch "$work/hold"
  start_setup a
  wait_for "install of set-up a" installing a
  local stand_in
  read -r _ stand_in <"$work/a.installing"
  strays+=("$stand_in")
  kill -KILL "${pids[a]}"
  expect_end a 137
  start_setup b QUOR_SETUP_TEST_MISSING= QUOR_SETUP_APT_WAIT=1
  expect_end b 1
  grep -qs "the apt-get an earlier set-up started (process $stand_in) still runs" "$work/b.log" \
    || fail "set-up b did not say why it gave up"
  start_setup c QUOR_SETUP_TEST_MISSING=
  wait_for "word of set-up c waiting for the install" grep -qs \
    "waiting up to 300 seconds for the apt-get an earlier set-up started (process $stand_in)" "$work/c.log"
  release a
  expect_end c 0
  expect_our_policy_during_install a to-the-end
  expect_machine_as_before "after an install that outlived its set-up"
}

# Steps on disk are checked one by one: after each, a policy is in force (the machine's
# or ours; none only on a machine with none), and a set-up killed just after any of them
# leaves what the next set-up repairs.
case_PolicyInForceAtEveryStep() {
  local on_path=PATH=$tools/bin:$tools/machine:$PATH n steps
  start_setup whole "$on_path"
  expect_end whole 0
  expect_policy_at_every_step whole
  expect_machine_as_before "after a set-up"
  steps=$(wc -l <"$work/whole.steps")
  for ((n = 1; n <= steps; n++)); do
    start_setup cut$n "$on_path" QUOR_TEST_KILL_AT=$n
    expect_end cut$n 137
    expect_policy_at_every_step cut$n
    start_setup next$n "$on_path" QUOR_SETUP_TEST_MISSING=
    expect_end next$n 0
    expect_policy_at_every_step next$n
    ! grep -q 'was replaced during a set-up' "$work/next$n.log" \
      || fail "set-up next$n took the machine's policy for a new one"
    expect_machine_as_before "after a set-up killed after its step $n and the next set-up"
  done
}
expect_policy_at_every_step() { # expect_policy_at_every_step <id>
  local allowed="machine ours" line
  [ "$machine" = own ] || allowed="none ours"
  while read -r line; do
    [[ " $allowed " == *" ${line##* } "* ]] || fail "set-up $1 left this policy in force after a step: $line"
  done < <(cat "$work/$1.steps" 2>/dev/null)
}

# A service that a package starts inherits what apt-get has open: not the set-up's lock.
case_ServiceStartedByAnInstallLeavesTheLock() {
  start_setup a QUOR_TEST_SERVICE=1
  expect_end a 0
  local service
  read -r service <"$work/a.service"
  strays+=("$service")
  kill -0 "$service" 2>/dev/null || fail "the service set-up a's install started is not running"
  flock -n "$work/setup.lock" true || fail "the service set-up a's install started holds the set-up's lock"
  touch "$work/a.service-stop"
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
plant() { # plant <what> <path>: a new name, so that no file it named is written over
  rm -f "$2"
  case $1 in
    machine) [ ! -e "$machine_link" ] || ln "$machine_link" "$2" ;;
    ours) cp -p "$work/ours" "$2" ;;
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

# The package manager's locks: dpkg's, which apt waits for itself (the set-up says what
# holds it before), and those it fails on at once, which the set-up tries again; each
# with the runs of apt-get that a set-up waiting for it makes.
busy_locks=(
  "dpkg/lock-frontend ^waits update update install $"
  "lists/lock ^(busy update )+update install $"
  "archives/lock ^update (busy install )+install $"
)
case_WaitsForTheBusyPackageManager() {
  local row lock runs_pattern id runs
  for row in "${busy_locks[@]}"; do
    read -r lock runs_pattern <<<"$row"
    id=waits-${lock%%/*}
    hold_package_manager "$lock"
    start_setup "$id" QUOR_SETUP_APT_WAIT=300
    # Let go only once apt-get has met the lock and the set-up has named its holder: for
    # dpkg's lock the set-up speaks before apt-get runs, for the others after it has failed.
    wait_for "a run of set-up $id meeting the lock and word of its holder, or its end" eval \
      '{ grep -qsE "^(waits|busy) " "$work/$id.runs" && grep -qs "is held by" "$work/$id.log"; } || ended "$id"'
    let_go_of_package_manager
    expect_end "$id" 0
    grep -qs "waiting up to 300 seconds for the package manager: $work/$lock is held by flock (process [0-9]*)" \
      "$work/$id.log" || fail "set-up $id did not say what held $lock while it waited"
    runs=$(tr '\n' ' ' <"$work/$id.runs")
    [[ $runs =~ $runs_pattern ]] || fail "set-up $id did not update and install once $lock was free: $runs"
    expect_machine_as_before "after a wait for $lock"
  done
}

case_GivesUpOnAPackageManagerBusyTooLong() {
  local row lock id
  for row in "${busy_locks[@]}"; do
    read -r lock _ <<<"$row"
    id=gives-up-${lock%%/*}
    hold_package_manager "$lock"
    start_setup "$id" QUOR_SETUP_APT_WAIT=2
    expect_end "$id" 100
    grep -qs "gave up after 2 seconds: the package manager's lock $work/$lock is held by flock (process $holder)" \
      "$work/$id.log" || fail "set-up $id did not say what held $lock"
    let_go_of_package_manager
    expect_machine_as_before "after giving up on $lock"
  done
}

# A user who may not take the package manager's locks is told so at once, not after a wait:
# refused the package lists' lock, apt does not ask "are you root?". Rows: the step refused,
# and the runs of apt-get before it.
denied_steps=(
  "update"
  "install update"
)
case_ReportsAPermissionProblemAtOnce() {
  local row step before id
  for row in "${denied_steps[@]}"; do
    read -r step before <<<"$row"
    id=denied-$step
    start_setup "$id" QUOR_TEST_DENIED="$step" QUOR_SETUP_APT_WAIT=300
    expect_one_failing_run "$id" "$step" "${before:+$before }denied $step"
    expect_end "$id" 100
    grep -qs "apt-get was refused the package manager's files (permission denied): run scripts/setup as root" \
      "$work/$id.log" || fail "set-up $id did not say it was a permission problem"
    ! grep -qs "waiting up to\|gave up" "$work/$id.log" || fail "set-up $id took the permission problem for a busy lock"
    expect_machine_as_before "after a permission problem on $step"
  done
}
expect_one_failing_run() { # expect_one_failing_run <id> <step> <all runs>: the failing one not tried again
  local id=$1 step=$2
  wait_for "end of set-up $id or a second run of its $step" eval \
    'ended "$id" || [ "$(cat "$work/$id.runs" 2>/dev/null | grep -c "$step")" -gt 1 ]'
  [ "$(tr '\n' ' ' 2>/dev/null <"$work/$id.runs")" = "$3 " ] \
    || fail "set-up $id tried again: $(tr '\n' ' ' 2>/dev/null <"$work/$id.runs")"
}

# An error that names no held lock ends the set-up at once, with apt's own words, though a
# path in it may have "lock" in it. Rows: the step apt fails at, and apt's errors.
apt_failures=(
  "install|E: Failed to fetch http://archive.invalid/debian/pool/main/l/lockfile-progs/lockfile-progs_0.1.19_amd64.deb  404  Not Found|E: Unable to fetch some archives, maybe run apt-get update or try with --fix-missing?"
  "update|E: The repository 'http://archive.invalid/debian/lock bookworm Release' does not have a Release file."
)
case_FailsAtOnceOnAnErrorThatNamesNoLock() {
  local row step errors id line runs
  for row in "${apt_failures[@]}"; do
    IFS='|' read -r step errors <<<"$row"
    id=fails-$step
    rm -f "$work"/*.fails
    tr '|' '\n' <<<"$errors" >"$work/$step.fails"
    runs="failed $step"
    [ "$step" = update ] || runs="update $runs"
    start_setup "$id" QUOR_SETUP_APT_WAIT=300
    expect_one_failing_run "$id" "$step" "$runs"
    expect_end "$id" 100
    while read -r line; do
      grep -qxF -- "$line" "$work/$id.log" || fail "set-up $id did not show apt's error: $line"
    done <"$work/$step.fails"
    ! grep -qsE "waiting up to|gave up|is held by|permission denied" "$work/$id.log" \
      || fail "set-up $id took apt's error for a busy or forbidden lock"
    expect_machine_as_before "after apt failed on $step"
  done
  rm -f "$work"/*.fails
}

# A record of an earlier set-up's apt-get whose process id belongs by now to a process of
# another program: the set-up goes on at once.
case_StaleAptGetRecordIsNotWaitedFor() {
  start_process "$sleep_exe"
  echo "$started" >"$work/apt-get.running"
  start_setup a QUOR_SETUP_APT_WAIT=300
  wait_for "end of set-up a or word of it waiting" eval \
    'ended a || grep -qs "for the apt-get an earlier set-up started" "$work/a.log"'
  ! grep -qs "for the apt-get an earlier set-up started" "$work/a.log" \
    || fail "set-up a waited for process $started, which is no apt-get"
  expect_end a 0
  expect_our_policy_during_install a
  expect_machine_as_before "after a set-up found a stale record of an apt-get"
  end_processes
}

# The test's own processes, children of the test's shell so that one ended stays until it
# is reaped; "alive" tells it from one that runs.
sleep_exe=$(readlink -f "$(command -v sleep)")
started=""
start_process() { # start_process <executable>: sets started, once its process runs that executable
  "$1" 600 </dev/null >/dev/null 2>&1 &
  started=$!
  processes+=("$started")
  wait_for "start of $1" runs_as "$started" "$1"
}
runs_as() { [ "$(readlink "/proc/$1/exe" 2>/dev/null)" = "$2" ]; }
alive() { # alive <pid>: runs, not ended and waiting to be reaped
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  stat=${stat##*) }
  [ "${stat%% *}" != Z ]
}
end_processes() {
  local p
  for p in "${processes[@]}"; do
    kill -KILL "$p" 2>/dev/null || true
    wait "$p" 2>/dev/null || true
  done
  processes=()
}

# The service step, on the test's folder standing for /: the services' configuration and
# pid files are the test's, their daemons copies of sleep under the daemons' names, so
# that a process's executable tells its program, as for the real ones.
daemon_of() { # daemon_of <service>
  case $1 in
    squid) echo "$root/usr/sbin/squid" ;;
    tinyproxy) echo "$root/usr/bin/tinyproxy" ;;
  esac
}
make_services() { # make_services: the daemons, and no configuration
  rm -rf "$root"
  mkdir -p "$root/usr/sbin" "$root/usr/bin" "$root/etc/squid" "$root/etc/tinyproxy" "$root/run"
  cp "$sleep_exe" "$(daemon_of squid)"
  cp "$sleep_exe" "$(daemon_of tinyproxy)"
}
configure() { # configure <service> named|default|none <pid file>: what its configuration says of its pid file
  case $1 in
    squid)
      {
        echo "http_port 127.0.0.1:3128"
        case $2 in
          named) echo "pid_filename $3" ;;
          none) echo "pid_filename none" ;;
        esac
      } >"$root/etc/squid/squid.conf" ;;
    tinyproxy)
      {
        echo "Port 8888"
        [ "$2" != named ] || echo "PidFile \"$3\""
      } >"$root/etc/tinyproxy/tinyproxy.conf" ;;
  esac
}
pid_file_of() { # pid_file_of <service> named|default|none: where its daemon notes its process
  case $2 in
    named) echo "$root/run/$1/$1.pid" ;;
    *) echo "$root/run/$1.pid" ;; # squid's default; for "none", where a set-up must not look
  esac
}
said() { # said <id> <service> stopped|left|unknown: the set-up said so of the service
  local words=" and not running"
  [ "$3" != unknown ] || words="; whether it runs cannot be told"
  grep -qsF "scripts/setup: the $2 service is disabled$words" "$work/$1.log"
}

# What a service's configuration says of its pid file (names one; names none, for squid's
# default; says there is none), whom that file names (the service's daemon, or a process
# of another program), and what becomes of the service's daemon. Beside it run a second
# daemon of the same program, the tests' own, which no pid file names, and the process of
# another program: neither may ever be stopped.
service_rows=(
  "squid     named   daemon stopped"
  "squid     default daemon stopped"
  "tinyproxy named   daemon stopped"
  "squid     named   other  left"
  "tinyproxy named   other  left"
  "squid     none    daemon unknown"
  "tinyproxy none    daemon unknown"
)
case_StopsOnlyTheServicesOwnDaemon() {
  local row s how names fate id n=0 pid_file service_daemon tests_own other
  for row in "${service_rows[@]}"; do
    read -r s how names fate <<<"$row"
    id=services$((++n))
    make_services
    start_process "$(daemon_of "$s")"
    service_daemon=$started
    start_process "$(daemon_of "$s")"
    tests_own=$started
    start_process "$sleep_exe"
    other=$started
    pid_file=$(pid_file_of "$s" "$how")
    configure "$s" "$how" "$pid_file"
    mkdir -p "${pid_file%/*}"
    if [ "$names" = daemon ]; then echo "$service_daemon" >"$pid_file"; else echo "$other" >"$pid_file"; fi
    start_setup $id
    expect_end $id 0
    said $id "$s" "$fate" || fail "set-up $id did not say the $s service is $fate ($row)"
    if [ "$fate" = stopped ]; then
      ! alive "$service_daemon" || fail "set-up $id left the $s service's daemon running ($row)"
    else
      alive "$service_daemon" || fail "set-up $id stopped a $s daemon that no pid file names as the service's ($row)"
    fi
    alive "$tests_own" || fail "set-up $id stopped the tests' own $s ($row)"
    alive "$other" || fail "set-up $id stopped a process of another program ($row)"
    end_processes
  done
}

# A service is turned off when it was installed just now, and once on a machine that an
# earlier set-up left with it on; after that, one that runs is someone's own. Rows: what
# the set-up installs, and what becomes of squid's daemon and tinyproxy's.
once_rows=(
  "-     stopped stopped" # no set-up turned them off yet
  "-     left    left"
  "squid stopped left"
)
case_TurnsServicesOffOnce() {
  local row missing squid_fate tinyproxy_fate fate id n=0 s pid_file
  local -A daemon_pids=()
  for row in "${once_rows[@]}"; do
    read -r missing squid_fate tinyproxy_fate <<<"$row"
    id=once$((++n))
    make_services
    for s in squid tinyproxy; do
      pid_file=$(pid_file_of $s named)
      configure $s named "$pid_file"
      start_process "$(daemon_of $s)"
      daemon_pids[$s]=$started
      mkdir -p "${pid_file%/*}"
      echo "$started" >"$pid_file"
    done
    start_setup $id QUOR_SETUP_TEST_MISSING="${missing#-}"
    expect_end $id 0
    for s in squid tinyproxy; do
      fate=${s}_fate
      if [ "${!fate}" = stopped ]; then
        ! alive "${daemon_pids[$s]}" || fail "set-up $id left the $s service's daemon running ($row)"
        said $id $s stopped || fail "set-up $id did not say the $s service is stopped ($row)"
      else
        alive "${daemon_pids[$s]}" || fail "set-up $id stopped the $s service turned off before ($row)"
        ! grep -qs "the $s service" "$work/$id.log" || fail "set-up $id spoke of the $s service turned off before ($row)"
      fi
    done
    end_processes
  done
  # Its record of what it turned off is the test's, beside the test's lock.
  [ "$(cat "$work/services-disabled" 2>/dev/null)" = "$(printf 'squid\ntinyproxy')" ] \
    || fail "no record of the services turned off in the test's folder"
}


declare -F "case_$case_name" >/dev/null || { echo "no case $case_name" >&2; exit 2; }
for kind in none own; do
  make_machine $kind
  "case_$case_name"
  [ ! -e "$work/machine-services.touched" ] \
    || fail "a set-up used the machine's service tools: $(cat "$work/machine-services.touched")"
done
echo "$case_name: passed on a machine with no policy and on one with its own"
