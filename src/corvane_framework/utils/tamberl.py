"""Host utilities: the settings reader and the log function."""
from corvane_framework.utils._log import dw_log, dw_obtain_config

__all__ = ["dw_log", "dw_obtain_config"]
