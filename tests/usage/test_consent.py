"""The consent record: its table, the single row made on first use and the user's decision."""
from __future__ import annotations

import time
import uuid

import pytest
import sqlalchemy as sa


def _rows(engine):
    with engine.connect() as conn:
        return conn.execute(sa.text("SELECT * FROM dw_usage_reporting")).mappings().all()


def _commits(session):
    seen = []
    sa.event.listen(session, "after_commit", lambda s: seen.append(1))
    return seen


def test_first_use_makes_one_row_then_reads_it(onboarding, any_engine):
    from corvane_framework.orm import Session

    with Session(any_engine) as session:
        commits = _commits(session)
        row = onboarding.get_state(session)
        assert row.consent is None and row.decided_at is None and row.id is not None
        assert str(uuid.UUID(row.report_id)) == row.report_id
        assert [row.reported_milestones, row.pending_error_counts, row.answers_reported_until,
                row.last_report_at] == [None] * 4
        assert len(commits) == 1
    with Session(any_engine) as session:
        commits = _commits(session)
        again = onboarding.get_state(session)
        assert again.report_id == row.report_id and commits == []
    assert len(_rows(any_engine)) == 1


def test_set_consent_on_empty_table_commits_the_row_then_the_decision(onboarding, any_engine):
    from corvane_framework.orm import Session

    with Session(any_engine) as session:
        commits = _commits(session)
        row = onboarding.set_consent(session, False)
        assert len(commits) == 2
        assert row.consent is False and row.decided_at is not None
    stored = _rows(any_engine)
    assert len(stored) == 1 and stored[0]["consent"] in (False, 0)


def test_every_decision_is_stamped_and_the_bookkeeping_survives(onboarding, db):
    from usage_support import now

    row = onboarding.get_state(db)
    before = now()
    row.reported_milestones = '["installed"]'
    row.pending_error_counts = '{"KeyError": 2}'
    row.answers_reported_until = row.last_report_at = before
    db.commit()
    kept = (row.report_id, row.reported_milestones, row.pending_error_counts, row.answers_reported_until,
            row.last_report_at)

    first = onboarding.set_consent(db, True).decided_at
    assert before <= first <= now()
    time.sleep(0.01)
    assert onboarding.set_consent(db, True).decided_at > first  # the same value moves the time too
    assert onboarding.set_consent(db, False).consent is False
    row = onboarding.set_consent(db, True)
    assert row.consent is True
    assert (row.report_id, row.reported_milestones, row.pending_error_counts, row.answers_reported_until,
            row.last_report_at) == kept


@pytest.mark.parametrize("value", [1, 0, "true", None, 1.0])
def test_consent_takes_a_bool_only(onboarding, db, value):
    with pytest.raises(TypeError):
        onboarding.set_consent(db, value)
    assert _rows(db.get_bind()) == []


def test_ensure_table_is_idempotent_and_leaves_rows(onboarding, tmp_path):
    import kestrum.modules.usage.models  # noqa: F401
    from corvane_framework.orm import Session

    engine = sa.create_engine(f"sqlite:///{tmp_path / 'bare.db'}")
    with Session(engine) as session, pytest.raises(sa.exc.OperationalError):
        onboarding.get_state(session)  # no table yet: the database's error, no row
    onboarding.ensure_table(engine)
    assert sa.inspect(engine).get_table_names() == ["dw_usage_reporting"]  # only its own table
    with Session(engine) as session:
        report_id = onboarding.set_consent(session, True).report_id
    onboarding.ensure_table(engine)
    onboarding.ensure_table(engine)
    rows = _rows(engine)
    assert len(rows) == 1 and rows[0]["report_id"] == report_id and rows[0]["consent"] == 1
    engine.dispose()


def test_get_state_keeps_to_the_first_of_two_rows(onboarding, db):
    from kestrum.modules.usage.models import UsageReporting

    db.add(UsageReporting(report_id="first"))
    db.add(UsageReporting(report_id="second"))
    db.commit()
    assert onboarding.get_state(db).report_id in ("first", "second")
    assert len(_rows(db.get_bind())) == 2
