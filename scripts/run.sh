#!/usr/bin/env bash
# Installs what is needed, builds the project and starts the application.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
./scripts/install-deps.sh
source scripts/app-build.sh
qv_build_app
if [ -z "${DISPLAY:-}" ] && command -v xvfb-run >/dev/null; then
  echo "No display: starting Quaverloom on a virtual display (Xvfb)."
  exec xvfb-run -a -s "-screen 0 1920x1080x24" "$qv_app_binary" "$@"
fi
exec "$qv_app_binary" "$@"
