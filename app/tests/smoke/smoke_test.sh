#!/usr/bin/env bash
# Smoke test of the real program on a virtual display: the window appears with its title, size
# and minimum size, the sample file opens from the welcome screen, a screenshot shows something,
# a needle typed into the search field and Enter show the match counter beside the field, and
# closing the window ends the program with status 0.
# Then a generated file of 10 million rows is opened from "Récents ▾" in the light and in the
# dark theme, its scrollbar dragged to the end, and screenshots taken. In the light theme, Ctrl+L
# and a typed line number centre that line, a click selects it and Ctrl+C puts it on the X
# clipboard as its fields joined by tabs. Last, a small file is sorted by a click on a column
# header and exported through the real GTK save dialog, and the written file is compared with
# the rows sorted by the test.
# Usage: smoke_test.sh <ostrany binary> <x11_helper> <gen_rows>. Exit 77 (skipped) without Xvfb.
# SMOKE_SCREENSHOT_DIR keeps the large file's and the export's screenshots,
# SMOKE_SEARCH_SCREENSHOT the search's.
set -euo pipefail
program=$1
x11_helper=$2
gen_rows=$3

smoke_name=smoke
source "$(dirname "$0")/xvfb_lib.sh"
require_tools Xvfb xdotool import convert identify xclip
make_work_dir ostrany-smoke
start_xvfb
items="$work/items.tsv"
start_program XDG_RUNTIME_DIR= OSTRANY_ITEM_LOG="$items"

geometry=$(xdotool getwindowgeometry "$window" | sed -n 's/.*Geometry: //p')
[ "$geometry" = "1000x640" ] || fail "window size is $geometry, not 1000x640"
has_minimum_size() { [ "$("$x11_helper" min-size "$window")" = "640x400" ]; }
wait_for 10 has_minimum_size ||
  fail "minimum size is $("$x11_helper" min-size "$window"), not 640x400"

# The sample button, found by its label in the item log the program writes after each frame.
sample_button_at() {
  awk -F'\t' '$1 == "item" && $6 == "Essayer avec un fichier d\x27exemple" {
      c = int(($2 + $4) / 2) " " int(($3 + $5) / 2) }
    END { if (c == "") exit 1; print c }' "$items" 2>/dev/null
}
# The layout may still move in the first frames (the banner, the status bar): the button counts
# as found once two readings half a second apart agree.
button_found() {
  local first
  first=$(sample_button_at) && sleep 0.5 && [ "$(sample_button_at)" = "$first" ] &&
    read -r x y <<<"$first"
}

config="$work/home/Library/Application Support/Ostrany/config.json"
sample_opened() { [ -f "$work/tmp/ostrany-$(id -u)/ostrany_sample.csv" ] && grep -q ostrany_sample.csv "$config" 2>/dev/null; }
# Move first, then click: ImGui needs a frame with the pointer over the button. A click that a
# loaded machine's first frames did not take is made again where the button is then.
for attempt in 1 2 3; do
  wait_for 60 button_found || fail "welcome screen buttons not found"
  xdotool mousemove --window "$window" "$x" "$y"
  sleep 0.5
  click
  wait_for 20 sample_opened && break
done
sample_opened || fail "the sample file was not opened (button at $x,$y)"

# The window once it shows the opened file: the welcome screen's buttons are gone, and the
# picture is neither blank nor one flat tone.
shot="$work/shot.png"
blue_near_buttons() {
  convert "$shot" -crop "1x31+$x+$((y - 15))" +repage txt:- 2>/dev/null |
    awk -F'[(),: ]+' 'NR > 1 && $5 - $3 > 40 { n++ } END { print n + 0 }'
}
shows_the_file() {
  screenshot "$shot" || return 1
  blue=$(blue_near_buttons)
  colours=$(identify -format '%k' "$shot")
  deviation=$(convert "$shot" -colorspace Gray -format '%[fx:standard_deviation]' info:)
  [ "$blue" -eq 0 ] && [ "$colours" -ge 16 ] && awk -v d="$deviation" 'BEGIN { exit !(d > 0.02) }'
}
wait_for 30 shows_the_file ||
  fail "screenshot: welcome buttons still there ($blue), ${colours:-?} colours, deviation ${deviation:-?}"
[ -n "${SMOKE_SCREENSHOT:-}" ] && cp "$shot" "$SMOKE_SCREENSHOT"

# ---- Search: the field is the first plain band of 16 pixels or more in the column x = 60 below
# the tab bar (the buttons above it have text there); the counter stands right of it ----------
field_x=60
search_field_y() {
  screenshot "$work/search.png" || return 1
  # Pixels of the column that differ from the window's left margin on the same line.
  paste <(convert "$work/search.png" -crop "1x200+$field_x+0" +repage txt:- | awk 'NR > 1 { print $3 }') \
        <(convert "$work/search.png" -crop "1x200+2+0" +repage txt:- | awk 'NR > 1 { print $3 }') |
    awk 'NR > 35 { y = NR - 2
           if ($1 != $2 && $1 == prev) { if (++run == 16) start = y - 15 } else run = 0
           if (start && run == 0) { print int((start + y - 1) / 2); exit }
           prev = $1 }
         END { if (!start) exit 1 }'
}
# Distinct colours in the band right of the field where the status stands.
status_band() { convert "$1" -crop "260x20+200+$((search_y - 10))" +repage -format '%k' info:; }
field_found() { search_y=$(search_field_y) && [ -n "$search_y" ]; }
wait_for 30 field_found || fail "search field not found"
xdotool mousemove --window "$window" "$field_x" "$search_y"
sleep 0.3
click
sleep 0.3
xdotool type --window "$window" --delay 50 "Webcam"
sleep 0.5
screenshot "$work/typed.png" || fail "no screenshot after typing"
# Held for a while: a press and release within one frame would go unseen.
xdotool keydown --window "$window" Return
sleep 0.1
xdotool keyup --window "$window" Return
counter_shown() {
  screenshot "$work/counted.png" || return 1
  ! cmp -s <(convert "$work/typed.png" -crop "260x20+200+$((search_y - 10))" +repage rgb:-) \
            <(convert "$work/counted.png" -crop "260x20+200+$((search_y - 10))" +repage rgb:-) &&
    [ "$(status_band "$work/counted.png")" -ge 4 ]
}
[ "$(status_band "$work/typed.png")" -ge 4 ] || fail "no \"aucune correspondance\" after typing"
wait_for 30 counter_shown || fail "the match counter did not replace \"aucune correspondance\""
[ -n "${SMOKE_SEARCH_SCREENSHOT:-}" ] && cp "$work/counted.png" "$SMOKE_SEARCH_SCREENSHOT"

close_program

# ---- A file of 10 million rows, opened from "Récents ▾", scrolled to its last row ----------
big="$work/big.csv"
"$gen_rows" "$big" 10000000 || fail "could not write the large file"

# Starts the program with one recent file (the large one unless given) and the given theme.
start_with_recent() {
  mkdir -p "$(dirname "$config")"
  printf '{\n  "recent_files": ["%s"],\n  "theme": "%s",\n  "reduced_motion": false,\n  "onboarding_seen": true\n}\n' \
    "${2:-$big}" "$1" >"$config"
  start_program XDG_RUNTIME_DIR=
}

# Left edge of the second button of the toolbar's first row ("Récents ▾"): runs of pixels
# that differ from the panel's background, split by gaps of background.
toolbar_y=19
second_button_x() {
  screenshot "$work/toolbar.png" || return 1
  convert "$work/toolbar.png" -crop "1000x1+0+$toolbar_y" +repage txt:- 2>/dev/null |
    awk -F'[(),: ]+' 'NR == 5 { bg = $3 "," $4 "," $5 }
      NR > 5 { x = $1; c = $3 "," $4 "," $5
        if (c != bg) { if (x > last + 5 && ++runs == 2) found = x; last = x } }
      END { if (found) print found; else exit 1 }'
}

open_recent() {
  local x
  wait_for 60 idle || fail "the program did not settle after start"
  x=$(second_button_x) && [ -n "$x" ] || fail "\"Récents ▾\" not found in the toolbar"
  xdotool mousemove --window "$window" $((x + 20)) "$toolbar_y"
  sleep 0.3
  click
  sleep 0.5
  # The menu opens under the button; its only entry is the large file.
  xdotool mousemove --window "$window" $((x + 30)) $((toolbar_y + 29))
  sleep 0.3
  click
  sleep 1
  wait_for 120 idle || fail "indexing did not end"
}

open_recent_and_scroll_to_end() {
  open_recent
  # The vertical scrollbar runs along the right edge of the central panel: press in its
  # middle, drag below its end, release.
  local bar_x=985
  xdotool mousemove --window "$window" "$bar_x" 320
  sleep 0.3
  xdotool mousedown --window "$window" 1
  for y in 360 420 480 540 600 630; do
    sleep 0.1
    xdotool mousemove --window "$window" "$bar_x" "$y"
  done
  sleep 0.3
  xdotool mouseup --window "$window" 1
  xdotool mousemove --window "$window" 500 630  # onto the status bar, away from the grid
  sleep 0.5
  wait_for 30 idle || fail "the program did not settle after scrolling"
}

# The y of each text line in the row-number column between x and x + width, one per row: runs of
# dark pixels below the grid's header (the last light blue band in the upper half; the tab and
# the buttons above it are blue too) and above the status bar (the last 36 points).
text_rows() {
  local x=$1 width=$2 shot=$3 header_end
  header_end=$(convert "$shot" -crop "1x320+30+0" +repage txt:- 2>/dev/null |
    awk -F'[(),: ]+' 'NR > 1 && $5 - $3 > 40 { end = $2 } END { if (end) print end }')
  [ -n "$header_end" ] || return 1
  convert "$shot" -crop "${width}x640+$x+0" +repage txt:- 2>/dev/null |
    awk -F'[(),: ]+' -v top="$header_end" 'NR > 1 && $2 > top && $2 < 604 && $3 < 100 { print $2 }' |
    sort -n | uniq |
    awk 'NR == 1 || $1 > prev + 4 { print $1 } { prev = $1 }'
}

# Line 1 000 000 is the first row numbered with nine characters ("1 000 000" after "999 999"):
# the first text in a strip right of where seven characters end is that row.
go_to_line_and_copy_row() {
  local line=1000000 shot="$work/goto-line.png" y all above below expected copied
  xdotool windowfocus --sync "$window" 2>/dev/null || true
  xdotool key ctrl+l  # pressed and released before a frame: the key queue keeps it
  sleep 0.5
  xdotool type --delay 50 "$line"
  sleep 0.3
  xdotool key Return
  sleep 1
  wait_for 30 idle || fail "the program did not settle after going to line $line"
  screenshot "$shot" || fail "no screenshot after going to line $line"
  y=$(text_rows 72 12 "$shot" | head -n1)
  [ -n "$y" ] || fail "line $line is not shown after Ctrl+L (see $shot)"
  all=$(text_rows 18 40 "$shot")
  above=$(echo "$all" | awk -v y="$y" '$1 < y - 4' | wc -l)
  below=$(echo "$all" | awk -v y="$y" '$1 > y + 4' | wc -l)
  [ $((above - below)) -le 2 ] && [ $((below - above)) -le 2 ] ||
    fail "line $line is not centred: $above rows above it, $below below"
  xdotool mousemove --window "$window" 30 $((y + 3))
  sleep 0.3
  click
  sleep 0.5
  xdotool mousemove --window "$window" 500 630
  xdotool key ctrl+c
  sleep 0.5
  screenshot "$work/selected.png" || fail "no screenshot of the selected row"
  expected=$(sed -n "${line}p" "$big" | tr ',' '\t')
  copied=$(xclip -o -selection clipboard 2>/dev/null) || fail "nothing on the clipboard after Ctrl+C"
  [ "$copied" = "$expected" ] || fail "clipboard \"$copied\", not line $line \"$expected\""
  echo "smoke: line $line centred ($above rows above, $below below), copied: $copied"
  if [ -n "${SMOKE_SCREENSHOT_DIR:-}" ]; then
    cp "$shot" "$work/selected.png" "$SMOKE_SCREENSHOT_DIR/"
  fi
}

for theme in Light Dark; do
  start_with_recent "$theme"
  open_recent_and_scroll_to_end
  screenshot "$work/big-$theme.png" || fail "no screenshot of the large file"
  [ -n "${SMOKE_SCREENSHOT_DIR:-}" ] && cp "$work/big-$theme.png" "$SMOKE_SCREENSHOT_DIR/"
  grep -q "big.csv" "$config" || fail "the large file left the recent files"
  [ "$theme" = Light ] && go_to_line_and_copy_row
  close_program
done
rm -f "$big"

# ---- Export: a column sorted by a click on its header, the view written through the real GTK
# save dialog (its path typed with xdotool), and the file compared with the rows sorted here ----
data="$work/export-data.csv"
{
  echo "id,name,qty"
  for i in $(seq 100 159 | shuf --random-source=<(yes)); do echo "$i,n$((i * 7 % 13)),$((i * 37 % 101))"; done
} >"$data"
exported="$work/exported.csv"
expected="$work/expected.csv"
{ head -n1 "$data"; tail -n +2 "$data" | LC_ALL=C sort -t, -k1,1; } >"$expected"

start_with_recent Light "$data"
open_recent
# The second toolbar row takes two lines at this width, the places of the job statuses kept;
# the export button ends the second line.
xdotool windowsize "$window" 1240 640
sleep 0.5
# The header cell of the first column "id", right of the row numbers.
xdotool mousemove --window "$window" 95 172
sleep 0.3
click
sleep 0.5
wait_for 30 idle || fail "the sort did not end"
# The export button is the last run of pixels that differ from the background on the second
# line of the second toolbar row, the window's border left out.
export_row_y=134
export_button_x() {
  screenshot "$work/sorted.png" || return 1
  convert "$work/sorted.png" -crop "1230x1+0+$export_row_y" +repage txt:- 2>/dev/null |
    awk -F'[(),: ]+' 'NR == 5 { bg = $3 "," $4 "," $5 }
      NR > 5 { x = $1; c = $3 "," $4 "," $5
        if (c != bg) { if (x > last + 5) start = x; last = x } }
      END { if (start) print int((start + last) / 2); else exit 1 }'
}
x=$(export_button_x) && [ -n "$x" ] || fail "the export button was not found"
xdotool mousemove --window "$window" "$x" "$export_row_y"
sleep 0.3
click
dialog_id() { xdotool search --onlyvisible --name '^Enregistrer$' 2>/dev/null | head -n1; }
dialog_shown() { [ -n "$(dialog_id)" ]; }
wait_for 30 dialog_shown || fail "no save dialog after a click on the export button at $x"
dialog=$(dialog_id)
sleep 1
xdotool windowfocus --sync "$dialog"
xdotool key ctrl+a
xdotool type --delay 30 "$exported"
sleep 0.3
import -window root "$work/save-dialog.png" 2>/dev/null || true
xdotool key Return
export_written() { [ -s "$exported" ] && cmp -s "$expected" "$exported"; }
wait_for 30 export_written || fail "the exported file differs from the sorted rows: $(diff "$expected" "$exported" | head -n 5)"
wait_for 30 idle || fail "the program did not settle after the export"
screenshot "$work/exported.png" || fail "no screenshot after the export"
if [ -n "${SMOKE_SCREENSHOT_DIR:-}" ]; then
  cp "$work/save-dialog.png" "$work/exported.png" "$SMOKE_SCREENSHOT_DIR/"
fi
close_program
echo "smoke: passed ($colours colours)"
