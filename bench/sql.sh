# SQL job: its child process beside the same queries on bare DuckDB; and the job over a
# copy that DuckDB's reader refuses (a stray quote in its second row), which reads the
# document's own rows. The copy is deleted afterwards.
stray="$(dirname "$OSTRANY_BENCH_CSV")/sql-stray.csv"
trap 'rm -f "$stray"' EXIT
sed '2s/,/,"AGENT" K /' "$OSTRANY_BENCH_CSV" >"$stray"
cat "$stray" >/dev/null
OSTRANY_BENCH_STRAY_CSV="$stray" "$BUILD/sql_bench"
