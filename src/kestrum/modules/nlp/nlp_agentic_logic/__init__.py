"""The answering bookkeeping shared by the agentic and deterministic methods."""
