# SQL queries that used to run away: their end under the child's limits, and a cancel.
"$BUILD/sql_runaway_bench"
