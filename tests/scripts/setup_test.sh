#!/usr/bin/env bash
# scripts/setup's own lock, its wait for the package manager, and its care of the machine's
# service policy (/usr/sbin/policy-rc.d): set-ups at once, cut short at each step, stopped,
# after what earlier ones left, with an install that outlives its set-up, and facing a
# busy or forbidden package manager, or one failing otherwise or warning, that speaks the
# user's language (German here) unless it is asked in English; each on a machine with no policy
# and on one with its own, whose policy (or absence) must be in force at every moment and
# exactly as before. Then the services it turns off: only their own daemons, told by their
# pid files, and each only once.
#
# The set-up runs in its test mode: on a policy path, a lock and a folder standing for /
# of this test's own, with a stand-in for apt-get that installs nothing. The machine's
# real policy, services and package manager are never touched. The test waits for what
# the stand-ins tell it (see wait_for) and for the set-ups' ends, not for time to pass.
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
  for p in "${strays[@]}" "${processes[@]}"; do kill -KILL "$p" 2>/dev/null || true; done
  [ -z "${holder:-}" ] || kill -KILL -- "-$holder" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# fail() reports to fd 3, so also from where bash's own report of a killed set-up is muted.
exec 3>&2
fail() {
  local f
  echo "FAIL ($case_name, machine with ${machine:-?}): $*" >&3
  for f in "$work"/*.log "$work"/*.out; do
    [ -e "$f" ] || continue
    echo "--- ${f##*/}" >&3
    cat "$f" >&3
  done
  exit 1
}

# The stand-ins tell the test of each step they take by a line on this pipe, which wakes a
# wait_for at once; what nothing tells (a set-up's words, a process's start) is looked at
# again every 0.05 s, by the shell alone.
mkdir "$tools"
mkfifo "$tools/news" "$tools/silent" # silent: written by no one, read for its time-out alone
exec {news}<>"$tools/news"
wait_for() { # wait_for <what> <command...>: until the command succeeds (at most two minutes)
  local what=$1
  shift
  local deadline=$((SECONDS + 120))
  until "$@"; do
    [ $SECONDS -lt $deadline ] || fail "no $what within two minutes"
    read -r -t 0.05 -u "$news" _ || true
  done
}
wake() { # wake <fifo>: a line for its reader, which holds it open (and so never blocks us)
  local fd
  exec {fd}<>"$1"
  echo >&"$fd"
  exec {fd}>&-
}
said_in() { # said_in <file> <words>: the file holds the words (read without a process)
  local text
  read_file text "$1"
  [[ $text == *"$2"* ]]
}
read_file() { # read_file <variable> <file>: the file's bytes (without a process); fails if it is missing
  local -n into=$1
  into=""
  IFS= read -r -d '' into 2>/dev/null <"$2" || [ -e "$2" ]
}

# The stand-in for apt-get. Every run is noted in <id>.runs. Like apt, it waits for dpkg's
# lock-frontend for DPkg::Lock::Timeout seconds (noting "waits" first when it must; every
# run's seconds in <id>.timeouts), and fails at once on the package lists' lock (update)
# and the download cache's (install) while another program holds them (noting when, in
# microseconds, in <id>.busy-times); with QUOR_TEST_DENIED=<step>:<errno> that step fails
# as apt's does for a user who may not open its lock; with a file <step>.fails it fails,
# once it has its locks, with the errors that file holds, and with a file <step>.warns it
# succeeds with the warnings it holds. Like apt, it speaks the language gettext picks:
# English only where the locale is C and no LANGUAGE is set, and else German (the
# set-ups' callers speak German). An install copies the policy in force and notes its
# answers (none from one that never answers); with QUOR_TEST_SERVICE it starts a
# "service" that keeps what it inherits, until a line on <id>.service-stop; when the test
# holds installs, it says so in <id>.installing, waits for a line on <id>.release and
# notes the policy's answers again, as later maintainer scripts ask.
cat >"$tools/apt-get" <<'STAND_IN'
#!/bin/bash
set -euo pipefail
PATH=/usr/local/bin:/usr/bin:/bin # the test's stand-ins for the set-up's steps are not for apt
d=$QUOR_TEST_DIR
id=$QUOR_TEST_ID
exec {news}<>"$d/tools/news"
note() { echo "$1" >>"$d/$id.runs" && echo >&"$news"; }
step=other
timeout=0
for arg; do
  case $arg in
    update | install) step=$arg ;;
    DPkg::Lock::Timeout=*) timeout=${arg#*=} ;;
  esac
done
echo "$timeout" >>"$d/$id.timeouts"
english=0
case ${LC_ALL:-${LC_MESSAGES:-${LANG:-C}}} in
  C | POSIX | C.UTF-8 | C.utf8) [ -n "${LANGUAGE:-}" ] || english=1 ;;
esac
say() { # say <English> <German>: one of apt's lines, in its language
  if [ $english = 1 ]; then printf '%s\n' "$1"; else printf '%s\n' "$2"; fi
}
# apt names a lock's holder when it can tell it, and else gives its failed attempt's error:
# here the first for dpkg's lock and the lists', the second for the download cache's.
busy() { # busy <lock> <apt's last line, in English> <in German>
  local holder
  echo "${EPOCHREALTIME//[!0-9]/}" >>"$d/$id.busy-times"
  note "busy $step"
  if [ "$1" != "$d/archives/lock" ] && read -r holder 2>/dev/null <"$d/held"; then
    say "E: Could not get lock $1. It is held by process $holder (flock)" \
      "E: Sperre $1 konnte nicht erlangt werden. Sie wird von Prozess $holder (flock) gehalten." >&2
  else
    say "E: Could not get lock $1 - open (11: Resource temporarily unavailable)" \
      "E: Sperre $1 konnte nicht erlangt werden - open (11: Die Ressource ist zur Zeit nicht verfügbar)" >&2
  fi
  say "E: $2" "E: $3" >&2
  exit 100
}
fails() { # fails <what> <apt's lines...>
  note "$1 $step"
  shift
  printf '%s\n' "$@" >&2
  exit 100
}
# apt's own words for a user who may not open a lock: "are you root?" only for dpkg's,
# and there with whatever open's error was.
if [ "${QUOR_TEST_DENIED:-}" != "" ] && [ "${QUOR_TEST_DENIED%%:*}" = "$step" ]; then
  errno=${QUOR_TEST_DENIED#*:}
  case $errno in
    13) why=$(say "Permission denied" "Keine Berechtigung") ;;
    *) why=$(say "Operation not permitted" "Die Operation ist nicht erlaubt") ;;
  esac
  lock=$d/lists/lock
  [ "$step" = update ] || lock=$d/dpkg/lock-frontend
  opening=$(say "E: Could not open lock file $lock - open ($errno: $why)" \
    "E: Sperrdatei $lock konnte nicht geöffnet werden - open ($errno: $why)")
  case $step in
    update) fails denied "$opening" "$(say "E: Unable to lock directory $d/lists/" \
      "E: Verzeichnis $d/lists/ kann nicht gesperrt werden")" ;;
    install) fails denied "$opening" "$(say "E: Unable to acquire the dpkg frontend lock ($lock), are you root?" \
      "E: Sperre für dpkg-Oberfläche ($lock) konnte nicht erlangt werden, sind Sie root?")" ;;
  esac
fi
free() { # free <lock> [<seconds to wait for it>]: no other program holds it (then or within that time)
  local fd free=0
  exec {fd}<>"$1"
  if [ -n "${2:-}" ]; then flock -w "$2" "$fd" || free=1; else flock -n "$fd" || free=1; fi
  exec {fd}>&-
  return $free
}
if ! free "$d/dpkg/lock-frontend"; then
  note "waits $step"
  free "$d/dpkg/lock-frontend" "$timeout" \
    || busy "$d/dpkg/lock-frontend" \
      "Unable to acquire the dpkg frontend lock ($d/dpkg/lock-frontend), is another process using it?" \
      "Sperre für dpkg-Oberfläche ($d/dpkg/lock-frontend) konnte nicht erlangt werden, wird sie von einem anderen Prozess verwendet?"
fi
case $step in
  update) free "$d/lists/lock" \
    || busy "$d/lists/lock" "Unable to lock directory $d/lists/" "Verzeichnis $d/lists/ kann nicht gesperrt werden" ;;
  install) free "$d/archives/lock" \
    || busy "$d/archives/lock" "Unable to lock directory $d/archives/" "Verzeichnis $d/archives/ kann nicht gesperrt werden" ;;
esac
if [ -e "$d/$step.fails" ]; then
  mapfile -t errors <"$d/$step.fails"
  fails failed "${errors[@]}"
fi
[ ! -e "$d/$step.warns" ] || cat "$d/$step.warns" >&2
note "$step"
[ "$step" = install ] || exit 0
cp -p "$QUOR_SETUP_TEST_POLICY" "$d/$id.policy"
ask_policy() { # ask_policy <file>: its answers, one line each (none past one that never came)
  # shellcheck disable=SC2016
  timeout 30 bash -c 'for service in squid squid.service tinyproxy tinyproxy.service cron; do
      answer=0
      "$0" --quiet "$service" start || answer=$?
      echo "$service $answer"
    done' "$QUOR_SETUP_TEST_POLICY" >"$1" || true
}
ask_policy "$d/$id.answers"
if [ -n "${QUOR_TEST_SERVICE:-}" ]; then
  mkfifo "$d/$id.service-stop"
  exec {stop}<>"$d/$id.service-stop"
  (
    exec </dev/null >/dev/null 2>&1
    read -r -t 600 -u "$stop" _ || true
  ) &
  echo $! >"$d/$id.service"
  exec {stop}<&-
fi
[ -e "$d/hold" ] || exit 0
mkfifo "$d/$id.release"
exec {release}<>"$d/$id.release"
# A program of a size of its own, as apt-get is, not that of the shell that noted it.
printf -v filler '%*s' 4000000 ''
echo "$PPID $$" >"$d/$id.installing.new"
mv "$d/$id.installing.new" "$d/$id.installing"
echo >&"$news"
read -r -t 600 -u "$release" _ || exit 1
ask_policy "$d/$id.answers-late"
STAND_IN
chmod 755 "$tools/apt-get"

# Stand-ins for the set-up's steps on disk (mv, rm, ln, cp, tee, chmod): each does its step,
# then, when the step touched the policy's folder, notes in <id>.steps which policy is in
# force: "machine" (the machine's, by its bytes), "ours" (denying squid its start and
# asking the machine's about the rest), "none" or "other". With QUOR_TEST_KILL_AT=<n> the
# set-up is killed outright just after its n-th such step.
cat >"$tools/step" <<'STEP'
#!/bin/bash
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
mapfile -t steps <"$d/$QUOR_TEST_ID.steps"
[ "${#steps[@]}" != "${QUOR_TEST_KILL_AT:-}" ] || kill -KILL 0
exit $rc
STEP
chmod 755 "$tools/step"
mkdir "$tools/bin"
for step in mv rm ln cp tee chmod; do ln -s ../step "$tools/bin/$step"; done

# Stand-ins for the machine's service tools and package database, first on every set-up's
# path: a set-up in its test mode must not use them (the test fails on any call they note).
mkdir "$tools/machine"
for tool in systemctl update-rc.d dpkg-query; do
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

# A set-up in a process group of its own, started by a user who speaks German; its output
# goes to <id>.out, its errors and warnings to <id>.log.
start_setup() { # start_setup <id> [VAR=value...]
  local id=$1
  shift
  env -u LC_ALL -u LC_MESSAGES LANGUAGE=de LANG=de_DE.UTF-8 \
    QUOR_SETUP_TEST_APT_GET="$tools/apt-get" QUOR_SETUP_TEST_POLICY="$policy" \
    QUOR_SETUP_TEST_LOCK="$work/setup.lock" QUOR_SETUP_TEST_DPKG_DIR="$work/dpkg" \
    QUOR_SETUP_TEST_SERVICES_ROOT="$root" PATH="$tools/machine:$PATH" \
    QUOR_TEST_DIR="$work" QUOR_TEST_ID="$id" "$@" \
    setsid bash "$setup" >"$work/$id.out" 2>"$work/$id.log" </dev/null {news}<&- &
  pids[$id]=$!
}
ended() { ! kill -0 "${pids[$1]}" 2>/dev/null; }
# A timer for expect_end: SIGUSR1 cuts this shell's wait short (wait -n would not do: it
# misses a set-up that ended before the timer started).
timed_out=0
trap 'timed_out=1' USR1
expect_end() { # expect_end <id> <exit status> [<apt's lines it shows>]: once it has ended (at most two minutes)
  local rc=0 timer
  timed_out=0
  (
    exec {silent}<>"$tools/silent"
    read -r -t 120 -u "$silent" _ || kill -USR1 $$
  ) </dev/null >/dev/null 2>&1 {news}<&- &
  timer=$!
  wait "${pids[$1]}" 2>/dev/null || rc=$?
  # Not TERM: the timer is a copy of this shell, and would run its exit trap.
  kill -KILL "$timer" 2>/dev/null || true
  wait "$timer" 2>/dev/null || true
  [ $timed_out = 0 ] || fail "no end of set-up $1 within two minutes"
  unset "pids[$1]"
  [ "$rc" = "$2" ] || fail "set-up $1 ended with $rc, not $2"
  # One that succeeds says only its own words (no tool's or shell's complaint), and apt's lines
  # where the test gives them (a file of them).
  [ "$rc" != 0 ] || ! grep -v '^scripts/setup: ' "$work/$1.log" | grep -qvxF -f "${3:-/dev/null}" \
    || fail "set-up $1 said more than its own words: $(grep -v '^scripts/setup: ' "$work/$1.log")"
}
installing() { [ -e "$work/$1.installing" ]; }
waiting_or_installing() { said_in "$work/$1.log" 'another scripts/setup is running' || installing "$1"; }
expect_waiting() { # expect_waiting <id>: blocked on the lock while another set-up installs
  wait_for "sign of set-up $1 waiting" waiting_or_installing "$1"
  ! installing "$1" || fail "set-up $1 installed while another did"
}
release() { wake "$work/$1.release"; }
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
  mkfifo "$work/let-go"
  # In a process group of its own (killed whole at the test's end), keeping none of the
  # test's output open; it notes flock's process id for the stand-in's apt to name, and
  # lets go on a line on let-go.
  setsid flock "$work/$1" bash -c 'exec {go}<>"$0/let-go"
    echo $PPID >"$0/held.new" && mv "$0/held.new" "$0/held" && echo >"$0/tools/news"
    read -r -t 600 -u "$go" _ || true' "$work" </dev/null >/dev/null 2>&1 {news}<&- &
  holder=$!
  wait_for "hold of the package manager's lock" test -e "$work/held"
}
let_go_of_package_manager() {
  wake "$work/let-go"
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
  local shell=${pids[$1]} before after wchan status
  ! ended "$1" || fail "set-up $1 ended while its install went on"
  read_file before "/proc/$shell/task/$shell/children" || return 1
  read_file wchan "/proc/$shell/wchan" && [ "$wchan" = do_wait ] || return 1
  read_file status "/proc/$shell/status" || return 1
  [[ $status =~ SigPnd:[[:space:]]*0+$'\n' && $status =~ ShdPnd:[[:space:]]*0+$'\n' ]] || return 1
  read_file after "/proc/$shell/task/$shell/children" || return 1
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
  start_setup b QUOR_SETUP_TEST_MISSING= QUOR_SETUP_APT_WAIT=0
  expect_end b 1
  grep -qs "gave up after 0 seconds: the apt-get an earlier set-up started (process $stand_in) still runs" \
    "$work/b.log" || fail "set-up b did not say why it gave up"
  start_setup c QUOR_SETUP_TEST_MISSING=
  wait_for "word of set-up c waiting for the install" said_in "$work/c.log" \
    "waiting up to 300 seconds for the apt-get an earlier set-up started (process $stand_in)"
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
  wake "$work/a.service-stop"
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
# holds it before), and those it fails on at once, which the set-up tries again, a second
# apart, saying once what it waits for; each with the runs of apt-get that a set-up
# waiting for it makes.
busy_locks=(
  "dpkg/lock-frontend ^waits update update install $"
  "lists/lock ^(busy update ){2,}update install $"
  "archives/lock ^update (busy install ){2,}install $"
)
case_WaitsForTheBusyPackageManager() {
  local row lock runs_pattern id runs
  for row in "${busy_locks[@]}"; do
    read -r lock runs_pattern <<<"$row"
    id=waits-${lock%%/*}
    hold_package_manager "$lock"
    start_setup "$id" QUOR_SETUP_APT_WAIT=300
    # Let go only once apt-get has met the lock (where apt fails on it, twice: the set-up
    # has tried again) and the set-up has named its holder: for dpkg's lock the set-up
    # speaks before apt-get runs, for the others after it has failed.
    wait_for "a run of set-up $id meeting the lock and word of its holder, or its end" eval \
      '{ met_lock "$id" && said_in "$work/$id.log" "is held by"; } || ended "$id"'
    let_go_of_package_manager
    expect_end "$id" 0
    grep -qs "waiting up to 300 seconds for the package manager: $work/$lock is held by flock (process [0-9]*)" \
      "$work/$id.log" || fail "set-up $id did not say what held $lock while it waited"
    runs=$(tr '\n' ' ' <"$work/$id.runs")
    [[ $runs =~ $runs_pattern ]] || fail "set-up $id did not update and install once $lock was free: $runs"
    [ "$(grep -c "waiting up to" "$work/$id.log")" = 1 ] || fail "set-up $id did not say once that it waits"
    expect_lock_waits_within "$id" 300
    expect_tries_apart "$id"
    expect_machine_as_before "after a wait for $lock"
  done
}

met_lock() { runs_of "$1" waits 1 || runs_of "$1" busy 2; }
# apt waits for dpkg's lock itself, given what is left of the set-up's wait at each run: no
# more, and no less than the few seconds a set-up takes to reach it.
expect_lock_waits_within() { # expect_lock_waits_within <id> <the set-up's seconds>
  local given
  while read -r given; do
    if [ "$given" -gt "$2" ] || [ "$given" -lt $(($2 - 10)) ]; then
      fail "set-up $1 gave apt $given seconds to wait for dpkg's lock, not what was left of its $2"
    fi
  done < <(cat "$work/$1.timeouts" 2>/dev/null)
}
# The set-up tries again a second after apt failed on a lock, not at once: apt's runs that
# met it are more than a second apart.
expect_tries_apart() { # expect_tries_apart <id>
  local at last=""
  while read -r at; do
    [ -z "$last" ] || [ $((at - last)) -gt 1000000 ] \
      || fail "set-up $1 tried again $((at - last)) microseconds after apt failed on the lock, not a second"
    last=$at
  done < <(cat "$work/$1.busy-times" 2>/dev/null)
}

# Given no time to wait, a set-up tries once. Given a few seconds on a lock held all along
# that apt does not wait for itself (the package lists'), it tries again while they last,
# and gives up once they have passed: its limit runs from its first try, not anew from
# each, or it would try for ever. Its tries are a second apart, so it has given up by try
# <seconds>+1; its clock counts whole seconds, so more than <seconds>-1 have passed when
# it does. It says no more than once what it waits for. Rows: the seconds, the lock, and
# apt-get's runs (a pattern).
give_up_runs=(
  "0 dpkg/lock-frontend ^waits update busy update $"
  "0 lists/lock         ^busy update $"
  "0 archives/lock      ^update busy install $"
  "3 lists/lock         ^(busy update ){2,4}$"
)
case_GivesUpOnAPackageManagerBusyTooLong() {
  local row seconds lock runs_pattern id runs began waited
  for row in "${give_up_runs[@]}"; do
    read -r seconds lock runs_pattern <<<"$row"
    # A wait of some seconds costs them on each machine, and it comes before the policy is
    # touched: one machine is enough.
    [ "$seconds" = 0 ] || [ "$machine" = none ] || continue
    id=gives-up-$seconds-${lock%%/*}
    hold_package_manager "$lock"
    began=${EPOCHREALTIME//[!0-9]/} # in microseconds, whatever the locale's decimal point
    start_setup "$id" QUOR_SETUP_APT_WAIT="$seconds"
    wait_for "end of set-up $id or its try $((seconds + 2))" eval 'ended "$id" || runs_of "$id" busy $((seconds + 2))'
    ended "$id" || fail "set-up $id tried more than $((seconds + 1)) times: its wait of $seconds seconds did not hold across its tries"
    expect_end "$id" 100
    waited=$((${EPOCHREALTIME//[!0-9]/} - began))
    [ $waited -gt $(((seconds - 1) * 1000000)) ] || fail "set-up $id gave up after $waited microseconds, before its wait of $seconds seconds"
    runs=$(tr '\n' ' ' <"$work/$id.runs")
    [[ $runs =~ $runs_pattern ]] || fail "set-up $id tried otherwise than the row says ($row): $runs"
    grep -qs "gave up after $seconds seconds: the package manager's lock $work/$lock is held by flock (process $holder)" \
      "$work/$id.log" || fail "set-up $id did not say what held $lock"
    grep -qxF "scripts/setup: run scripts/setup again once that has finished (QUOR_SETUP_APT_WAIT=<seconds> waits longer)" \
      "$work/$id.log" || fail "set-up $id did not say what to do now"
    [ "$(grep -c "waiting up to" "$work/$id.log")" -le 1 ] || fail "set-up $id said more than once that it waits"
    grep -qsF "E: Could not get lock $work/$lock" "$work/$id.log" || fail "set-up $id gave up without showing apt's lines"
    expect_lock_waits_within "$id" "$seconds"
    # A try a second or more after the first gives apt only what is left of the wait.
    [ "$seconds" = 0 ] || [ "$(tail -n 1 "$work/$id.timeouts")" -lt "$seconds" ] \
      || fail "set-up $id gave apt its whole wait again at its last try: $(tr '\n' ' ' <"$work/$id.timeouts")"
    expect_tries_apart "$id"
    let_go_of_package_manager
    expect_machine_as_before "after giving up on $lock"
  done
}

# A user who may not open the package manager's locks is told so at once, not after a
# wait: apt says "Permission denied" for a lock it may not open, and asks "are you root?"
# for dpkg's whatever open's error was (not for the package lists'). Rows: the step
# refused, open's error number, and the runs of apt-get before it.
denied_steps=(
  "update  13"
  "install 13 update"
  "install 1  update"
)
case_ReportsAPermissionProblemAtOnce() {
  local row step errno before id
  for row in "${denied_steps[@]}"; do
    read -r step errno before <<<"$row"
    id=denied-$step-$errno
    start_setup "$id" QUOR_TEST_DENIED="$step:$errno" QUOR_SETUP_APT_WAIT=300
    expect_one_failing_run "$id" "$step" "${before:+$before }denied $step"
    expect_end "$id" 100
    grep -qs "apt-get was refused the package manager's files (permission denied): run scripts/setup as root" \
      "$work/$id.log" || fail "set-up $id did not say it was a permission problem ($row)"
    grep -qs "^E: Could not open lock file .* - open ($errno: " "$work/$id.log" \
      || fail "set-up $id did not show apt's error ($row)"
    ! grep -qs "waiting up to\|gave up" "$work/$id.log" || fail "set-up $id took the permission problem for a busy lock"
    expect_machine_as_before "after a permission problem on $step"
  done
}
runs_of() { # runs_of <id> <step> <n>: at least n runs of apt-get for that step
  local runs run n=0
  read_file runs "$work/$1.runs" || return 1
  for run in $runs; do [ "$run" != "$2" ] || n=$((n + 1)); done
  [ $n -ge "$3" ]
}
expect_one_failing_run() { # expect_one_failing_run <id> <step> <all runs>: the failing one not tried again
  local id=$1 step=$2
  wait_for "end of set-up $id or a second run of its $step" eval 'ended "$id" || runs_of "$id" "$step" 2'
  [ "$(tr '\n' ' ' 2>/dev/null <"$work/$id.runs")" = "$3 " ] \
    || fail "set-up $id tried again: $(tr '\n' ' ' 2>/dev/null <"$work/$id.runs")"
}

# An error that is not apt's own word for a held lock ends the set-up at once, with apt's
# own words: though a path in it may have "lock" in it, and though a line may look like
# apt's word for a held lock without being it (a warning; a line quoting it; its words
# with others after the path; a path that is not absolute, as apt's always are). Rows:
# the step apt fails at, and apt's errors.
apt_failures=(
  "install|E: Failed to fetch http://archive.invalid/debian/pool/main/l/lockfile-progs/lockfile-progs_0.1.19_amd64.deb  404  Not Found|E: Unable to fetch some archives, maybe run apt-get update or try with --fix-missing?"
  "update|E: The repository 'http://archive.invalid/debian/lock bookworm Release' does not have a Release file."
  "update|W: Could not get lock /var/lib/quor-test/lock - open (11: Resource temporarily unavailable)|E: Some index files failed to download. They have been ignored, or old ones used instead."
  "install|quor-test.postinst: E: Could not get lock /var/lib/quor-test/lock - open (11: Resource temporarily unavailable)|E: Sub-process /usr/bin/dpkg returned an error code (1)"
  "install|E: Could not get lock /var/lib/quor-test/lock, which the package's own files name|E: Sub-process /usr/bin/dpkg returned an error code (1)"
  "install|E: Could not get lock quor-test.lock - open (11: Resource temporarily unavailable)|E: Sub-process /usr/bin/dpkg returned an error code (1)"
)
case_FailsAtOnceOnAnErrorThatNamesNoLock() {
  local row step errors id line runs n=0
  for row in "${apt_failures[@]}"; do
    IFS='|' read -r step errors <<<"$row"
    id=fails$((++n))-$step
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

# apt's warnings in a run that succeeds are shown as they are, and are no refusal even
# where they speak of a permission (apt fetching as root what its own user may not read).
case_ShowsTheWarningsOfASucceedingApt() {
  echo "W: Download is performed unsandboxed as root as file '$work/archives/partial/quor-test.deb' couldn't be accessed by user '_apt'. - pkgAcquire::Run (13: Permission denied)" \
    >"$work/install.warns"
  start_setup warned QUOR_SETUP_APT_WAIT=300
  expect_end warned 0 "$work/install.warns"
  grep -qxF -f "$work/install.warns" "$work/warned.log" || fail "set-up warned did not show apt's warning"
  ! grep -qsE "^scripts/setup: .*(refused|waiting up to|gave up)" "$work/warned.log" \
    || fail "set-up warned took apt's warning for a refused or busy package manager"
  [ "$(tr '\n' ' ' <"$work/warned.runs")" = "update install " ] || fail "set-up warned did not update and install once"
  expect_our_policy_during_install warned
  rm -f "$work/install.warns"
  expect_machine_as_before "after apt warned"
}

# A record of an earlier set-up's apt-get that names no process of it that runs: its
# process id belongs by now to another process, which started later, whatever program it
# runs, whatever it names in its arguments or calls itself; its process has ended and
# waits to be reaped, or is gone; or the record is empty (cut short while written). The
# set-up goes on at once, saying nothing of it. Its own apt-get under the record is waited
# for (OrphanedInstallKeepsOurPolicy).
stale_records=(
  "another-program"
  "naming-apt-get"
  "called-apt-get"
  "ended"
  "gone"
  "empty"
)
case_StaleAptGetRecordIsNotWaitedFor() {
  local row id start n=0 missing
  for row in "${stale_records[@]}"; do
    id=stale$((++n))
    case $row in
      another-program) start_process "$sleep_exe" "$sleep_exe" 600 ;;
      naming-apt-get) start_process "$tail_exe" tail -f /dev/null "$tools/apt-get" ;;
      called-apt-get) start_process "$sleep_exe" "$tools/apt-get" 600 ;;
      ended) start_ended_process ;;
      gone) start_process "$sleep_exe" "$sleep_exe" 600 ;;
    esac
    case $row in
      empty) : >"$work/apt-get.running" ;;
      ended) echo "$started $(start_of "$started")" >"$work/apt-get.running" ;;
      gone)
        echo "$started $(start_of "$started")" >"$work/apt-get.running"
        end_processes ;;
      *) echo "$started $(($(start_of "$started") - 1))" >"$work/apt-get.running" ;;
    esac
    # One with an install, as the record's apt-get would install while our policy is in force.
    missing=""
    [ $n != 1 ] || missing=squid
    start_setup $id QUOR_SETUP_APT_WAIT=300 QUOR_SETUP_TEST_MISSING=$missing
    wait_for "end of set-up $id or word of it waiting" eval \
      'ended $id || said_in "$work/$id.log" "for the apt-get an earlier set-up started"'
    ! said_in "$work/$id.log" "for the apt-get an earlier set-up started" \
      || fail "set-up $id waited for process $started, which is not its apt-get ($row)"
    expect_end $id 0
    [ -z "$missing" ] || expect_our_policy_during_install $id
    expect_machine_as_before "after a set-up found a stale record of an apt-get ($row)"
    end_processes
  done
}

# The test's own processes, children of the test's shell so that one ended stays until it
# is reaped; "alive" tells it from one that runs.
sleep_exe=$(readlink -f "$(command -v sleep)")
tail_exe=$(readlink -f "$(command -v tail)")
started=""
start_process() { # start_process <executable> <name it goes by> <arguments...>: sets started, once it runs
  (exec -a "$2" "$1" "${@:3}" </dev/null >/dev/null 2>&1 {news}<&-) &
  started=$!
  processes+=("$started")
  wait_for "start of $1" runs_as "$started" "$1"
}
# A child that ends on a line on <folder>/end-now, under a parent that by then runs sleep,
# which never reaps it; the child's process id is noted in <folder>/ended.
cat >"$tools/ends-unreaped" <<'ENDS_UNREAPED'
#!/usr/bin/env bash
exec {go}<>"$1/end-now"
bash -c 'read -r -u "$0" _' "$go" &
echo $! >"$1/ended.new" && mv "$1/ended.new" "$1/ended"
exec {go}<&-
exec "$2" 600
ENDS_UNREAPED
start_ended_process() { # sets started to a process that has ended, and is not reaped
  local parent
  rm -f "$work/ended" "$work/end-now"
  mkfifo "$work/end-now"
  (exec bash "$tools/ends-unreaped" "$work" "$sleep_exe" </dev/null >/dev/null 2>&1 {news}<&-) &
  parent=$!
  processes+=("$parent")
  wait_for "start of a process that ends unreaped" eval 'runs_as "$parent" "$sleep_exe" && [ -e "$work/ended" ]'
  read -r started <"$work/ended"
  wake "$work/end-now"
  wait_for "end of process $started" eval '! alive "$started"'
  [ -e "/proc/$started" ] || fail "process $started was reaped"
}
start_of() { # start_of <pid>: the clock tick its process started at
  local stat fields
  read -r stat <"/proc/$1/stat"
  read -ra fields <<<"${stat##*) }"
  echo "${fields[19]}"
}
runs_as() { [ "/proc/$1/exe" -ef "$2" ]; } # the same file (each daemon is a copy of its own)
alive() { # alive <pid>: runs, not ended and waiting to be reaped
  local stat
  read -r stat 2>/dev/null <"/proc/$1/stat" || return 1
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
declare -A daemons=([squid]=usr/sbin/squid [tinyproxy]=usr/bin/tinyproxy) # under /
elsewhere=$work/elsewhere # stands for / too, but is no service's
make_services() { # make_services: the daemons, their namesakes elsewhere, and no configuration
  local s
  rm -rf "$root/etc" "$root/run"
  mkdir -p "$root/etc/squid" "$root/etc/tinyproxy" "$root/run"
  if [ ! -e "$root/${daemons[squid]}" ]; then
    mkdir -p "$root/usr/sbin" "$root/usr/bin" "$elsewhere/usr/sbin" "$elsewhere/usr/bin"
    for s in squid tinyproxy; do
      cp "$sleep_exe" "$root/${daemons[$s]}"
      cp "$sleep_exe" "$elsewhere/${daemons[$s]}"
    done
  fi
  # Turned off by no earlier set-up, and nothing to install: the service step alone.
  rm -f "$work/services-disabled"
}
# What a configuration says of its pid file: it names one (after naming another first,
# which the daemon reads no more), names none, says there is none, or is missing. Its
# keys are read as the daemon reads them: squid's in one case only (a line after, naming
# the other file by the key in capitals, is none of its lines); tinyproxy's in any case,
# the key spelled as given and the one naming the other file with the case of every
# letter turned, so that no one spelling finds both.
configure() { # configure <service> named|default|none|missing <pid file> [<tinyproxy's key>]
  [ "$2" != missing ] || return 0
  local key=${4:-PidFile}
  case $1 in
    squid)
      {
        echo "http_port 127.0.0.1:3128"
        case $2 in
          named) printf '%s %s\n' pid_filename "$root/run/earlier.pid" pid_filename "$3" \
            PID_FILENAME "$root/run/earlier.pid" ;;
          none) echo "pid_filename none" ;;
        esac
      } >"$root/etc/squid/squid.conf" ;;
    tinyproxy)
      {
        echo "Port 8888"
        [ "$2" != named ] || printf '%s "%s"\n' "${key~~}" "$root/run/earlier.pid" "$key" "$3"
      } >"$root/etc/tinyproxy/tinyproxy.conf" ;;
  esac
}
pid_file_of() { # pid_file_of <service> named|default|none|missing: sets pid_file, where its daemon notes its process
  case $2 in
    named) pid_file=$root/run/$1/$1.pid ;;
    *) pid_file=$root/run/$1.pid ;; # squid's default; elsewhere, where a set-up must not look
  esac
}
# What the set-up says of a service: on its output, that it is not running (stopped by it
# or not running); on its errors, that whether it runs cannot be told, or that it still
# runs, with its process and how to stop it. Nothing else of it, and nothing twice.
said() { # said <id> <service> stopped|left|unknown|stuck <pid>
  local out=$work/$1.out log=$work/$1.log words file other
  case $3 in
    stopped | slow | left) file=$out other=$log words=" and not running (the tests start their own $2)" ;;
    unknown) file=$log other=$out words="; whether it runs cannot be told (its configuration names no pid file)" ;;
    stuck) file=$log other=$out words=" but still running (process $4); stop it with: kill $4" ;;
  esac
  [ "$(grep -c "the $2 service" "$file")" = 1 ] && grep -qxF "scripts/setup: the $2 service is disabled$words" "$file" \
    && ! grep -qs "the $2 service" "$other"
}

# What a service's configuration says of its pid file, whom that file names (the service's
# daemon; a process of another program; one of a program of the same name in another
# folder, which is not the service's), and what becomes of the service's daemon: stopped;
# stopped though it ends only a second after it is asked to (as squid takes its time),
# which the set-up waits for; left, as no pid file names it; its running unknown; or still
# running after the set-up tried to stop it (its stop cut short: start-stop-daemon is a
# stand-in that stops nothing). Beside it run a second daemon of the same program, the tests' own, which no
# pid file names, and the process of another program: neither may ever be stopped. Last,
# for tinyproxy naming its pid file, how its configuration spells the key (see configure).
service_rows=(
  "squid     named   daemon    stopped"
  "squid     default daemon    stopped"
  "squid     missing daemon    stopped"
  "tinyproxy named   daemon    stopped PidFile"
  "tinyproxy named   daemon    stopped pidfile"
  "squid     named   daemon    slow"
  "squid     named   other     left"
  "tinyproxy named   other     left    PIDFILE"
  "squid     named   elsewhere left"
  "tinyproxy named   elsewhere left    PidFILE"
  "squid     none    daemon    unknown"
  "tinyproxy default daemon    unknown"
  "tinyproxy missing daemon    unknown"
  "squid     named   daemon    stuck"
  "tinyproxy named   daemon    stuck   PIDFILE"
)
mkdir "$tools/stuck"
printf '#!/bin/sh\nexit 0\n' >"$tools/stuck/start-stop-daemon"
chmod 755 "$tools/stuck/start-stop-daemon"
bash_exe=$(readlink -f "$(command -v bash)")
case_StopsOnlyTheServicesOwnDaemon() {
  local row s how names fate key id n=0 pid_file service_daemon tests_own other namesake on_path args
  for row in "${service_rows[@]}"; do
    read -r s how names fate key <<<"$row"
    id=services$((++n))
    make_services
    args=(600)
    if [ "$fate" = slow ]; then
      # The daemon's program is a shell this time, which ends a second after SIGTERM.
      cp "$bash_exe" "$root/${daemons[$s]}"
      # shellcheck disable=SC2016
      args=(-c 'exec {f}<>"$0"; trap "read -r -t 1 -u \$f _; exit 0" TERM; read -r -t 600 -u "$f" _' "$tools/silent")
    fi
    start_process "$root/${daemons[$s]}" "$root/${daemons[$s]}" "${args[@]}"
    service_daemon=$started
    start_process "$root/${daemons[$s]}" "$root/${daemons[$s]}" "${args[@]}"
    tests_own=$started
    start_process "$sleep_exe" "$sleep_exe" 600
    other=$started
    start_process "$elsewhere/${daemons[$s]}" "$elsewhere/${daemons[$s]}" 600
    namesake=$started
    pid_file_of "$s" "$how"
    configure "$s" "$how" "$pid_file" "$key"
    mkdir -p "${pid_file%/*}"
    case $names in
      daemon) echo "$service_daemon" ;;
      other) echo "$other" ;;
      elsewhere) echo "$namesake" ;;
    esac >"$pid_file"
    on_path=PATH=$tools/machine:$PATH
    [ "$fate" != stuck ] || on_path=PATH=$tools/stuck:$tools/machine:$PATH
    start_setup $id QUOR_SETUP_TEST_MISSING= "$on_path"
    expect_end $id 0
    said $id "$s" "$fate" "$service_daemon" || fail "set-up $id did not say the $s service is $fate ($row)"
    if [ "$fate" = stopped ] || [ "$fate" = slow ]; then
      ! alive "$service_daemon" || fail "set-up $id left the $s service's daemon running ($row)"
    else
      alive "$service_daemon" || fail "set-up $id stopped a $s daemon that no pid file names as the service's ($row)"
    fi
    alive "$tests_own" || fail "set-up $id stopped the tests' own $s ($row)"
    alive "$other" || fail "set-up $id stopped a process of another program ($row)"
    alive "$namesake" || fail "set-up $id stopped a $s of another folder ($row)"
    expect_machine_as_before "after the service step ($row)"
    end_processes
    [ "$fate" != slow ] || cp "$sleep_exe" "$root/${daemons[$s]}"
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
    [ $n = 1 ] || mv "$work/services-disabled.kept" "$work/services-disabled"
    for s in squid tinyproxy; do
      pid_file_of $s named
      configure $s named "$pid_file"
      start_process "$root/${daemons[$s]}" "$root/${daemons[$s]}" 600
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
        ! grep -qs "the $s service" "$work/$id.out" "$work/$id.log" \
          || fail "set-up $id spoke of the $s service turned off before ($row)"
      fi
    done
    cp "$work/services-disabled" "$work/services-disabled.kept"
    expect_machine_as_before "after the service step ($row)"
    end_processes
  done
  # Its record of what it turned off is the test's, beside the test's lock.
  [ "$(cat "$work/services-disabled" 2>/dev/null)" = "$(printf 'squid\ntinyproxy')" ] \
    || fail "no record of the services turned off in the test's folder"
}

# A test run refuses to start without each of its own paths, and so never reaches the
# machine's (were it to go on, it would find only stand-ins: for start-stop-daemon one
# that stops nothing, besides those for the machine's service tools).
test_paths=(
  "QUOR_SETUP_TEST_POLICY        a policy path of its own"
  "QUOR_SETUP_TEST_LOCK          a lock of its own"
  "QUOR_SETUP_TEST_DPKG_DIR      a dpkg folder of its own"
  "QUOR_SETUP_TEST_SERVICES_ROOT a folder of its own for the services"
)
case_RefusesATestRunWithoutPathsOfItsOwn() {
  local row name words id n=0
  for row in "${test_paths[@]}"; do
    read -r name words <<<"$row"
    id=refused$((++n))
    start_setup $id "$name=" QUOR_SETUP_TEST_MISSING= PATH="$tools/stuck:$tools/machine:$PATH"
    expect_end $id 1
    grep -qs "$name: a test run needs $words" "$work/$id.log" || fail "set-up $id did not refuse without $name"
    [ ! -e "$work/$id.runs" ] && [ ! -e "$work/setup.lock" ] && [ ! -e "$work/services-disabled" ] \
      || fail "set-up $id went on without $name"
    expect_machine_as_before "after a test run without $name"
  done
}

# The service step and the refusal do nothing to the policy, and a run of apt that warns
# does to it what any other does: they are tried on the machine with its own (which must
# stay as it was); every other case on both machines.
declare -A machines=(
  [ShowsTheWarningsOfASucceedingApt]=own
  [StopsOnlyTheServicesOwnDaemon]=own
  [TurnsServicesOffOnce]=own
  [RefusesATestRunWithoutPathsOfItsOwn]=own
)

declare -F "case_$case_name" >/dev/null || { echo "no case $case_name" >&2; exit 2; }
kinds=${machines[$case_name]:-none own}
for kind in $kinds; do
  make_machine $kind
  "case_$case_name"
  [ ! -e "$work/machine-services.touched" ] \
    || fail "a set-up used the machine's service tools: $(cat "$work/machine-services.touched")"
done
if [ "$kinds" = own ]; then
  echo "$case_name: passed on a machine with its own policy"
else
  echo "$case_name: passed on a machine with no policy and on one with its own"
fi
