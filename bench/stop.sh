# CPU time a job burns after its receiver is dropped or its flag cancelled.
"$BUILD/stop_bench"
