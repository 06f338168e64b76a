"""Trained entities of the monitoring service: the drift detection model, its accuracy estimate
and its archive.
"""

from service.core.entity.drift_detection_model import DriftDetectionModel
from service.core.entity.drift_estimate import AccuracyEstimate, DriftModelWarning

__all__ = ["AccuracyEstimate", "DriftDetectionModel", "DriftModelWarning"]
