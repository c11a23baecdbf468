# Search, column filter and log filter in the headless viewer, from the start to the frame that
# stores the result; the resident size after each job over the whole file; the machine's load
# beside them.
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
"$BUILD/view_jobs_bench" csv
"$BUILD/view_jobs_bench" resident
for log in "$OSTRANY_BENCH_PLAIN_LOG" "$OSTRANY_BENCH_JSON_LOG"; do
  "$BUILD/view_jobs_bench" log "$log"
done
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
