"""Our layer for detect-delimiter: `detect(text)` guesses the character that separates a text's fields."""

__all__ = ["detect"]

_CANDIDATES = (" ", "_", "-", ",", ";", "|", "\t")


def detect(text, default=None, whitelist=None, blacklist=None):
    """The most frequent of space, "_", "-", ",", ";", "|" and tab in `text` (ties go to the earlier of
    that list, `whitelist` narrows it, `blacklist` removes from it); `default` when none occurs."""
    candidates = [c for c in (whitelist or _CANDIDATES) if not blacklist or c not in blacklist]
    best, best_count = default, 0
    for candidate in candidates:
        count = text.count(candidate)
        if count > best_count:
            best, best_count = candidate, count
    return best
