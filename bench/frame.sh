# Frame CPU time of the viewer, headless, on 10 M rows at 20 and at 200 columns (inputs made
# once beside the others: ~1.1 GB and ~4.2 GB), and on 51 rows of 10 000 columns (~1 MB).
data=$(dirname "$OSTRANY_BENCH_CSV")
inputs=()
for columns in 20 200; do
  input="$data/frame-$columns.csv"
  [ -s "$input" ] || "$BUILD/frame_bench" generate "$input" 10000000 "$columns"
  inputs+=("$input")
done
wide="$data/frame-10000-columns.csv"
[ -s "$wide" ] || "$BUILD/frame_bench" generate "$wide" 50 10000
inputs+=("$wide")
cat "${inputs[@]}" >/dev/null
"$BUILD/frame_bench" "${inputs[@]}"
