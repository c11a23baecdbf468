# SQL job: its child process beside the same queries on bare DuckDB.
"$BUILD/sql_bench"
