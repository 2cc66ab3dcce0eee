#!/usr/bin/env bash
# Installs what is needed, builds the project and starts the application.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
./scripts/install-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DQV_BUILD_TESTS=OFF >/dev/null
cmake --build build/release -j "$(nproc)"
app=build/release/Quaverloom/app/quaverloom
if [ ! -x "$app" ]; then
  echo "The build did not produce $app." >&2
  exit 1
fi
if [ -z "${DISPLAY:-}" ] && command -v xvfb-run >/dev/null; then
  echo "No display: starting Quaverloom on a virtual display (Xvfb)."
  exec xvfb-run -a "$app" "$@"
fi
exec "$app" "$@"
