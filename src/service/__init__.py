"""Monitoring service components."""
