# Export: every row and 1 M shuffled rows, beside DuckDB's COPY (inside export_bench) and
# cat file > copy, the file system's write ceiling.
"$BUILD/export_bench"
dir=$(mktemp -d /tmp/ostrany-cat-bench.XXXXXX)
best=""
for run in 1 2 3; do
  rm -f "$dir/copy.csv"
  s=$( { /usr/bin/time -f %e sh -c "cat '$OSTRANY_BENCH_CSV' > '$dir/copy.csv'"; } 2>&1 )
  if [ -z "$best" ] || awk "BEGIN{exit !($s < $best)}"; then best=$s; fi
done
rm -rf "$dir"
echo "cat file > copy (best of 3): ${best} s"
