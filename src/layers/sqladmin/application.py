"""`Admin`: the admin pages of the registered model views, mounted on the host application."""
from __future__ import annotations

import csv
import datetime as _dt
import html
import io
from urllib.parse import parse_qs, urlencode

import sqlalchemy as sa
from sqlalchemy import orm as sa_orm
from starlette.applications import Starlette
from starlette.requests import Request
from starlette.responses import HTMLResponse, RedirectResponse, Response
from starlette.routing import Route

from sqladmin.models import ModelView


class AuthenticationBackend:
    """Decides who may use the admin pages: `authenticate(request)` answers True to let the request in."""

    def __init__(self, secret_key: str = "") -> None:
        self.secret_key = secret_key

    async def authenticate(self, request: Request) -> bool:  # pragma: no cover - overridden
        return True


# The export formats the list offers (a view's `export_types` chooses among them).
EXPORT_TYPES = ("csv",)


def _e(value) -> str:
    return html.escape("" if value is None else str(value), quote=True)


def _form_token(request) -> str:
    """The form token the host asks cookie sessions to post with their forms ("" without one)."""
    if request is None:
        return ""
    try:
        from corvane_framework.auth import request_csrf_token
    except ImportError:
        return ""
    return request_csrf_token(request)


def _get_or_none(session, model, key):
    """The record of `key`, or None; a key the database driver cannot take (an integer beyond what the
    database holds) names no record either."""
    try:
        return session.get(model, key)
    except OverflowError:
        return None


class Admin:
    def __init__(self, app, engine=None, *, session_maker=None, base_url: str = "/admin", title: str = "Admin",
                 authentication_backend: AuthenticationBackend | None = None) -> None:
        self.app = app
        self.engine = engine
        self.session_maker = session_maker
        self.base_url = base_url.rstrip("/") or "/admin"
        self.title = title
        self.authentication_backend = authentication_backend
        self._views: list[type[ModelView]] = []
        self.admin_app = Starlette(routes=[
            Route("/", self._index, methods=["GET"]),
            Route("/{identity}/list", self._list, methods=["GET"]),
            Route("/{identity}/export/{export_type}", self._export, methods=["GET"]),
            Route("/{identity}/create", self._create, methods=["GET", "POST"]),
            Route("/{identity}/details/{pk}", self._details, methods=["GET"]),
            Route("/{identity}/edit/{pk}", self._edit, methods=["GET", "POST"]),
            Route("/{identity}/delete/{pk}", self._delete, methods=["GET", "POST"]),
        ])
        app.mount(self.base_url, app=self.admin_app, name="admin")

    @property
    def views(self) -> list[type[ModelView]]:
        return list(self._views)

    def add_view(self, view) -> None:
        view = view if isinstance(view, type) else type(view)
        if not (isinstance(view, type) and issubclass(view, ModelView) and view.model is not None):
            raise TypeError("add_view expects a ModelView subclass bound to a model")
        self._views.append(view)

    # -- plumbing --------------------------------------------------------------------------

    def _session(self):
        if self.session_maker is not None:
            return self.session_maker()
        engine = self.engine() if callable(self.engine) and not isinstance(self.engine, sa.engine.Engine) \
            else self.engine
        return sa_orm.Session(engine, expire_on_commit=False)

    def _view(self, identity: str):
        for view in self._views:
            if view.identity == identity:
                return view
        return None

    async def _allowed(self, request: Request) -> bool:
        if self.authentication_backend is None:
            return True
        return bool(await self.authentication_backend.authenticate(request))

    def _page(self, title: str, body: str, status: int = 200) -> HTMLResponse:
        groups: dict[str, list] = {}
        for view in self._views:
            groups.setdefault(view.category or "", []).append(view)
        nav = []
        for category, views in groups.items():
            links = "".join(f'<li><a href="{self.base_url}/{v.identity}/list">{_e(v.name_plural)}</a></li>'
                            for v in views)
            nav.append(f'<li class="category"><span>{_e(category)}</span><ul>{links}</ul></li>')
        return HTMLResponse(f"""<!doctype html>
<html><head><meta charset="utf-8"><title>{_e(title)} · {_e(self.title)}</title>
<style>body{{font-family:system-ui,sans-serif;margin:0;display:flex;color:#222}}nav{{width:14rem;background:#f4f6f8;
padding:1rem}}main{{flex:1;padding:1rem 2rem}}table{{border-collapse:collapse}}td,th{{border:1px solid #ddd;
padding:.3rem .6rem;text-align:left}}label{{display:block;margin:.5rem 0}}</style></head>
<body><nav><a href="{self.base_url}/">{_e(self.title)}</a><ul>{''.join(nav)}</ul></nav>
<main><h1>{_e(title)}</h1>{body}</main></body></html>""", status_code=status)

    def _refuse(self) -> HTMLResponse:
        return self._page("Forbidden", "<p>Admin role required</p>", status=403)

    def _not_offered(self, view) -> HTMLResponse:
        return self._page("Forbidden", f"<p>{_e(view.name_plural)} do not offer this</p>", status=403)

    async def _view_of(self, request: Request, action: str | None = None):
        """The view the request names, or the refusal to answer with: the Admin role is checked first, then
        the view, then whether it offers `action` (its `can_<action>` flag)."""
        if not await self._allowed(request):
            return None, self._refuse()
        view = self._view(request.path_params["identity"])
        if view is None:
            return None, self._page("Not found", "<p>No such view</p>", status=404)
        if action is not None and not getattr(view, f"can_{action}"):
            return None, self._not_offered(view)
        return view, None

    def _url(self, view, page: str, key=None) -> str:
        return f"{self.base_url}/{view.identity}/{page}" + ("" if key is None else f"/{key}")

    @staticmethod
    def _label(record) -> str:
        title = getattr(record, "dc_title", None)
        if callable(title):
            try:
                return str(title())
            except Exception:  # noqa: BLE001 - a label is cosmetic
                pass
        return str(getattr(record, "eid", record))

    # -- pages -----------------------------------------------------------------------------

    async def _index(self, request: Request) -> Response:
        if not await self._allowed(request):
            return self._refuse()
        return self._page(self.title, "<p>Choose a list on the left.</p>")

    @staticmethod
    def _list_query(view, params):
        """The list's statement for the request's search and sort: (statement, search, sort column,
        descending)."""
        model = view.model
        search = (params.get("search") or "").strip()
        sort_by = params.get("sortBy")
        descending = params.get("sort") == "desc"
        if sort_by not in view.sortable_columns():
            sort_by, descending = view.default_sort()
        statement = sa.select(model)
        if search and view.searchable_columns():
            statement = statement.where(sa.or_(*[getattr(model, c).ilike(f"%{search}%")
                                                 for c in view.searchable_columns()]))
        order = getattr(model, sort_by)
        statement = statement.order_by(order.desc() if descending else order.asc())
        return statement, search, sort_by, descending

    async def _list(self, request: Request) -> Response:
        view, refusal = await self._view_of(request)
        if refusal is not None:
            return refusal
        mapper = view._mapper()
        columns = view.list_columns()
        params = request.query_params
        statement, search, sort_by, descending = self._list_query(view, params)
        page_size = view.list_page_size(params.get("pageSize"))
        try:
            page = max(1, int(params.get("page") or 1))
        except ValueError:
            page = 1
        state = {"search": search, "sortBy": sort_by, "sort": "desc" if descending else "asc"}

        def link(**changes) -> str:
            return "?" + _e(urlencode({**state, "pageSize": page_size, **changes}))

        with self._session() as session:
            total = session.execute(sa.select(sa.func.count()).select_from(statement.subquery())).scalar()
            rows = session.execute(statement.offset((page - 1) * page_size).limit(page_size)).scalars().all()
            (pk,) = mapper.primary_key

            def header(name):
                if name not in view.sortable_columns():
                    return f"<th>{_e(name)}</th>"
                direction = "desc" if name == sort_by and not descending else "asc"
                return f'<th><a href="{link(sortBy=name, sort=direction, page=1)}">{_e(name)}</a></th>'

            head = "".join(header(c) for c in columns)
            body_rows = []
            for row in rows:
                key = getattr(row, pk.key)
                cells = "".join(f"<td>{_e(getattr(row, c, None))}</td>" for c in columns)
                actions = [f'<a href="{self._url(view, "details", _e(key))}">view</a>'] if view.can_view_details else []
                if view.can_edit:
                    actions.append(f'<a href="{self._url(view, "edit", _e(key))}">edit</a>')
                if view.can_delete:
                    actions.append(f'<a href="{self._url(view, "delete", _e(key))}">delete</a>')
                body_rows.append(f'<tr data-pk="{_e(key)}">{cells}<td>{" ".join(actions)}</td></tr>')
        tools = []
        if view.can_create:
            tools.append(f'<a class="create" href="{self._url(view, "create")}">New {_e(view.name)}</a>')
        if view.can_export:
            for kind in [k for k in view.export_types if k in EXPORT_TYPES]:
                query = _e(urlencode(state))
                tools.append(f'<a class="export" href="{self._url(view, "export")}/{_e(kind)}?{query}">'
                             f'Export {_e(kind.upper())}</a>')
        search_form = ""
        if view.searchable_columns():
            search_form = (f'<form method="get"><input type="hidden" name="pageSize" value="{page_size}">'
                           f'<input name="search" value="{_e(search)}" placeholder="Search: '
                           f'{_e(", ".join(view.searchable_columns()))}"><button>Search</button></form>')
        pages = max(1, -(-total // page_size))
        steps = []
        if page > 1:
            steps.append(f'<a rel="prev" href="{link(page=min(page - 1, pages))}">previous</a>')
        if page < pages:
            steps.append(f'<a rel="next" href="{link(page=page + 1)}">next</a>')
        sizes = "".join(f'<strong>{n}</strong> ' if n == page_size else f'<a href="{link(pageSize=n, page=1)}">{n}</a> '
                        for n in sorted(set(view.page_size_options)))
        pager = (f'<p class="pager">Page {page} of {pages} ({total} rows) {" ".join(steps)}</p>'
                 f'<p class="page-sizes">Rows per page: {sizes}</p>')
        table = f'<table class="admin-list"><thead><tr>{head}<th></th></tr></thead><tbody>{"".join(body_rows)}</tbody></table>'
        toolbar = f'<p class="tools">{" ".join(tools)}</p>' if tools else ""
        return self._page(view.name_plural, toolbar + search_form + table + pager)

    async def _export(self, request: Request) -> Response:
        """The list's rows (every page) as a file, with the list's columns, search and sort."""
        view, refusal = await self._view_of(request)
        if refusal is not None:
            return refusal
        export_type = request.path_params["export_type"]
        if not view.can_export or export_type not in view.export_types or export_type not in EXPORT_TYPES:
            return self._page("Not found", "<p>No such export</p>", status=404)
        columns = view.list_columns()
        statement = self._list_query(view, request.query_params)[0]
        buffer = io.StringIO()
        writer = csv.writer(buffer)
        writer.writerow(columns)
        with self._session() as session:
            for row in session.execute(statement.execution_options(yield_per=500)).scalars():
                writer.writerow(["" if getattr(row, c, None) is None else getattr(row, c) for c in columns])
        stamp = _dt.datetime.now().strftime("%Y-%m-%d_%H-%M-%S")
        return Response(buffer.getvalue(), media_type="text/csv; charset=utf-8",
                        headers={"Content-Disposition": f'attachment; filename="{view.identity}_{stamp}.csv"'})

    def _load(self, session, view, raw_pk):
        (pk,) = view._mapper().primary_key
        try:
            key = int(raw_pk) if pk.type.python_type is int else raw_pk
        except (ValueError, NotImplementedError):
            return None
        return _get_or_none(session, view.model, key)

    async def _details(self, request: Request) -> Response:
        view, refusal = await self._view_of(request, "view_details")
        if refusal is not None:
            return refusal
        with self._session() as session:
            record = self._load(session, view, request.path_params["pk"])
            if record is None:
                return self._page("Not found", "<p>No such record</p>", status=404)
            rows = "".join(f"<tr><th>{_e(c)}</th><td>{_e(getattr(record, c, None))}</td></tr>"
                           for c in view.detail_columns())
            title = f"{view.name}: {self._label(record)}"
            key = _e(request.path_params["pk"])
            actions = [f'<a href="{self._url(view, "list")}">back to the list</a>']
            if view.can_edit:
                actions.append(f'<a href="{self._url(view, "edit", key)}">edit</a>')
            if view.can_delete:
                actions.append(f'<a href="{self._url(view, "delete", key)}">delete</a>')
        return self._page(title, f'<table>{rows}</table><p class="tools">{" ".join(actions)}</p>')

    # -- the form --------------------------------------------------------------------------

    def _field_html(self, session, view, record, name: str) -> str:
        mapper = view._mapper()
        label = f"<span>{_e(name)}</span>"
        if name in mapper.relationships:
            relationship = mapper.relationships[name]
            target = relationship.mapper.class_
            (target_pk,) = relationship.mapper.primary_key
            chosen = {getattr(r, target_pk.key) for r in (getattr(record, name) or [])}
            options = "".join(
                f'<option value="{_e(getattr(r, target_pk.key))}"'
                f'{" selected" if getattr(r, target_pk.key) in chosen else ""}>{_e(self._label(r))}</option>'
                for r in session.execute(sa.select(target).order_by(target_pk)).scalars())
            # The empty hidden value tells "none chosen" from a post that does not carry the field.
            return (f'<label>{label}<input type="hidden" name="{_e(name)}" value="">'
                    f'<select name="{_e(name)}" multiple>{options}</select></label>')
        column = mapper.columns[name]
        value = getattr(record, name, None)
        if name in view.secret_columns():
            return (f'<label>{label}<input type="password" name="{_e(name)}" value="" autocomplete="new-password" '
                    f'placeholder="unchanged when left empty"></label>')
        try:
            python_type = column.type.python_type
        except NotImplementedError:
            python_type = str
        if python_type is bool:
            checked = " checked" if value else ""
            return f'<label>{label}<input type="checkbox" name="{_e(name)}"{checked}></label>'
        if python_type in (int, float):
            step = "1" if python_type is int else "any"
            return f'<label>{label}<input type="number" step="{step}" name="{_e(name)}" value="{_e(value)}"></label>'
        if isinstance(column.type, sa.Text):
            return f'<label>{label}<textarea name="{_e(name)}" rows="4">{_e(value)}</textarea></label>'
        return f'<label>{label}<input type="text" name="{_e(name)}" value="{_e(value)}"></label>'

    def _described_field_html(self, session, view, record, name: str) -> str:
        html_text = self._field_html(session, view, record, name)
        description = (view.column_descriptions or {}).get(name)
        if description:
            html_text += f'<small class="description" data-field="{_e(name)}">{_e(description)}</small>'
        return html_text

    @staticmethod
    def _token_field(request) -> str:
        token = _form_token(request)
        return f'<input type="hidden" name="csrf_token" value="{_e(token)}">' if token else ""

    def _form_title(self, view, record) -> str:
        if sa.inspect(record).has_identity:
            return f"Edit {view.name}: {self._label(record)}"
        return f"New {view.name}"

    def _form_page(self, session, view, record, error: str = "", status: int = 200,
                   request: Request | None = None) -> HTMLResponse:
        """The form of a stored record (edit) or of a new one (create): the same fields and widgets."""
        fields = "".join(self._described_field_html(session, view, record, name) for name in view.form_fields())
        message = f'<p role="alert" style="color:#b00">{_e(error)}</p>' if error else ""
        body = (f'{message}<form method="post" class="admin-form">{self._token_field(request)}{fields}'
                f'<button type="submit">Save</button></form>')
        return self._page(self._form_title(view, record), body, status=status)

    @staticmethod
    def _convert(column, text: str | None, present: bool):
        try:
            python_type = column.type.python_type
        except NotImplementedError:
            python_type = str
        if python_type is bool:
            return present
        if text is None or text == "":
            return None
        if python_type is int:
            return int(text)
        if python_type is float:
            return float(text)
        if python_type in (_dt.datetime, _dt.date):
            return python_type.fromisoformat(text)
        return text

    def _assign(self, session, view, record, data: dict) -> None:
        """Sets the record's form fields from the posted `data`; a value that does not fit raises."""
        mapper = view._mapper()
        for name in view.form_fields():
            if name in mapper.relationships:
                if name not in data:
                    continue  # a field the form did not carry is left as it is
                relationship = mapper.relationships[name]
                target = relationship.mapper.class_
                keys = [int(v) for v in data.get(name, []) if v]
                chosen = [_get_or_none(session, target, k) for k in keys]
                setattr(record, name, [r for r in chosen if r is not None])
                continue
            column = mapper.columns[name]
            values = data.get(name)
            text = values[0] if values else None
            if name in view.secret_columns():
                if text:  # an empty password input keeps the stored secret (a new record has none)
                    setattr(record, name, text)
                continue
            setattr(record, name, self._convert(column, text, values is not None))

    async def _save(self, request: Request, session, view, record) -> Response:
        """Saves the posted form into `record` (stored, or new and added here) and shows its details;
        a value that does not fit, or a save the database refuses, shows the form again with the error."""
        data = parse_qs((await request.body()).decode("utf-8", "replace"), keep_blank_values=True)
        try:
            self._assign(session, view, record, data)
            if not sa.inspect(record).has_identity:
                session.add(record)
            session.commit()
        except (ValueError, TypeError, OverflowError, sa.exc.SQLAlchemyError) as error:
            # OverflowError: an integer the database driver cannot take
            session.rollback()
            return self._form_page(session, view, record, f"Could not save: {error}", status=400,
                                   request=request)
        (pk,) = view._mapper().primary_key
        return RedirectResponse(self._url(view, "details", getattr(record, pk.key)), status_code=303)

    async def _edit(self, request: Request) -> Response:
        view, refusal = await self._view_of(request, "edit")
        if refusal is not None:
            return refusal
        with self._session() as session:
            record = self._load(session, view, request.path_params["pk"])
            if record is None:
                return self._page("Not found", "<p>No such record</p>", status=404)
            if request.method == "GET":
                return self._form_page(session, view, record, request=request)
            return await self._save(request, session, view, record)

    async def _create(self, request: Request) -> Response:
        view, refusal = await self._view_of(request, "create")
        if refusal is not None:
            return refusal
        with self._session() as session:
            record = view.model()
            if request.method == "GET":
                return self._form_page(session, view, record, request=request)
            return await self._save(request, session, view, record)

    @staticmethod
    def _drop_links(session, view, record) -> None:
        """Removes the link rows that point at `record` from link tables (a key and references only) that
        none of its relationships looks after: the ORM removes those of its relationships itself."""
        mapper = view._mapper()
        (pk,) = mapper.primary_key
        key = getattr(record, pk.key)
        own = {r.secondary for r in mapper.relationships if r.secondary is not None}
        for table in mapper.local_table.metadata.sorted_tables:
            if table in own or table is mapper.local_table:
                continue
            if not all(c.primary_key or c.foreign_keys for c in table.columns):
                continue
            for fk in table.foreign_keys:
                if fk.column is pk:
                    session.execute(table.delete().where(fk.parent == key))

    async def _delete(self, request: Request) -> Response:
        """GET: the confirmation page; POST (its form): deletes the record and goes back to the list."""
        view, refusal = await self._view_of(request, "delete")
        if refusal is not None:
            return refusal
        with self._session() as session:
            record = self._load(session, view, request.path_params["pk"])
            if record is None:
                return self._page("Not found", "<p>No such record</p>", status=404)
            label = self._label(record)
            key = _e(request.path_params["pk"])
            form = (f'<form method="post" class="admin-delete">{self._token_field(request)}'
                    f'<p>Delete {_e(view.name)} "{_e(label)}"? This cannot be undone.</p>'
                    f'<button type="submit">Delete</button> <a href="{self._url(view, "details", key)}">Cancel</a>'
                    f'</form>')
            if request.method == "GET":
                return self._page(f"Delete {view.name}: {label}", form)
            try:
                self._drop_links(session, view, record)
                session.delete(record)
                session.commit()
            except sa.exc.SQLAlchemyError as error:
                session.rollback()
                message = f'<p role="alert" style="color:#b00">Could not delete: {_e(error)}</p>'
                return self._page(f"Delete {view.name}: {label}", message + form, status=409)
        return RedirectResponse(self._url(view, "list"), status_code=303)
