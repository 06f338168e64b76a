"""Shared components of the utilities."""
