# Log-line parsing, sniffing and the log filter, beside grep counting the same levels.
"$BUILD/logs_bench"
for log in "$OSTRANY_BENCH_PLAIN_LOG" "$OSTRANY_BENCH_JSON_LOG"; do
  s=$( { /usr/bin/time -f %e env LC_ALL=C grep -c -E '(^|[^A-Za-z0-9])(WARN|ERROR)([^A-Za-z0-9]|$)' \
        "$log" >/dev/null; } 2>&1 )
  echo "grep -c -E WARN|ERROR on $(basename "$log"): ${s} s (one thread)"
done
