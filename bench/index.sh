# Row index: build_index beside the parallel count and wc -l.
"$BUILD/index_bench"
wc_s=$( { /usr/bin/time -f %e wc -l "$OSTRANY_BENCH_CSV" >/dev/null; } 2>&1 )
echo "wc -l: ${wc_s} s"
