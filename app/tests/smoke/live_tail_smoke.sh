#!/usr/bin/env bash
# Smoke test of live tail in the real program on a virtual display: a .log file opened from
# "Récents ▾", "⏺ Live tail" switched on (with "Suivre les nouvelles lignes" ticked, as it is
# for a new document), lines appended by another program, and the new last line, the only ERROR
# of the file, seen at the bottom of the view in a screenshot.
# Usage: live_tail_smoke.sh <ostrany binary> <x11_helper>. Exit 77 (skipped) without Xvfb.
# SMOKE_SCREENSHOT_DIR keeps the screenshots before and after the append.
set -euo pipefail
program=$1
x11_helper=$2

for tool in Xvfb xdotool import convert; do
  if ! command -v "$tool" >/dev/null; then
    echo "live tail smoke: $tool is not installed, skipped"
    [ "$tool" = Xvfb ] && exit 77
    exit 1
  fi
done

work=$(mktemp -d /tmp/ostrany-tail-smoke.XXXXXX)
xvfb_pid=
app_pid=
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
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "live tail smoke: FAILED: $*" >&2
  [ -f "$work/app.out" ] && { echo "--- program output:" >&2; cat "$work/app.out" >&2; }
  exit 1
}

wait_for() {
  local seconds=$1
  shift
  local deadline=$((SECONDS + seconds))
  until "$@"; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.2
  done
}

Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$work/display" >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
wait_for 30 test -s "$work/display" || fail "Xvfb did not start: $(cat "$work/xvfb.log")"
export DISPLAY=":$(head -n1 "$work/display")"

log="$work/service.log"
for i in $(seq 1 300); do
  printf '2024-05-17 10:%02d:%02d INFO [worker-%d] request %d handled\n' \
    $((i / 60 % 60)) $((i % 60)) $((i % 4)) "$i"
done >"$log"

config="$work/home/Library/Application Support/Ostrany/config.json"
mkdir -p "$(dirname "$config")" "$work/tmp"
printf '{\n  "recent_files": ["%s"],\n  "theme": "Light",\n  "reduced_motion": false,\n  "onboarding_seen": true\n}\n' \
  "$log" >"$config"
HOME="$work/home" TMPDIR="$work/tmp" ASAN_OPTIONS="detect_leaks=0:handle_sigbus=0" \
  "$program" >"$work/app.out" 2>&1 &
app_pid=$!

window_id() { xdotool search --onlyvisible --name '^Ostrany$' 2>/dev/null | head -n1; }
window_shown() { [ -n "$(window_id)" ]; }
wait_for 120 window_shown || fail "no window titled Ostrany"
window=$(window_id)
# Wide enough for the whole second row of the toolbar in Logs mode.
xdotool windowsize "$window" 1280 800

screenshot() { import -window "$window" "$1" 2>/dev/null; }
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$app_pid/stat"; }
idle() {
  local before after
  before=$(cpu_ticks) || return 1
  sleep 1
  after=$(cpu_ticks) || return 1
  [ $((after - before)) -le 5 ]
}
# Runs of pixels that differ from the panel's background along the line y of a screenshot,
# as "first-last" pairs.
runs_at() {
  convert "$1" -crop "1280x1+0+$2" +repage txt:- 2>/dev/null |
    awk -F'[(),: ]+' -v bg="240,240,240" 'NR > 1 { x = $1; c = $3 "," $4 "," $5
        if (c != bg) { if (!on) { s = x; on = 1 } e = x } else if (on) { print s "-" e; on = 0 } }'
}

# "Récents ▾" is the toolbar's second button; its menu's only entry is the log.
wait_for 60 idle || fail "the program did not settle after start"
toolbar_y=19
screenshot "$work/start.png" || fail "no screenshot"
recent_x=$(runs_at "$work/start.png" "$toolbar_y" | awk -F- '$2 - $1 > 40 && ++n == 2 { print $1 }')
[ -n "$recent_x" ] || fail "\"Récents ▾\" not found"
xdotool mousemove --window "$window" $((recent_x + 20)) "$toolbar_y"
sleep 0.3
xdotool click --window "$window" 1
sleep 0.5
xdotool mousemove --window "$window" $((recent_x + 30)) $((toolbar_y + 29))
sleep 0.3
xdotool click --window "$window" 1
sleep 1
wait_for 60 idle || fail "the log did not settle after opening"

# In the toolbar's second row, above its texts, the vertical separators are runs one pixel
# wide: "⏺ Live tail" is between the last two (the filter buttons before, export after).
row_y=92
screenshot "$work/opened.png" || fail "no screenshot"
separators=$(runs_at "$work/opened.png" "$row_y" | awk -F- '$1 == $2 && $1 > 0 { print $1 }' | tail -n2)
[ "$(echo "$separators" | wc -l)" -eq 2 ] || fail "the second row's separators not found"
tail_x=$(echo "$separators" | awk 'NR == 1 { a = $1 } NR == 2 { print int((a + $1) / 2) }')
xdotool mousemove --window "$window" "$tail_x" $((row_y + 10))
sleep 0.3
xdotool click --window "$window" 1
sleep 0.3
xdotool mousemove --window "$window" 640 790  # onto the status bar
sleep 1
screenshot "$work/before.png" || fail "no screenshot"
# Switched on, the toggle is drawn selected: a filled run right of the first separator.
first_separator=$(echo "$separators" | head -n1)
runs_at "$work/before.png" "$row_y" |
  awk -F- -v s="$first_separator" '$1 > s && $1 < s + 8 && $2 - $1 > 40 { found = 1 } END { exit !found }' ||
  fail "\"⏺ Live tail\" is not shown switched on"

# Pixels of the ERROR colour (#DC4646) in the rows of the view between y0 and y1.
red_pixels() {
  convert "$1" -crop "1280x$(($3 - $2))+0+$2" +repage txt:- 2>/dev/null |
    awk -F'[(),: ]+' 'NR > 1 && $3 > 200 && $4 < 110 && $5 < 110 { n++ } END { print n + 0 }'
}
[ "$(red_pixels "$work/before.png" 130 770)" -eq 0 ] || fail "an ERROR shows before the append"

for i in $(seq 301 349); do
  printf '2024-05-17 11:00:%02d INFO [writer] appended line %d\n' $((i % 60)) "$i"
done >>"$log"
printf '2024-05-17 11:00:50 ERROR [writer] the new last line\n' >>"$log"

# The new last line shows at the bottom of the view: its level is the only red there.
last_row_red() {
  screenshot "$work/after.png" || return 1
  [ "$(red_pixels "$work/after.png" 700 770)" -gt 20 ] && [ "$(red_pixels "$work/after.png" 130 700)" -eq 0 ]
}
wait_for 10 last_row_red || fail "the appended last line is not shown at the bottom"
if [ -n "${SMOKE_SCREENSHOT_DIR:-}" ]; then
  cp "$work/before.png" "$SMOKE_SCREENSHOT_DIR/live-tail-before.png"
  cp "$work/after.png" "$SMOKE_SCREENSHOT_DIR/live-tail-after.png"
fi

exited() { ! kill -0 "$app_pid" 2>/dev/null; }
closed=
for attempt in 1 2 3 4 5 6; do
  "$x11_helper" close "$window" 2>/dev/null || true
  if wait_for 10 exited; then closed=1; break; fi
done
[ -n "$closed" ] || fail "the program did not end after its window was closed"
status=0
wait "$app_pid" || status=$?
app_pid=
[ "$status" -eq 0 ] || fail "exit status $status"
echo "live tail smoke: passed"
