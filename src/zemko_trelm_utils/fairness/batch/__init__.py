"""Batch fairness jobs, run on Spark data frames."""
