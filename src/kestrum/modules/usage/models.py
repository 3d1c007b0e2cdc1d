"""The records of usage reporting, stored in the host database: the installation record and the single
consent and bookkeeping row of the usage reporter."""
from __future__ import annotations

import datetime as _dt
import uuid

from sqlalchemy import Text

from corvane_framework.orm import Field, SQLModel, text_type


def _now() -> _dt.datetime:
    """The current time in UTC, without a time zone (as every timestamp of these records is stored)."""
    return _dt.datetime.now(_dt.timezone.utc).replace(tzinfo=None)


def _new_id() -> str:
    return str(uuid.uuid4())


class InstallationConfig(SQLModel, table=True):
    """This installation: its own identifier and when it was installed. Records created before
    `created_at` (the sample data shipped in the database) are not the user's own."""

    __tablename__ = "dw_installation_config"

    id: int | None = Field(default=None, primary_key=True)
    installation_id: str | None = Field(default_factory=_new_id, sa_type=text_type())
    created_at: _dt.datetime | None = Field(default_factory=_now)


class UsageReporting(SQLModel, table=True):
    """The user's decision on anonymous usage reports and the reporter's bookkeeping: one row per
    installation. `report_id` keys the reports; it is not the installation's identifier."""

    __tablename__ = "dw_usage_reporting"

    id: int | None = Field(default=None, primary_key=True)
    consent: bool | None = Field(default=None)
    decided_at: _dt.datetime | None = Field(default=None)
    report_id: str | None = Field(default_factory=_new_id, sa_type=text_type())
    reported_milestones: str | None = Field(default=None, sa_type=text_type(Text()))
    answers_reported_until: _dt.datetime | None = Field(default=None)
    pending_error_counts: str | None = Field(default=None, sa_type=text_type(Text()))
    last_report_at: _dt.datetime | None = Field(default=None)
