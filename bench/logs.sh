# Log-line parsing, sniffing and the log filter, beside grep counting lines with the same levels
# (grep treats /dev/null output as -q, so its count goes to a file).
"$BUILD/logs_bench"
out=$(mktemp)
TIMEFORMAT=%R
for log in "$OSTRANY_BENCH_PLAIN_LOG" "$OSTRANY_BENCH_JSON_LOG"; do
  s=$( { time LC_ALL=C grep -c -E '(^|[^A-Za-z0-9])(WARN|ERROR)([^A-Za-z0-9]|$)' "$log" >"$out"; } 2>&1 )
  echo "grep -c -E 'WARN|ERROR' on $(basename "$log"): ${s} s, $(cat "$out") lines (one thread)"
done
rm -f "$out"
