# Sourced by the demo and the benchmark, first thing: they run the updater, which ends this
# install's launcher. Their scratch installs are the only ones it could find, but to be sure no
# launcher running on this machine can be reached, the script runs again in a PID namespace of its
# own where it can, and otherwise refuses while a launcher runs.
if [ -z "${UPDATE_OWN_PIDS:-}" ]; then
  if unshare -pf --mount-proc true 2>/dev/null; then
    exec env UPDATE_OWN_PIDS=1 unshare -pf --mount-proc bash "$0" "$@"
  fi
  for exe in /proc/[0-9]*/exe; do
    if [ "$(basename "$(readlink "$exe" 2>/dev/null)" 2>/dev/null)" = "Korvanix Launcher 2.0.exe" ]; then
      echo "$0: a launcher runs (${exe%/exe}) and no PID namespace can be had: refusing" >&2
      exit 1
    fi
  done
fi
