"""Environment, constants and HTTP clients used by the job utilities."""
