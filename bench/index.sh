# Row index: build_index beside the parallel count and wc -l, on the bench CSV, on a 1.15 GB CSV
# where a third of the rows hold a note quoted over several lines, and on a 3 GB file whose rest,
# after its second row's opening quote, is one quoted field.
export OSTRANY_BENCH_QUOTED_LINES="${OSTRANY_BENCH_QUOTED_LINES:-$(dirname "$OSTRANY_BENCH_CSV")/bench-quoted-lines.csv}"
if [ ! -s "$OSTRANY_BENCH_QUOTED_LINES" ]; then
  "$BUILD/gen_data" quoted-lines-csv "$OSTRANY_BENCH_QUOTED_LINES.tmp" 1150000000 &&
    mv "$OSTRANY_BENCH_QUOTED_LINES.tmp" "$OSTRANY_BENCH_QUOTED_LINES"
fi
export OSTRANY_BENCH_QUOTED="${OSTRANY_BENCH_QUOTED:-$(dirname "$OSTRANY_BENCH_CSV")/bench-quoted.csv}"
if [ ! -s "$OSTRANY_BENCH_QUOTED" ]; then
  { printf 'id,text\n1,"'; yes 'free text, line after line' | head -c 3000000000; } \
    >"$OSTRANY_BENCH_QUOTED.tmp" && mv "$OSTRANY_BENCH_QUOTED.tmp" "$OSTRANY_BENCH_QUOTED"
fi
cat "$OSTRANY_BENCH_QUOTED_LINES" "$OSTRANY_BENCH_QUOTED" >/dev/null
"$BUILD/index_bench"
"$BUILD/index_bench" peak-csv
"$BUILD/index_bench" peak-quoted
for f in "$OSTRANY_BENCH_CSV" "$OSTRANY_BENCH_QUOTED_LINES" "$OSTRANY_BENCH_QUOTED"; do
  wc_s=$( { /usr/bin/time -f %e wc -l "$f" >/dev/null; } 2>&1 )
  echo "wc -l $(basename "$f"): ${wc_s} s"
done
# Cold, on a file larger than memory when one is given: its pages dropped before each run.
if [ -n "${OSTRANY_BENCH_BIG:-}" ]; then
  "$BUILD/index_bench" drop "$OSTRANY_BENCH_BIG"
  wc_s=$( { /usr/bin/time -f %e wc -l "$OSTRANY_BENCH_BIG" >/dev/null; } 2>&1 )
  echo "cold wc -l $(basename "$OSTRANY_BENCH_BIG"): ${wc_s} s"
  "$BUILD/index_bench" cold "$OSTRANY_BENCH_BIG"
fi
