"""Usage reporting: the consent record (onboarding) and the anonymous usage reporter (prandel)."""
