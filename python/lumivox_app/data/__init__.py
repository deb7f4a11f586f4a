"""Posed views to train on: the project's own scenes and the folder layouts photos come in."""
