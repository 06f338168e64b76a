"""Job utilities shared by the monitoring service and its batch jobs."""
