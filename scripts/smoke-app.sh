#!/usr/bin/env bash
# Uses the application as a new user does, through the X server only: waits for its main window, opens
# the welcome song, plays it for a second, quits with Ctrl+Q. Fails on a crash, a non-zero exit, a
# crash report, or playback that never shows on screen. Screenshots of what the X server showed go to
# <shots>. Run it on an X display, inside a session bus with a keychain and an empty home (test.sh
# arranges all three).
# usage: smoke-app.sh <application> <shots folder>
set -euo pipefail
app="$(realpath "$1")"
shots="$(mkdir -p "$2" && realpath "$2")"
rm -f "$shots"/*.png "$shots"/app.log
pid=

fail() {
  echo "smoke: $*" >&2
  echo "smoke: the application's output (last lines):" >&2
  grep -v '^ALSA lib' "$shots/app.log" | tail -n 40 >&2 || true
  [ -n "$pid" ] && kill -9 "$pid" 2>/dev/null
  exit 1
}
alive() { kill -0 "$pid" 2>/dev/null || fail "the application ended while $1"; }

# What the X server shows: the whole screen, or a window's area, never what a widget paints for itself.
shot() { ffmpeg -loglevel error -y -f x11grab -i "$DISPLAY" -frames:v 1 "$shots/$1.png"; }
window_pixels() {
  local X Y WIDTH HEIGHT
  eval "$(xdotool getwindowgeometry --shell "$win" | grep -E "^(X|Y|WIDTH|HEIGHT)=")"
  ffmpeg -loglevel error -f x11grab -video_size "${WIDTH}x${HEIGHT}" -i "$DISPLAY+${X},${Y}" -frames:v 1 \
    -f rawvideo -pix_fmt rgb24 - | sha256sum
}
# Two looks at the window a second apart: do they differ?
moving() {
  local a b
  a="$(window_pixels)"
  sleep 1
  b="$(window_pixels)"
  [ "$a" != "$b" ]
}

[ -z "$(find "$HOME" -mindepth 1 -print -quit)" ] || fail "the home folder $HOME is not empty"

"$app" >"$shots/app.log" 2>&1 &
pid=$!

# The main window: the first one mapped is the one kept, and it takes the keyboard by itself (no window
# manager gives it here).
found="$(timeout 120 xdotool search --sync --onlyvisible --class quaverloom 2>/dev/null)" \
  || { alive "starting"; fail "no window was mapped within 120 s"; }
win="${found%%$'\n'*}"
alive "starting"
xdotool mousemove --window "$win" 5 5
# The window shown, the one kept and the one with the keyboard, once the song screen is up.
same_window() {
  [ "$(xdotool search --onlyvisible --class quaverloom | tr '\n' ' ')" = "$win " ] \
    || fail "the first window ($win) was replaced: now $(xdotool search --onlyvisible --class quaverloom | tr '\n' ' ')"
  [ "$(xdotool getwindowfocus 2>/dev/null)" = "$win" ] || fail "the main window does not have the keyboard"
}

# On a first start the library opens the welcome song by itself; wait until it is ready to play.
for _ in $(seq 1 60); do
  grep -q 'Eager playback preparation complete' "$shots/app.log" && break
  sleep 1
done
grep -q 'Eager playback preparation complete' "$shots/app.log" || fail "the welcome song did not open within 60 s"
sleep 1
shot 1-welcome-song
same_window
if moving; then fail "the window keeps changing before anything plays"; fi

# Space plays. Without a sound card it plays to the null device; the clock and playhead must move.
xdotool key space
sleep 0.5
moving || { shot 2-not-playing; fail "nothing moved on screen for a second after Space"; }
shot 2-playing
grep -q 'playing to the Null device' "$shots/app.log" || fail "playback did not start on the null device"
alive "playing"

# Quit as a user does.
xdotool key ctrl+q
for _ in $(seq 1 30); do kill -0 "$pid" 2>/dev/null || break; sleep 1; done
if kill -0 "$pid" 2>/dev/null; then fail "the application was still running 30 s after Ctrl+Q"; fi
status=0
wait "$pid" || status=$?
pid=
[ "$status" -eq 0 ] || fail "the application exited with status $status"
reports="$(find "$HOME" "${XDG_DATA_HOME:-$HOME/.local/share}" -path '*CrashReports/*' -type f 2>/dev/null)"
[ -z "$reports" ] || fail "crash reports were left: $reports"
echo "smoke: the application started, played the welcome song and quit cleanly (screens in $shots)"
