"""Host rendering utilities: the log function and the settings reader."""
from corvane_framework.utils._log import dw_log, dw_obtain_config

__all__ = ["dw_log", "dw_obtain_config"]
