"""Errors of the LangChain layer."""


class LangChainException(Exception):
    """Base of the layer's errors."""


class OutputParserException(ValueError, LangChainException):
    """A model answer that could not be read as the requested structure."""


class ProviderAPIError(LangChainException):
    """A provider answered with an error status or a body that is not what its protocol promises.

    Carries the provider, the HTTP status and the provider's own message; never a header or key."""

    def __init__(self, provider: str, status: int | None, message: str):
        self.provider = provider
        self.status_code = status
        self.provider_message = message
        where = f"HTTP {status}" if status is not None else "bad response"
        super().__init__(f"{provider} API error ({where}): {message}")
