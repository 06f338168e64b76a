"""Indirect bias: attributes that stand in for a protected attribute."""
