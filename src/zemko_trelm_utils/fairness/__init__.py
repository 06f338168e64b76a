"""Fairness monitoring: bias measurement on model training and payload data."""
