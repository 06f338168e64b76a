"""Model-monitoring utilities."""
