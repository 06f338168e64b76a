"""Authentication of the monitoring service's callers."""
