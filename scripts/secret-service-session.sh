#!/usr/bin/env bash
# Runs a command inside a private D-Bus session with its own unlocked Secret Service
# (gnome-keyring), in temporary HOME and XDG folders, so tests use a real keychain without
# touching the user's.
set -euo pipefail
if [ $# -eq 0 ]; then
  echo "usage: $0 command [args...]" >&2
  exit 2
fi
scratch="$(mktemp -d "${TMPDIR:-/tmp}/qv-secrets-XXXXXX")"
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/home" "$scratch/data" "$scratch/config" "$scratch/cache" "$scratch/runtime"
chmod 700 "$scratch/runtime"
export HOME="$scratch/home" XDG_DATA_HOME="$scratch/data" XDG_CONFIG_HOME="$scratch/config" \
  XDG_CACHE_HOME="$scratch/cache" XDG_RUNTIME_DIR="$scratch/runtime"
exec dbus-run-session -- bash -c '
  set -euo pipefail
  # The password arrives on stdin; a fresh login keyring is created with it and left unlocked.
  eval "$(printf "%s" "qv-test-keyring" | gnome-keyring-daemon --unlock --components=secrets)"
  export GNOME_KEYRING_CONTROL
  "$@"
' secret-service-session "$@"
