# Steps shared by the smoke tests that drive the real program on a virtual display. Sourced by a
# script that has set `smoke_name` (the prefix of its messages), `program` (the binary) and
# `x11_helper`; it then calls require_tools, make_work_dir, start_xvfb and start_program in that order.

xvfb_pid=
app_pid=
window=

# Exits 77 (skipped) without Xvfb, 1 without any other of the tools.
require_tools() {
  local tool
  for tool in "$@"; do
    if ! command -v "$tool" >/dev/null; then
      echo "$smoke_name: $tool is not installed, skipped"
      [ "$tool" = Xvfb ] && exit 77
      exit 1
    fi
  done
}

# Ends a process of ours: TERM, then KILL if it is still there after a few seconds.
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
  if [ -n "${KEEP_SMOKE_OUTPUT:-}" ]; then
    echo "$smoke_name: output kept in $work"
  else
    rm -rf "$work"
  fi
}

# A private directory `work` for the run, removed at exit.
make_work_dir() {
  work=$(mktemp -d "/tmp/$1.XXXXXX")
  trap cleanup EXIT
}

fail() {
  echo "$smoke_name: FAILED: $*" >&2
  [ -f "$work/app.log" ] && { echo "--- program output:" >&2; cat "$work/app.log" >&2; }
  exit 1
}

# Polls `condition` every 0.2 s for up to $1 seconds.
wait_for() {
  local seconds=$1
  shift
  local deadline=$((SECONDS + seconds))
  until "$@"; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.2
  done
}

# A display of its own: Xvfb picks a free number and writes it when it is ready.
start_xvfb() {
  Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$work/display" >"$work/xvfb.log" 2>&1 &
  xvfb_pid=$!
  wait_for 30 test -s "$work/display" || fail "Xvfb did not start: $(cat "$work/xvfb.log")"
  export DISPLAY=":$(head -n1 "$work/display")"
}

window_id() { xdotool search --onlyvisible --name '^Ostrany$' 2>/dev/null | head -n1; }
window_shown() { [ -n "$(window_id)" ]; }

# Starts the program with HOME and TMPDIR in `work`, the given extra environment ("NAME=value"
# words), and waits for its window.
start_program() {
  mkdir -p "$work/home" "$work/tmp"
  # Leaks of the system libraries (Mesa, X11, fontconfig) at exit are not ours to judge here.
  env HOME="$work/home" TMPDIR="$work/tmp" ASAN_OPTIONS="detect_leaks=0:handle_sigbus=0" "$@" \
    "$program" >>"$work/app.log" 2>&1 &
  app_pid=$!
  wait_for 120 window_shown || fail "no window titled Ostrany"
  window=$(window_id)
}

screenshot() { import -window "$window" "$1" 2>/dev/null; }

# A click held long enough for a frame to see the button down, even on a loaded machine (a press
# and release between two frames would go unseen).
click() {
  xdotool mousedown --window "$window" 1
  sleep 0.3
  xdotool mouseup --window "$window" 1
}

# The program's CPU ticks so far.
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$app_pid/stat"; }
# True once the program used almost no CPU for a second: no frame is being drawn, so whatever
# it was doing (indexing, a job) is over.
idle() {
  local before after
  before=$(cpu_ticks) || return 1
  sleep 1
  after=$(cpu_ticks) || return 1
  [ $((after - before)) -le 5 ]
}

exited() { ! kill -0 "$app_pid" 2>/dev/null; }
# Closed as a window manager would; asked again every few seconds, as a user would click again.
# The program must end with status 0.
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
