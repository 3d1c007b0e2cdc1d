"""Checkpointers: where a graph keeps the state of each thread between runs."""
