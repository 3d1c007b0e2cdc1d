"""The host pages the result views link to: show pages by table name, framable embedded show pages,
stored files and the Plotly browser script."""
from __future__ import annotations

from auth_support import bearer
import pytest


@pytest.fixture
def client(tmp_path):
    from fastapi.testclient import TestClient

    from corvane_framework import auth
    from corvane_framework import db as host_db
    from corvane_framework.app import create_app

    previous = host_db._engine
    headers = bearer("tester", [auth.ADMIN_ROLE])
    try:
        with TestClient(create_app(f"sqlite:///{tmp_path / 'pages.db'}"), headers=headers) as c:
            yield c
        host_db.get_engine().dispose()
    finally:
        host_db.set_engine(previous)


def test_show_pages_by_class_or_table_name_and_embedded(client):
    import sqlalchemy as sa

    from corvane_framework.db import get_engine

    with get_engine().connect() as c:
        order_eid, reference = c.execute(sa.text("SELECT eid, reference FROM sales_order ORDER BY eid LIMIT 1")).one()
    for resource in ("sales_order", "order"):
        page = client.get(f"/{resource}/show/{order_eid}")
        assert page.status_code == 200 and reference in page.text
    embedded = client.get(f"/embedded/sales_order/show/{order_eid}", params={"view": "Cards<x>"})
    assert embedded.status_code == 200 and reference in embedded.text and "Cards&lt;x&gt;" in embedded.text
    assert "x-frame-options" not in {k.lower() for k in embedded.headers}
    assert client.get("/embedded/nosuch/show/1").status_code == 404


def test_stored_files_and_the_plotly_script(client):
    from corvane_framework.db import get_engine
    from corvane_framework.models import StoredFile
    from corvane_framework.orm import Session

    with Session(get_engine()) as s:
        s.add(StoredFile(cw_eid=12, cw_description="Plan <A>", cw_data_name="plan.png", cw_data_format="image/png",
                         cw_data=b"\x89PNG..."))
        s.add(StoredFile(cw_eid=13, cw_description="empty"))
        s.commit()
    show = client.get("/file/show/12")
    assert show.status_code == 200 and "Plan &lt;A&gt;" in show.text and 'href="/file/12/content"' in show.text
    content = client.get("/file/12/content")
    assert content.status_code == 200 and content.content == b"\x89PNG..." and content.headers["content-type"] == "image/png"
    assert client.get("/file/13/content").status_code == 404 and client.get("/file/show/99").status_code == 404
    script = client.get("/ext/kestrum/plotly.min.js")
    assert script.status_code == 200 and "javascript" in script.headers["content-type"] and len(script.content) > 1_000_000
