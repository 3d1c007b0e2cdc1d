"""SQLAdmin's model views and admin application, the subset the engine's admin views use.

A view is a subclass of `ModelView` bound to a mapped model by the class keyword `model=` and
configured by class attributes (`name`, `name_plural`, `category`, `icon`, `column_list`,
`column_searchable_list`, `column_sortable_list`, `column_default_sort`, `form_columns`). `Admin`
mounts the admin pages on the application at `base_url` ("/admin"): an index grouped by category, a
list page per view (search, sort, pages), a details page and an edit form. Columns kept out of the
record's text form (`Field(repr=False)`, such as passwords) never appear on lists or details; the
form edits them through an empty password input, and an empty submission keeps the stored value."""
from __future__ import annotations

from sqladmin.application import Admin, AuthenticationBackend
from sqladmin.models import ModelView

__all__ = ["Admin", "AuthenticationBackend", "ModelView"]
