"""The ``ztu`` command: drift training and checking of batches, and indirect bias, from files.

``app`` reads the command line and turns failures into exit statuses; ``inputs`` reads data files and
client models; ``drift`` and ``fairness`` do the work and describe it; ``report`` and ``plots`` write the
HTML report; ``spark`` starts a Spark session for the fairness command.
"""
