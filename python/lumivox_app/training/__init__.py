"""Training a field on posed views: the loop, checkpoints, several processes, metrics."""
