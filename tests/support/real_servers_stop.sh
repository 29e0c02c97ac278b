#!/usr/bin/env bash
# Stops the real servers that real_servers_setup.sh started in <dir>: exactly the processes
# named by the pid files there, nothing found by name. Safe to run when nothing is running.
#   real_servers_stop.sh <dir>
set -uo pipefail

dir=${1:?usage: real_servers_stop.sh <dir>}
[ -d "$dir" ] || exit 0

# Is <pid> still the program we started? A recycled pid must not be killed.
is_ours() {
  local pid=$1 program=$2
  [ -r "/proc/$pid/cmdline" ] || return 1
  tr '\0' ' ' <"/proc/$pid/cmdline" | grep -q -- "$program"
}

stop_pid_file() {
  local file=$1 program=$2 pid children
  [ -f "$file" ] || return 0
  pid=$(tr -dc '0-9' <"$file")
  rm -f "$file"
  [ -n "$pid" ] || return 0
  is_ours "$pid" "$program" || return 0
  children=$(cat "/proc/$pid/task/$pid/children" 2>/dev/null || true)
  kill -TERM "$pid" 2>/dev/null || return 0
  for _ in $(seq 1 50); do
    is_ours "$pid" "$program" || break
    sleep 0.1
  done
  if is_ours "$pid" "$program"; then
    kill -KILL "$pid" 2>/dev/null || true
  fi
  # nginx workers end with their master; make sure none is left if the master was killed.
  for child in $children; do
    if is_ours "$child" "$program"; then
      kill -KILL "$child" 2>/dev/null || true
    fi
  done
  return 0
}

stop_pid_file "$dir/nginx.pid" nginx
stop_pid_file "$dir/microsocks.pid" microsocks
stop_pid_file "$dir/tinyproxy.pid" tinyproxy
rm -f "$dir/servers.env"
exit 0
