# Frames of the SQL result window and the statistics panel, and the start of an export of a
# 21 M-row sorted view, on the bench CSV.
"$BUILD/panels_bench" "$OSTRANY_BENCH_CSV"
