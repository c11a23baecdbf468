# Background jobs: raw-file and row search, column statistics, sort; rg beside the raw search.
needle=romeo_42424
"$BUILD/jobs_bench" "$needle"
for column in amount city name; do
  "$BUILD/jobs_bench" --sort-memory "$column"
done
if command -v rg >/dev/null; then
  for run in 1 2 3; do
    s=$( { /usr/bin/time -f %e rg -c -F -i "$needle" "$OSTRANY_BENCH_CSV" >/dev/null; } 2>&1 )
    echo "rg -c -F -i $needle: ${s} s"
  done
else
  echo "rg not installed (Debian package ripgrep): comparison skipped"
fi
