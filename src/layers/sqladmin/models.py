"""`ModelView`: one admin view of a mapped model, configured by class attributes."""
from __future__ import annotations

import sqlalchemy as sa


class ModelView:
    model = None
    identity: str = ""
    name: str = ""
    name_plural: str = ""
    category: str | None = None
    icon: str | None = None
    column_list: list = []
    column_searchable_list: list = []
    column_sortable_list: list = []
    column_default_sort: list | tuple = []
    form_columns: list = []
    column_descriptions: dict = {}
    page_size: int = 10
    # The page sizes the list offers; a larger one asked for is cut to the largest of them.
    page_size_options: list = [10, 25, 50, 100]
    can_create: bool = True
    can_edit: bool = True
    can_delete: bool = True
    can_view_details: bool = True
    can_export: bool = True
    export_types: list = ["csv"]

    def __init_subclass__(cls, model=None, **kwargs):
        super().__init_subclass__(**kwargs)
        if model is not None:
            cls.model = model
            cls.identity = model.__name__.lower()
            if not cls.name:
                cls.name = model.__name__
            if not cls.name_plural:
                cls.name_plural = cls.name + "s"

    # -- what the pages read ------------------------------------------------------------------

    @classmethod
    def _mapper(cls):
        return sa.inspect(cls.model)

    @classmethod
    def _name(cls, item) -> str:
        return item if isinstance(item, str) else getattr(item, "key", str(item))

    @classmethod
    def secret_columns(cls) -> set[str]:
        fields = getattr(cls.model, "model_fields", {}) or {}
        return {key for key, info in fields.items() if getattr(info, "repr", True) is False}

    @classmethod
    def list_columns(cls) -> list[str]:
        names = [cls._name(c) for c in cls.column_list] or [c.key for c in cls._mapper().columns]
        return [n for n in names if n not in cls.secret_columns()]

    @classmethod
    def detail_columns(cls) -> list[str]:
        return [c.key for c in cls._mapper().columns if c.key not in cls.secret_columns()]

    @classmethod
    def searchable_columns(cls) -> list[str]:
        return [cls._name(c) for c in cls.column_searchable_list]

    @classmethod
    def sortable_columns(cls) -> list[str]:
        return [cls._name(c) for c in cls.column_sortable_list]

    @classmethod
    def default_sort(cls) -> tuple[str, bool]:
        sort = cls.column_default_sort
        if isinstance(sort, tuple) and len(sort) == 2 and isinstance(sort[1], bool):
            return cls._name(sort[0]), sort[1]
        if isinstance(sort, (list, tuple)) and sort:
            first = sort[0]
            if isinstance(first, tuple):
                return cls._name(first[0]), bool(first[1])
            return cls._name(first), False
        if isinstance(sort, str) and sort:
            return sort, False
        (pk,) = cls._mapper().primary_key
        return pk.key, False

    @classmethod
    def list_page_size(cls, asked) -> int:
        """The rows per list page for the `pageSize` asked (text or None): the view's `page_size` when
        none or no positive whole number is asked, at most the largest of `page_size_options`."""
        try:
            size = int(asked)
        except (TypeError, ValueError):
            size = 0
        if size < 1:
            size = cls.page_size
        return min(size, max([cls.page_size, *cls.page_size_options]))

    @classmethod
    def form_fields(cls) -> list[str]:
        mapper = cls._mapper()
        if cls.form_columns:
            return [cls._name(c) for c in cls.form_columns]
        return [c.key for c in mapper.columns if not c.primary_key]
