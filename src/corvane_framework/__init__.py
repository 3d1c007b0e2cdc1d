"""Corvane: the host web framework that Kestrum plugs into (a small stand-in with the services the
engine uses: the database engine and sessions, translation, logging, the ORM base and the app)."""
