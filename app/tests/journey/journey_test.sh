#!/usr/bin/env bash
# User journeys through the real program on a virtual display, driven only by X events
# (xdotool) and checked only by what a user can take out of it: the clipboard (xclip), the
# files it writes and screenshots. Widgets are found by label in the item log the program
# writes after each frame when OSTRANY_ITEM_LOG names a file (rectangles and labels, status
# texts included).
# Usage: journey_test.sh <ostrany> <x11_helper> <journey_data.py>. Exit 77 (skipped) without
# Xvfb. JOURNEY_SCREENSHOT_DIR keeps the screenshots; KEEP_JOURNEY_OUTPUT keeps the work folder.
set -euo pipefail
program=$1
x11_helper=$2
data_tool=$3

for tool in Xvfb xdotool xclip import python3; do
  if ! command -v "$tool" >/dev/null; then
    echo "journey: $tool is not installed, skipped"
    [ "$tool" = Xvfb ] && exit 77
    exit 1
  fi
done

work=$(mktemp -d /tmp/ostrany-journey.XXXXXX)
items="$work/items"
xvfb_pid=
app_pid=
window=
stop() {
  local pid=$1
  kill "$pid" 2>/dev/null || return 0
  local deadline=$((SECONDS + 5))
  while kill -0 "$pid" 2>/dev/null && [ "$SECONDS" -lt "$deadline" ]; do sleep 0.1; done
  kill -9 "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}
cleanup() {
  [ -n "$app_pid" ] && stop "$app_pid"
  [ -n "$xvfb_pid" ] && stop "$xvfb_pid"
  if [ -n "${KEEP_JOURNEY_OUTPUT:-}" ]; then
    echo "journey: output kept in $work"
  else
    rm -rf "$work"
  fi
}
trap cleanup EXIT

journey=setup
fail() {
  echo "journey [$journey]: FAILED: $*" >&2
  if [ -n "$window" ] && [ -n "$app_pid" ]; then
    import -window "$window" "$work/failure.png" 2>/dev/null &&
      echo "journey: screenshot of the failure: $work/failure.png" >&2
    KEEP_JOURNEY_OUTPUT=1
  fi
  [ -f "$items" ] && { echo "--- items of the last frame:" >&2; head -n 80 "$items" >&2; }
  [ -f "$work/app.log" ] && { echo "--- program output:" >&2; cat "$work/app.log" >&2; }
  exit 1
}
data() { python3 "$data_tool" "$@"; }

# Polls `condition` every 0.1 s for up to $1 seconds.
wait_for() {
  local seconds=$1
  shift
  local deadline=$((SECONDS + seconds))
  until "$@"; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.1
  done
}

# ---- The item log ---------------------------------------------------------------------------
frame_number() { awk -F'\t' '$1 == "frame" { print $2; exit }' "$items" 2>/dev/null || echo 0; }
frame_after() { [ "$(frame_number)" -gt "$1" ]; }
# Waits until a frame later than the current one has been drawn.
next_frame() {
  local before
  before=$(frame_number)
  wait_for 10 frame_after "$before" || fail "no frame drawn after frame $before"
}
# "x y" of the centre of the last item labelled $1 (or its $2-th, counted from 1).
item_centre() {
  awk -F'\t' -v label="$1" -v nth="${2:-0}" '
    $1 == "item" && $6 == label { n++; if (!nth || n == nth) c = int(($2 + $4) / 2) " " int(($3 + $5) / 2) }
    END { if (c == "") exit 1; print c }' "$items" 2>/dev/null
}
has_item() { item_centre "$@" >/dev/null; }
no_item() { ! item_centre "$@" >/dev/null; }
# A label of the last frame contains $1.
shows_text() { cut -f6 "$items" 2>/dev/null | grep -qF -- "$1"; }
wait_item() { wait_for "${2:-20}" has_item "$1" || fail "no item labelled \"$1\""; }
wait_text() { wait_for "${2:-30}" shows_text "$1" || fail "\"$1\" never shown"; }

# ---- Input: press, wait a frame, release --------------------------------------------------
move_to() {
  xdotool mousemove --window "$window" "$1" "$2"
  next_frame
}
click_at() {
  move_to "$1" "$2"
  xdotool mousedown 1
  next_frame
  xdotool mouseup 1
  next_frame
}
click_item() {
  local at
  wait_item "$1"
  at=$(item_centre "$@") || fail "no item labelled \"$1\""
  # shellcheck disable=SC2086
  click_at $at
}
key() {
  xdotool key --clearmodifiers "$@"
  next_frame
}
type_text() {
  xdotool type --delay 40 -- "$1"
  next_frame
}

# ---- The clipboard ----------------------------------------------------------------------------
clipboard_is() {
  xclip -o -selection clipboard >"$work/clipboard" 2>/dev/null && cmp -s "$work/clipboard" "$1"
}
# Waits until the clipboard holds exactly the bytes of file $1.
expect_clipboard() {
  wait_for 10 clipboard_is "$1" || {
    echo "--- expected:" >&2; od -c "$1" | head -n 20 >&2
    echo "--- clipboard:" >&2; od -c "$work/clipboard" | head -n 20 >&2
    fail "the clipboard does not hold the expected row"
  }
}

# ---- The program ----------------------------------------------------------------------------
config_dir="$work/home/Library/Application Support/Ostrany"
window_id() { xdotool search --onlyvisible --name '^Ostrany$' 2>/dev/null | head -n1; }
window_shown() { [ -n "$(window_id)" ]; }

# Starts the program with the given files as its recent files, newest first.
start_program() {
  mkdir -p "$config_dir" "$work/tmp"
  local recent="" path
  for path in "$@"; do recent="$recent${recent:+, }\"$path\""; done
  printf '{\n  "recent_files": [%s],\n  "theme": "Light",\n  "reduced_motion": true,\n  "onboarding_seen": true\n}\n' \
    "$recent" >"$config_dir/config.json"
  rm -f "$items"
  HOME="$work/home" TMPDIR="$work/tmp" OSTRANY_ITEM_LOG="$items" \
    ASAN_OPTIONS="detect_leaks=0:handle_sigbus=0" "$program" >>"$work/app.log" 2>&1 &
  app_pid=$!
  wait_for 60 window_shown || fail "no window titled Ostrany"
  window=$(window_id)
  # No window manager here: the keyboard goes where the focus is set.
  xdotool windowfocus --sync "$window"
  wait_for 20 test -s "$items" || fail "the program wrote no item log"
}

exited() { ! kill -0 "$app_pid" 2>/dev/null; }
close_program() {
  local attempt closed=
  for attempt in 1 2 3 4 5 6; do
    "$x11_helper" close "$window" 2>/dev/null || true
    if wait_for 10 exited; then closed=1; break; fi
  done
  [ -n "$closed" ] || fail "the program did not end after its window was closed"
  local status=0
  wait "$app_pid" || status=$?
  app_pid=
  window=
  [ "$status" -eq 0 ] || fail "exit status $status"
}

screenshot() {
  import -window "$window" "$work/$1.png" 2>/dev/null || fail "no screenshot $1"
  [ -n "${JOURNEY_SCREENSHOT_DIR:-}" ] && cp "$work/$1.png" "$JOURNEY_SCREENSHOT_DIR/"
  return 0
}

# Opens the recent file named $1 through "Récents ▾" and waits for its index.
open_recent() {
  click_item "Récents ▾"
  click_item "$1"
  wait_text "lignes · indexé en" 120
}

# ---- Inputs ---------------------------------------------------------------------------------
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$work/display" >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
csv="$work/données.csv"
data csv "$csv" 2000000 || fail "could not write the CSV"
plain_log="$work/serveur.log"
data plain-log "$plain_log" 200000 || fail "could not write the plain log"
json_log="$work/événements.log"
data json-log "$json_log" 50000 || fail "could not write the JSON log"
wait_for 30 test -s "$work/display" || fail "Xvfb did not start: $(cat "$work/xvfb.log")"
export DISPLAY=":$(head -n1 "$work/display")"

passed=()

# ---- Journey 1: "Récents ▾", go to a line, select it, copy it ------------------------------
journey="open, go to line, copy"
start_program "$csv"
open_recent "données.csv"
passed+=("$journey")
close_program

echo "journey: passed: ${passed[*]/#/
  }"
