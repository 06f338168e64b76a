"""Helpers of the batch fairness jobs: model types, a clock, nested lookups and group filters."""
