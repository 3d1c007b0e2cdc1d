"""SQLAdmin's model views and admin application, the subset the engine's admin views use.

A view is a subclass of `ModelView` bound to a mapped model by the class keyword `model=` and
configured by class attributes (`name`, `name_plural`, `category`, `icon`, `column_list`,
`column_searchable_list`, `column_sortable_list`, `column_default_sort`, `form_columns`,
`column_descriptions`: a text shown under a form field). `Admin` mounts the admin pages on the
application at `base_url` ("/admin"): an index grouped by category, a list page per view (search,
sort, pages of `page_size` rows, or of the `pageSize` asked, cut to the largest of
`page_size_options`), a CSV export of the list (its columns, search and sort, every page), a details
page, an edit form, a create form (the edit form's fields and widgets, for a new record) and a delete
with a confirmation page whose form posts the delete; a deleted record's rows in link tables that none
of its relationships covers go with it. `can_create`, `can_edit`, `can_delete`, `can_view_details`
and `can_export` (all true by default) switch those pages off. Columns kept out of the record's text form
(`Field(repr=False)`, such as passwords) never appear on lists, exports or details; the forms edit them
through an empty password input, and an empty submission keeps the stored value (a new record gets none). A relationship
field that a post does not carry is left as it is (the form always carries its fields), and the forms
(edit, create, delete) post the host's form token when the host has one for the session."""
from __future__ import annotations

from sqladmin.application import Admin, AuthenticationBackend
from sqladmin.models import ModelView

__all__ = ["Admin", "AuthenticationBackend", "ModelView"]
