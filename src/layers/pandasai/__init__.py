"""Kestrum's layer for the parts of PandasAI the engine uses."""
