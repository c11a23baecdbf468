# Live tail on a log of 3 M lines (~265 MB, made once) with the WARN + ERROR filter, then without
# a filter: 10 000 lines appended a second for 10 s.
data=$(dirname "$OSTRANY_BENCH_CSV")
input="$data/tail-3m.log"
[ -s "$input" ] || "$BUILD/tail_filter_bench" generate "$input" 3000000
cat "$input" >/dev/null
"$BUILD/tail_filter_bench" "$input"
"$BUILD/tail_filter_bench" "$input" none
