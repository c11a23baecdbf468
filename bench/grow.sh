# Live tail's Grown event: the index grown after 1 MB appended to logs of 0.5, 1 and 2.2 GB,
# beside a whole rebuild (inputs made once).
data=$(dirname "$OSTRANY_BENCH_CSV")
inputs=()
for size in 500000000 1000000000 2200000000; do
  input="$data/grow-$size.log"
  [ -s "$input" ] || "$BUILD/gen_data" plain-log "$input" "$size"
  inputs+=("$input")
done
cat "${inputs[@]}" >/dev/null
"$BUILD/grow_bench" "${inputs[@]}"
