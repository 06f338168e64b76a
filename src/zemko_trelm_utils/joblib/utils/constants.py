"""Constants shared by the monitoring service and its jobs."""

from __future__ import annotations

from typing import Final

SERVICE_ID: Final = "trelm-model-monitoring"
"""Identifies this service, e.g. as the ``sub_type`` of the claims given to internal service calls."""
