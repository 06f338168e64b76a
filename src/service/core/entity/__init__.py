"""Trained entities of the monitoring service: the drift detection model and its archive."""

from service.core.entity.drift_detection_model import DriftDetectionModel

__all__ = ["DriftDetectionModel"]
