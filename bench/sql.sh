# SQL job: run_sql beside the same queries on bare DuckDB, in one process.
"$BUILD/sql_bench"
