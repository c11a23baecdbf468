# Frame CPU time of the viewer, headless, on 10 M rows at 20 and at 200 columns (inputs made
# once beside the others: ~1.1 GB and ~4.2 GB), on 51 rows of 10 000 columns (~1 MB), and on 1 M
# rows of 20 columns whose middle row, shown on screen, is 64 MiB (~170 MB).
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
long="$data/frame-long-row.csv"
[ -s "$long" ] || "$BUILD/frame_bench" generate "$long" 1000000 20 long
inputs+=("$long")
cat "${inputs[@]}" >/dev/null
"$BUILD/frame_bench" "${inputs[@]}"
