#!/usr/bin/env bash
# User journeys through the real program on a virtual display, driven only by X events
# (xdotool) and checked only by what a user can take out of it: the clipboard (xclip), the
# files it writes and screenshots. Widgets are found by label in the item log the program
# writes after each frame when OSTRANY_ITEM_LOG names a file (rectangles and labels, status
# texts included).
# Usage: journey_test.sh <ostrany> <x11_helper> <journey_data.py>. Exit 77 (skipped) without
# Xvfb. JOURNEY_SCREENSHOT_DIR receives small copies of the README's screenshots (docs/);
# KEEP_JOURNEY_OUTPUT keeps the work folder and every screenshot.
set -euo pipefail
program=$1
x11_helper=$2
data_tool=$3

# The steps the smoke tests share (stopping a process, finding and closing the window); what a
# journey does otherwise (its failure report, finer polling, the item log) is defined below.
smoke_name=journey
# shellcheck source=../smoke/xvfb_lib.sh
source "$(dirname "$0")/../smoke/xvfb_lib.sh"
require_tools Xvfb xdotool xclip import python3

work=$(mktemp -d /tmp/ostrany-journey.XXXXXX)
items="$work/items"
xvfb_pid=
app_pid=
helpers=()
window=
window_x=0
window_y=0
cleanup() {
  local pid
  for pid in "${helpers[@]}"; do kill "$pid" 2>/dev/null || true; done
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
  if [ -n "$app_pid" ] && ! kill -0 "$app_pid" 2>/dev/null; then
    echo "journey: the program is no longer running" >&2
  elif [ -n "$window" ] && [ -n "$app_pid" ]; then
    import -window "$window" "$work/failure.png" 2>/dev/null &&
      echo "journey: screenshot of the failure: $work/failure.png" >&2
    KEEP_JOURNEY_OUTPUT=1
  fi
  [ -f "$items" ] && { echo "--- items of the last frame:" >&2; head -n 80 "$items" >&2; }
  [ -f "$work/app.log" ] && { echo "--- program output:" >&2; cat "$work/app.log" >&2; }
  if [ -n "$xvfb_pid" ] && ! kill -0 "$xvfb_pid" 2>/dev/null; then
    echo "--- Xvfb is no longer running:" >&2
    cat "$work/xvfb.log" >&2
  fi
  exit 1
}
data() { python3 "$data_tool" "$@"; }

# Polls `condition` every 0.1 s for up to $1 seconds.
wait_for() {
  local deadline=$((${EPOCHREALTIME/./} + $1 * 1000000))
  shift
  until "$@"; do
    [ "${EPOCHREALTIME/./}" -lt "$deadline" ] || return 1
    sleep 0.1
  done
}

# ---- The item log ---------------------------------------------------------------------------
frame_number() { awk -F'\t' '$1 == "frame" { print $2; exit }' "$items" 2>/dev/null || echo 0; }
frame_after() { [ "$(frame_number)" -gt "$1" ]; }
# Runs the command (an X input), then waits for a frame drawn after it began: read before the
# input, the frame number cannot miss the frames that the input causes.
act() {
  local before
  before=$(frame_number)
  "$@"
  wait_for 10 frame_after "$before" || fail "no frame drawn after $*"
}
# Waits until the layout holds still: no frame for 0.2 s, or a frame that laid out the same
# items as the one before it (a running job draws frames on and on). A window or popup that
# ImGui has just opened moves in its first frames: positions are read after. At most 5 s.
settle() {
  local deadline=$((${EPOCHREALTIME/./} + 5000000)) last now last_items now_items
  last=$(frame_number)
  last_items=$(tail -n +2 "$items" 2>/dev/null)
  while [ "${EPOCHREALTIME/./}" -lt "$deadline" ]; do
    sleep 0.2
    now=$(frame_number)
    now_items=$(tail -n +2 "$items" 2>/dev/null)
    [ "$now" = "$last" ] || [ "$now_items" = "$last_items" ] && return 0
    last=$now
    last_items=$now_items
  done
}
# "x y" of the centre of the last item labelled $1.
item_centre() {
  awk -F'\t' -v label="$1" '
    $1 == "item" && $6 == label { c = int(($2 + $4) / 2) " " int(($3 + $5) / 2) }
    END { if (c == "") exit 1; print c }' "$items" 2>/dev/null
}
has_item() { item_centre "$@" >/dev/null; }
# "x1 y1 x2 y2" of the last item labelled $1.
item_rect() {
  awk -F'\t' -v label="$1" '$1 == "item" && $6 == label { r = $2 " " $3 " " $4 " " $5 }
    END { if (r == "") exit 1; print r }' "$items" 2>/dev/null
}
# A label of the last frame contains $1.
shows_text() { cut -f6 "$items" 2>/dev/null | grep -qF -- "$1"; }
wait_item() { wait_for "${2:-20}" has_item "$1" || fail "no item labelled \"$1\""; }
wait_text() { wait_for "${2:-30}" shows_text "$1" || fail "\"$1\" never shown"; }

# ---- Input: press, wait a frame, release --------------------------------------------------
# Moves the pointer onto window point ($1, $2) and waits for the frame that saw it; a pointer
# already there is first moved off by one point, or no frame would come.
move_to() {
  local X Y
  eval "$(xdotool getmouselocation --shell)"
  if [ "$X" -eq $((window_x + $1)) ] && [ "$Y" -eq $((window_y + $2)) ]; then
    act xdotool mousemove --window "$window" $(($1 + 1)) "$2"
  fi
  act xdotool mousemove --window "$window" "$1" "$2"
}
click_at() {
  move_to "$1" "$2"
  act xdotool mousedown 1
  act xdotool mouseup 1
}
click_item() {
  local at
  wait_item "$1"
  settle
  at=$(item_centre "$1") || fail "no item labelled \"$1\""
  # shellcheck disable=SC2086
  click_at $at
}
key() { act xdotool key --clearmodifiers "$@"; }
type_text() { act xdotool type --delay 40 -- "$1"; }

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
# Starts the program with the given files as its recent files, newest first.
start_program() {
  mkdir -p "$config_dir" "$work/tmp"
  local recent="" path
  for path in "$@"; do recent="$recent${recent:+, }\"$path\""; done
  printf '{\n  "recent_files": [%s],\n  "theme": "Light",\n  "reduced_motion": true,\n  "onboarding_seen": true\n}\n' \
    "$recent" >"$config_dir/config.json"
  rm -f "$items"
  HOME="$work/home" TMPDIR="$work/tmp" OSTRANY_ITEM_LOG="$items" "$program" >>"$work/app.log" 2>&1 &
  app_pid=$!
  wait_for 60 window_shown || fail "no window titled Ostrany"
  window=$(window_id)
  # Wider than its default, so that the whole toolbar shows.
  act xdotool windowsize --sync "$window" 1280 760
  local X Y WIDTH HEIGHT SCREEN WINDOW
  eval "$(xdotool getwindowgeometry --shell "$window")"
  window_x=$X
  window_y=$Y
  wait_for 20 test -s "$items" || fail "the program wrote no item log"
  # No window manager here: the keyboard goes where the focus is set.
  xdotool windowfocus --sync "$window"
}

# Screenshots are taken with the pointer on the status bar, where it shows no hover text. With
# "docs" as $2, the README's picture $1.png, copied into JOURNEY_SCREENSHOT_DIR when it is set.
screenshot() {
  local status_y
  status_y=$(item_y_matching "lignes · indexé en")
  [ -n "$status_y" ] && move_to 1000 "$status_y"
  settle
  import -window "$window" "$work/$1.png" 2>/dev/null || fail "no screenshot $1"
  # Kept small: 64 colours without dithering keep the text sharp.
  if [ "${2:-}" = docs ] && [ -n "${JOURNEY_SCREENSHOT_DIR:-}" ]; then
    convert "$work/$1.png" -strip +dither -colors 64 "$JOURNEY_SCREENSHOT_DIR/$1.png"
  fi
  return 0
}

# The row numbers shown, top to bottom: the labels of the row-number column (under "#").
row_numbers() {
  awk -F'\t' '
    $1 == "item" && $6 == "#" && !x { x = $2; next }
    x && $1 == "item" && $2 == x && $6 ~ /^[0-9 ]+$/ { gsub(/ /, "", $6); print $6 }' "$items" 2>/dev/null
}
top_row() { row_numbers | head -n1; }
# The view's top row is file row $1 (it shows the number $1 + 1).
top_row_is() { [ "$(top_row)" = "$(($1 + 1))" ]; }
# The number shown for file row $1: the line number, thousands grouped by a space.
row_label() { echo $(($1 + 1)) | sed -E ':a; s/([0-9])([0-9]{3})($| )/\1 \2\3/; ta'; }
# "x y" of the centre of the row number $1 (as shown) in the row-number column, under "#".
row_number_centre() {
  awk -F'\t' -v label="$1" '
    $1 == "item" && $6 == "#" && !x { x = $2; next }
    x && $1 == "item" && $2 == x && $6 == label { c = int(($2 + $4) / 2) " " int(($3 + $5) / 2) }
    END { if (c == "") exit 1; print c }' "$items" 2>/dev/null
}
# Clicks the number of file row $1, which must stand in the middle of the grid, as a scroll
# to a row leaves it: within two rows of the middle between the header and the status bar.
# With "anywhere" as $2, only shown.
click_row() {
  local number at y top bottom
  number=$(row_label "$1")
  wait_for 20 row_number_centre "$number" >/dev/null || fail "row number $number not shown"
  settle
  at=$(row_number_centre "$number")
  if [ "${2:-}" != anywhere ]; then
    y=${at#* }
    top=$(item_centre "#" | cut -d' ' -f2)
    bottom=$(item_y_matching "lignes · indexé en")
    [ $((2 * y - top - bottom)) -le 100 ] && [ $((top + bottom - 2 * y)) -le 100 ] ||
      fail "row $number at y $y, not centred between $top and $bottom"
  fi
  # shellcheck disable=SC2086
  click_at $at
}
# The y of the centre of the first item whose label contains $1.
item_y_matching() {
  awk -F'\t' -v text="$1" '$1 == "item" && index($6, text) { print int(($3 + $5) / 2); exit }' "$items"
}
# Clicks the first item labelled $2 logged after the item labelled $1 (an entry of the popup
# that $1 opened, where the same label stands elsewhere too).
click_item_after() {
  local at
  wait_for 10 item_after "$1" "$2" >/dev/null || fail "no \"$2\" after \"$1\""
  settle
  at=$(item_after "$1" "$2")
  # shellcheck disable=SC2086
  click_at $at
}
item_after() {
  awk -F'\t' -v anchor="$1" -v label="$2" '
    $1 == "item" && $6 == anchor { seen = 1; next }
    seen && $1 == "item" && $6 == label { print int(($2 + $4) / 2) " " int(($3 + $5) / 2); found = 1; exit }
    END { exit !found }' "$items" 2>/dev/null
}

# Ctrl+E, then the path $1 typed into the real save dialog; export_view also waits for
# "Export terminé.".
dialog_shown() { xdotool search --onlyvisible --name '^Enregistrer$' >/dev/null 2>&1; }
export_view() {
  start_export_to "$1"
  wait_text "Export terminé." 60
}
start_export_to() {
  rm -f "$1"
  # No frame ends while the dialog is open: the dialog runs inside the frame.
  xdotool key --clearmodifiers ctrl+e
  wait_for 30 dialog_shown || fail "no save dialog"
  local dialog
  dialog=$(xdotool search --onlyvisible --name '^Enregistrer$' | head -n1)
  xdotool windowfocus --sync "$dialog"
  # The name field has the focus and holds "export.csv": replaced by the whole path.
  xdotool key --clearmodifiers ctrl+a
  xdotool type --delay 20 -- "$1"
  xdotool key --clearmodifiers Return
  wait_for 30 dialog_gone || fail "the save dialog did not close"
  xdotool windowfocus --sync "$window"
}
dialog_gone() { ! dialog_shown; }

# Opens the recent file named $1 through "Récents ▾" and waits for its index.
open_recent() {
  click_item "Récents ▾"
  click_item "$1"
  wait_text "lignes · indexé en" 120
}

# ---- Inputs ---------------------------------------------------------------------------------
# -noreset: the server would reset when the last client leaves, between two journeys, and the
# next program could not open the display while it does.
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp -noreset 3>"$work/display" \
  >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
csv="$work/données.csv"
data csv "$csv" 2000000 || fail "could not write the CSV"
plain_log="$work/serveur.log"
data plain-log "$plain_log" 200000 || fail "could not write the plain log"
json_log="$work/événements.log"
data json-log "$json_log" 50000 || fail "could not write the JSON log"
wait_for 30 test -s "$work/display" || fail "Xvfb did not start: $(cat "$work/xvfb.log")"
export DISPLAY=":$(head -n1 "$work/display")"

# The expected outputs over the CSV take the reference reader seconds each: they are computed
# in the background while the journeys run, each ready once its ".done" file exists: a journey
# waits for it with await_reference, then reads "$ref/<name>".
ref="$work/reference"
mkdir -p "$ref"
make_reference() {
  local name=$1
  shift
  ( (data "$@" >"$ref/$name" && touch "$ref/$name.done") || touch "$ref/$name.failed") &
  helpers+=($!)
}
reference_ended() { [ -f "$ref/$1.done" ] || [ -f "$ref/$1.failed" ]; }
await_reference() {
  wait_for 120 reference_ended "$1" && [ -f "$ref/$1.done" ] ||
    fail "the reference \"$1\" was not computed"
}
# Row 1 234 007: a comment holding a line feed and a comma, accented letters elsewhere.
go_to_row=1234007
make_reference go-to-row row "$csv" "$go_to_row"
make_reference matches rows-containing "$csv" aiguille
make_reference filter-sort-export filter-sort-export "$csv" nom zo montant
make_reference stats stats "$csv" montant
make_reference count count "$csv"

passed=()

# ---- Journey 1: "Récents ▾", go to a line, select it, copy it ------------------------------
journey_1() {
  journey="go to a line and copy it"
  local row=$go_to_row
  start_program "$csv"
  open_recent "données.csv"
  key ctrl+l
  # The window's field takes the focus by itself.
  wait_item "Aller"
  settle
  type_text "$((row + 1))"
  key Return
  click_row "$row"
  key ctrl+c
  await_reference go-to-row
  expect_clipboard "$ref/go-to-row"
  passed+=("$journey: row $row copied as its 5 fields joined by tabs")
  close_program
}

# ---- Journey 2: search, next, next, previous, copy the match's row ------------------------
journey_2() {
  journey="search and copy the second match"
  start_program "$csv"
  open_recent "données.csv"
  await_reference matches
  mapfile -t matches <"$ref/matches"
  [ "${#matches[@]}" -ge 3 ] || fail "the CSV has ${#matches[@]} rows with the needle"
  click_item "ostrany_search_field"
  type_text "aiguille"
  key Return
  wait_text "1/${#matches[@]} (⌘G / ⇧⌘G)"
  key ctrl+g
  wait_text "2/${#matches[@]} (⌘G / ⇧⌘G)"
  key ctrl+g
  wait_text "3/${#matches[@]} (⌘G / ⇧⌘G)"
  key ctrl+shift+g
  wait_text "2/${#matches[@]} (⌘G / ⇧⌘G)"
  click_row "${matches[1]}"
  key ctrl+c
  data row "$csv" "${matches[1]}" >"$work/expected-match"
  expect_clipboard "$work/expected-match"
  passed+=("$journey: row ${matches[1]}, the second of ${#matches[@]} matches")
  close_program
}

# ---- Journey 3: filter, sort descending, export through the save dialog -------------------
journey_3() {
  journey="filter, sort, export"
  start_program "$csv"
  open_recent "données.csv"
  local expected kept first_kept last_kept
  await_reference filter-sort-export
  expected="$ref/filter-sort-export"
  kept=$(($(data count "$expected")))
  first_kept=$(data row "$expected" 1 | cut -f1)
  last_kept=$(data row "$expected" "$kept" | cut -f1)
  click_item "filter_column"
  click_item_after "filter_column" "nom"
  click_item "filter_text"
  type_text "zo"
  click_item "Filtrer"
  wait_text "$kept lignes filtrées" 60
  click_item "# montant"
  wait_for 60 top_row_is "$last_kept" || fail "ascending sort: top row $(top_row), not $last_kept"
  click_item "# montant ▲"
  wait_item "# montant ▼"
  wait_for 60 top_row_is "$first_kept" || fail "descending sort: top row $(top_row), not $first_kept"
  export_view "$work/vue-filtree.csv"
  cmp "$work/vue-filtree.csv" "$expected" ||
    fail "the exported file differs from the reference"
  passed+=("$journey: $kept rows kept of 2 000 000, descending by montant, exported")
  close_program
}

# ---- Journey 4: the log view, two levels, a time range, export ----------------------------
journey_4() {
  journey="log levels and times, export"
  start_program "$plain_log"
  open_recent "serveur.log"
  local from="2024-03-01 09:00:00" to="2024-03-01 10:30:00"
  data log-export "$plain_log" ERROR,WARN "$from" "$to" >"$work/expected-log.csv"
  # The toggles, not the levels shown in the grid below them.
  click_item_after "ostrany_search_field" "ERROR"
  click_item_after "ostrany_search_field" "WARN"
  click_item "from"
  type_text "$from"
  click_item "to"
  type_text "$to"
  click_item "Filtrer"
  wait_text "$(wc -l <"$work/expected-log.csv") lignes filtrées" 60
  screenshot log-view docs
  export_view "$work/journal-filtre.csv"
  cmp "$work/journal-filtre.csv" "$work/expected-log.csv" ||
    fail "the exported log differs from the reference"
  passed+=("$journey: $(wc -l <"$work/expected-log.csv") lines of ERROR or WARN between $from and $to")
  close_program
}

# ---- Journey 5: live tail follows 1 000 appended lines; copy the last one ------------------
journey_5() {
  journey="live tail"
  start_program "$json_log"
  open_recent "événements.log"
  local lines separator started elapsed
  lines=$(wc -l <"$json_log")
  click_item "⏺ Live tail"
  wait_item "Suivre les nouvelles lignes"
  started=${EPOCHREALTIME/./}
  data json-append "$json_log" "$lines" 1000
  wait_for 20 has_item "$(row_label $((lines + 999)))" ||
    fail "the last appended line (row $((lines + 999))) never shown"
  elapsed=$(((${EPOCHREALTIME/./} - started) / 1000))
  screenshot live-tail
  click_row $((lines + 999)) anywhere
  key ctrl+c
  # The copy joins the row's fields, split at the separator the status bar names.
  separator=$(cut -f6 "$items" | sed -n 's/.*sép\. "\(.\)".*/\1/p' | head -n1)
  [ -n "$separator" ] || fail "no separator in the status bar"
  data row "$json_log" $((lines + 999)) "$separator" >"$work/expected-tail"
  expect_clipboard "$work/expected-tail"
  passed+=("$journey: line $((lines + 1000)) shown ${elapsed} ms after the append began, copied")
  close_program
}

# ---- Journey 6: statistics of a column, then the SQL window --------------------------------
# The SQL editor has no label: it stands between the window's explanation and its run button.
click_sql_editor() {
  local run above
  wait_item "$run_sql"
  settle
  run=$(item_rect "$run_sql")
  above=$(awk -F'\t' '$1 == "item" && index($6, "La table s") == 1 { print $5; exit }' "$items")
  [ -n "$above" ] || fail "no explanation above the SQL editor"
  set -- $run
  click_at $((($1 + $3) / 2)) $(((above + $2) / 2))
}
run_sql="Exécuter (résultats limités à 5000 lignes)"
# Pure red pixels in the screenshot $1: the SQL window's error text.
red_pixels() {
  convert "$work/$1.png" -fill black +opaque '#FF0000' -fill white -opaque '#FF0000' \
    -format '%[fx:int(mean * w * h)]' info:
}
journey_6() {
  journey="statistics and SQL"
  start_program "$csv"
  open_recent "données.csv"
  local line count
  click_item "filter_column"
  click_item_after "filter_column" "montant"
  click_item "filter_text"
  type_text "-999."
  click_item "Filtrer"
  wait_text "lignes filtrées" 60
  click_item "Statistiques…"
  await_reference stats
  while IFS= read -r line; do wait_text "$line" 60; done <"$ref/stats"
  screenshot table-stats docs
  await_reference count
  count=$(($(cat "$ref/count")))
  click_item "SQL…"
  click_sql_editor
  type_text "select count(*) from data"
  click_item "$run_sql"
  wait_text "1 lignes." 60
  wait_item "$count"
  screenshot sql-window docs
  # A query over a table the file does not have: DuckDB's error, in red.
  click_sql_editor
  key ctrl+a
  type_text "select count(*) from ventes"
  click_item "$run_sql"
  wait_text "ventes" 60
  screenshot sql-error
  [ "$(red_pixels sql-error)" -ge 20 ] || fail "no red error text in the SQL window"
  passed+=("$journey: min, max and mean of montant as the reference; count(*) = $count; red error")
  close_program
}

# ---- Journey 7: reinterpret with ';', then ',' without a header row ------------------------
journey_7() {
  journey="reinterpret"
  start_program "$csv"
  open_recent "données.csv"
  click_item "Réinterpréter…"
  click_item_after "Séparateur :" ";"
  click_item "Appliquer"
  wait_text 'sép. ";"'
  click_item "Réinterpréter…"
  click_item_after "Séparateur :" ","
  click_item "La première ligne est un en-tête"
  click_item "Appliquer"
  wait_text 'en-tête non'
  click_row 0 anywhere
  key ctrl+c
  head -n1 "$csv" | tr , '\t' | tr -d '\n' >"$work/expected-header"
  expect_clipboard "$work/expected-header"
  passed+=("$journey: the first row copied as the header line")
  close_program
}

# ---- Journey 8: the window closed while each kind of job runs ------------------------------
# CLOSES_PER_JOB rounds (2 by default) for each of CLOSE_KINDS (all kinds by default). Every
# close must end the program with status 0 and no abort text; an export runs to its end first,
# unless it is cancelled, which leaves no file.
no_abort_text() {
  ! grep -qE "terminate called|pure virtual|Aborted|AddressSanitizer|runtime error" "$work/app.log"
}
close_during() {
  start_program "$csv"
  case $1 in
    index)
      click_item "Récents ▾"
      click_item "données.csv"
      ;;
    sort)
      open_recent "données.csv"
      click_item "# montant"
      ;;
    search)
      open_recent "données.csv"
      click_item "ostrany_search_field"
      type_text "aiguille"
      key Return
      ;;
    statistics)
      open_recent "données.csv"
      click_item "Statistiques…"
      ;;
    SQL)
      open_recent "données.csv"
      click_item "SQL…"
      click_sql_editor
      type_text "select nom, count(*) from data group by nom order by 2 desc"
      click_item "$run_sql"
      ;;
    export)
      open_recent "données.csv"
      start_export_to "$work/fermée.csv"
      ;;
  esac
  close_program
  no_abort_text || fail "abort text after a close during the $1"
}
# An X input, then a frame drawn after it or the program's end.
frame_or_exit() { frame_after "$1" || exited; }
input_or_exit() {
  local before
  before=$(frame_number)
  xdotool "$@" 2>/dev/null || true
  wait_for 10 frame_or_exit "$before" || fail "no frame drawn after $*"
}
leftovers() { find "$work" -maxdepth 1 -name '.*.part' | wc -l; }
journey_8() {
  journey="close during each job"
  local kind round rounds=${CLOSES_PER_JOB:-2}
  local kinds=${CLOSE_KINDS:-index sort search statistics SQL export}
  start_program "$csv"
  open_recent "données.csv"
  export_view "$work/complète.csv"
  close_program
  for kind in $kinds; do
    for round in $(seq "$rounds"); do
      close_during "$kind"
      if [ "$kind" = export ]; then
        cmp -s "$work/fermée.csv" "$work/complète.csv" ||
          fail "the export of a closed window differs from a full export" \
            "($(stat -c %s "$work/fermée.csv" 2>&1) bytes, not $(stat -c %s "$work/complète.csv"))"
      fi
    done
  done
  # Cancelled while the window waits for it: no file at all, and the window closes. Rows that
  # are all quoted, on one processor, make an export that lasts long enough for the click.
  data quoted-rows "$work/guillemets.csv" 4000000
  start_program "$work/guillemets.csv"
  taskset -a -p -c 0 "$app_pid" >/dev/null
  open_recent "guillemets.csv"
  start_export_to "$work/annulée.csv"
  "$x11_helper" close "$window" 2>/dev/null || true
  # The button moves as the counts before it grow: clicked where it is now until the window
  # closes (without waiting for the layout to settle, which it does not while counting).
  wait_item "✕ Annuler"
  local at attempt
  for attempt in 1 2 3 4 5; do
    at=$(item_centre "✕ Annuler") || break
    # shellcheck disable=SC2086
    input_or_exit mousemove --window "$window" $at
    input_or_exit mousedown 1
    input_or_exit mouseup 1
    wait_for 2 exited && break
  done
  wait_for 30 exited || fail "the window stayed after its export was cancelled"
  wait "$app_pid" || fail "exit status $? after a cancelled export"
  app_pid=
  no_abort_text || fail "abort text after a cancelled export"
  [ ! -e "$work/annulée.csv" ] || fail "a cancelled export left its file"
  [ "$(leftovers)" -eq 0 ] || fail "an export left a temporary file"
  passed+=("$journey: $rounds closes during each of: $kinds; a cancel while closing")
}

# JOURNEYS picks some by number ("1 3"); all by default.
for number in ${JOURNEYS:-1 2 3 4 5 6 7 8}; do
  began=$SECONDS
  "journey_$number"
  passed[-1]="${passed[-1]} ($((SECONDS - began)) s)"
done
echo "journey: passed: ${#passed[@]}"
printf '  %s\n' "${passed[@]}"
