# Frame CPU time of the log view, headless, on logs of 10 M lines (plain and JSON, ~0.8 and
# ~1 GB), and on a log whose middle line, shown on screen, is 64 MiB (inputs made once).
data=$(dirname "$OSTRANY_BENCH_CSV")
inputs=()
for kind in plain json; do
  input="$data/frame-$kind.log"
  [ -s "$input" ] || "$BUILD/frame_bench" generate-log "$input" 10000000 "$kind"
  inputs+=("$input")
done
input="$data/frame-long-line.log"
[ -s "$input" ] || "$BUILD/frame_bench" generate-log "$input" 1000000 plain long
inputs+=("$input")
cat "${inputs[@]}" >/dev/null
"$BUILD/frame_bench" "${inputs[@]}"
