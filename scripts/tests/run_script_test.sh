#!/usr/bin/env bash
# scripts/run.sh as a newcomer runs it, with the machine's setup, the build and the standalone program stood
# in for, and the real kelvara-fake as the local service: the program is pointed at a local service that
# answers, the service is stopped however the program or the script ends, and a KELVARA_API that is set is
# used as it is, with no local service. Usage: run_script_test.sh <scripts/run.sh> <kelvara-fake>
set -uo pipefail
run_script=$1
service=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
name=
fail() {
  echo "FAIL [$name]: $*" >&2
  failures=$((failures + 1))
}

# make_tree <dir> <service program>: run.sh (linked, so the script takes this tree as its root) beside
# stand-ins for setup.sh, cmake and the installed program, and the given program as the built service.
make_tree() {
  local dir=$1
  mkdir -p "$dir/scripts" "$dir/bin" "$dir/home/.local/bin" "$dir/build/release/client/tests"
  ln -s "$run_script" "$dir/scripts/run.sh"
  ln -s "$2" "$dir/build/release/client/tests/kelvara-fake"
  printf '#!/bin/sh\necho /fonts\n' >"$dir/scripts/setup.sh"
  printf '#!/bin/sh\necho "$*" >>"%s/cmake.log"\n' "$dir" >"$dir/bin/cmake"
  mkfifo "$dir/ready"
  # The program notes the service it was given and that service's answer to a catalogue request, then
  # ends as STUB_END says: "exit:N", or "on-term" (it waits until SIGTERM ends it).
  cat >"$dir/home/.local/bin/Kelvara Padloom" <<STUB
#!/usr/bin/env bash
dir='$dir'
printf '%s\n' "\${KELVARA_API-unset}" >"\$dir/api"
answer=none
if [[ \${KELVARA_API-} =~ ^http://127\.0\.0\.1:([0-9]+)\$ ]] && exec 3<>"/dev/tcp/127.0.0.1/\${BASH_REMATCH[1]}"; then
  printf 'GET /v1/taxonomy HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n' >&3
  read -r answer <&3
  exec 3<&-
fi
printf '%s\n' "\${answer%\$'\r'}" >"\$dir/answer"
for stat in /proc/[0-9]*/stat; do
  read -r -a fields <"\$stat" 2>/dev/null || continue
  [ "\${fields[1]}" = "(kelvara-fake)" ] && [ "\${fields[3]}" = "\$PPID" ] && echo "\${fields[0]}"
done >"\$dir/service-pid"
if [ "\$STUB_END" = on-term ]; then
  sleep infinity &
  trap 'kill \$!; echo TERM >"\$dir/ended"; exit 0' TERM
  echo ready >"\$dir/ready"
  wait
fi
exit "\${STUB_END#exit:}"
STUB
  chmod +x "$dir/scripts/setup.sh" "$dir/bin/cmake" "$dir/home/.local/bin/Kelvara Padloom"
}

# run_in <dir> [VAR=value...]: runs the tree's run.sh in the foreground; its status is the function's.
run_in() {
  local dir=$1
  shift
  env -u KELVARA_API HOME="$dir/home" PATH="$dir/bin:$PATH" DISPLAY=:padloom-test "$@" \
    "$dir/scripts/run.sh" >"$dir/out" 2>"$dir/err"
}

port_of() { sed -n 's|^http://127\.0\.0\.1:\([0-9]*\)$|\1|p' "$1/api"; }

# What holds whenever run.sh started the local service for the program: the program got its address,
# the service answered it, the terminal said so, and the service is gone once the script has ended.
check_local_service_used_and_stopped() {
  local dir=$1 port
  port=$(port_of "$dir")
  if [ -z "$port" ]; then
    fail "the program was given $(cat "$dir/api" 2>/dev/null || echo nothing), not a loopback service"
    return
  fi
  [ "$(cat "$dir/answer")" = "HTTP/1.1 200 OK" ] || fail "the service answered '$(cat "$dir/answer")'"
  grep -qF "local Kelvara service at http://127.0.0.1:$port" "$dir/err" || fail "the terminal did not name the service"
  local service_pid
  service_pid=$(cat "$dir/service-pid")
  if [ -z "$service_pid" ]; then
    fail "the service was no child of the script"
  elif kill -0 "$service_pid" 2>/dev/null; then
    fail "the service still runs after the script ended"
    kill "$service_pid"
  fi
}

# The program ends by itself, well or with an error: its status is the script's.
for status in 0 3; do
  name="program exits $status"
  dir="$work/exit$status"
  make_tree "$dir" "$service"
  run_in "$dir" STUB_END="exit:$status"
  got=$?
  [ "$got" -eq "$status" ] || fail "the script ended with $got"
  check_local_service_used_and_stopped "$dir"
done

# Installs go where this run's HOME says, whatever the build folder's cache holds.
name="install folders"
grep -qF -- "-DPADLOOM_CLAP_INSTALL_DIR=$work/exit0/home/.clap" "$work/exit0/cmake.log" \
  || fail "the CLAP module's folder is not this run's HOME's: $(cat "$work/exit0/cmake.log")"
grep -qF -- "-DPADLOOM_STANDALONE_INSTALL_DIR=$work/exit0/home/.local/bin" "$work/exit0/cmake.log" \
  || fail "the standalone program's folder is not this run's HOME's"

# Ctrl-C in the terminal (SIGINT to the script's whole process group), a kill of the script, and its
# terminal closing: the program is ended and the service stopped after it.
for signal_case in "INT group" "TERM script" "HUP script"; do
  read -r signal target <<<"$signal_case"
  name="SIG$signal to the $target"
  dir="$work/$signal"
  make_tree "$dir" "$service"
  exec 4<>"$dir/ready"
  # A session of its own, with default signal handling, as a terminal's foreground job has.
  env -u KELVARA_API HOME="$dir/home" PATH="$dir/bin:$PATH" DISPLAY=:padloom-test STUB_END=on-term \
    setsid env --default-signal=INT,TERM,HUP "$dir/scripts/run.sh" >"$dir/out" 2>"$dir/err" &
  script_pid=$!
  if ! read -r -t 600 -u 4 _; then
    fail "the program did not start: $(cat "$dir/err")"
    kill -- -"$script_pid" 2>/dev/null
  elif [ "$target" = group ]; then
    kill -"$signal" -- -"$script_pid"
  else
    kill -"$signal" "$script_pid"
  fi
  exec 4<&-
  wait "$script_pid"
  [ "$(cat "$dir/ended" 2>/dev/null)" = TERM ] || fail "the program was not ended with SIGTERM"
  check_local_service_used_and_stopped "$dir"
done

# A service that cannot start: the script says why and starts no program.
name="service does not start"
dir="$work/broken"
printf '#!/bin/sh\necho "kelvara-fake: cannot listen on 127.0.0.1:0" >&2\nexit 1\n' >"$work/broken-service"
chmod +x "$work/broken-service"
make_tree "$dir" "$work/broken-service"
run_in "$dir" STUB_END=exit:0 && fail "the script succeeded"
grep -qF "cannot listen" "$dir/err" || fail "the service's message was not shown: $(cat "$dir/err")"
[ ! -e "$dir/api" ] || fail "the program was started"

# KELVARA_API set: the program gets it as it is, and no local service is started.
name="KELVARA_API set"
dir="$work/set"
printf '#!/bin/sh\ntouch "%s/service-started"\n' "$work" >"$work/noted-service"
chmod +x "$work/noted-service"
make_tree "$dir" "$work/noted-service"
run_in "$dir" STUB_END=exit:5 KELVARA_API=https://api.example.test/base
got=$?
[ "$got" -eq 5 ] || fail "the script ended with $got"
[ "$(cat "$dir/api")" = https://api.example.test/base ] || fail "the program was given $(cat "$dir/api")"
[ ! -e "$work/service-started" ] || fail "a local service was started"
grep -q "local Kelvara service" "$dir/err" && fail "the terminal speaks of a local service"

if [ "$failures" -gt 0 ]; then
  echo "$failures failed" >&2
  exit 1
fi
echo "all passed"
