"""The plain-Python twins of the native modules: one per module, the readable reference for each.

Each twin is the Python that its native module replaces: the same classes,
signatures, exceptions and messages, log records and warnings. The test suite
runs its shared tests against both (``tests/modules.py`` pairs each native module
with its twin), and the property tests, fuzzers and benchmarks take the twin as
the reference, so a difference between the two is a bug in one of them.

The twins live beside the tests and are not part of the wheel.
"""
