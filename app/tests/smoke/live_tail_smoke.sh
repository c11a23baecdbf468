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

smoke_name="live tail smoke"
source "$(dirname "$0")/xvfb_lib.sh"
require_tools Xvfb xdotool import convert
make_work_dir ostrany-tail-smoke
start_xvfb

log="$work/service.log"
for i in $(seq 1 300); do
  printf '2024-05-17 10:%02d:%02d INFO [worker-%d] request %d handled\n' \
    $((i / 60 % 60)) $((i % 60)) $((i % 4)) "$i"
done >"$log"

config="$work/home/Library/Application Support/Ostrany/config.json"
mkdir -p "$(dirname "$config")"
printf '{\n  "recent_files": ["%s"],\n  "theme": "Light",\n  "reduced_motion": false,\n  "onboarding_seen": true\n}\n' \
  "$log" >"$config"
start_program
xdotool windowsize "$window" 1280 800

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

# The toolbar's second row takes two lines at this width, the places of the job statuses kept.
# On its second line, above its texts, the vertical separators are runs one pixel wide:
# "⏺ Live tail" starts right after the first of the last two (export after the second).
row_y=124
screenshot "$work/opened.png" || fail "no screenshot"
separators=$(runs_at "$work/opened.png" "$row_y" | awk -F- '$1 == $2 && $1 > 0 { print $1 }' | tail -n2)
[ "$(echo "$separators" | wc -l)" -eq 2 ] || fail "the second row's separators not found"
tail_x=$(echo "$separators" | awk 'NR == 1 { print $1 + 30 }')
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

close_program
echo "live tail smoke: passed"
