"""The native parser and answering core."""
from kestrum.modules.nlp.nlp_chat_logic.pethra import native_data_access_dialect

__all__ = ["native_data_access_dialect"]
