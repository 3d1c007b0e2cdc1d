"""The host's users from the command line: add one, set its password, give or take a role, remove it.

    python -m corvane_framework.users add NAME [--role ROLE ...]
    python -m corvane_framework.users passwd NAME
    python -m corvane_framework.users grant NAME ROLE
    python -m corvane_framework.users revoke NAME ROLE
    python -m corvane_framework.users remove NAME
    python -m corvane_framework.users list

The database is the app's own: `CORVANE_DATABASE_URL`, else `./corvane.db` of the working folder (run
it where the app runs). A password is asked for at the prompt (twice), or read as the first line of
standard input when that is not a terminal; it is never taken from the command line, where other users
of the machine could read it. A user that is removed, or whose password or roles change, loses the
sessions and tokens it was given before: every request is checked against the users table."""
from __future__ import annotations

import argparse
import getpass
import json
import sys

import sqlalchemy as sa

from corvane_framework import auth

MAX_NAME_LENGTH = 150


class UsersError(Exception):
    """A command that cannot be carried out; its text says why."""


def _engine():
    from corvane_framework.db import database_url_from_environment

    return sa.create_engine(database_url_from_environment())


def _row(conn, username: str):
    return conn.execute(sa.select(auth.users_table).where(auth.users_table.c.username == username)).first()


def _roles_of(row) -> list[str]:
    try:
        roles = json.loads(row.roles or "[]")
    except ValueError:
        roles = []
    return [str(role) for role in roles] if isinstance(roles, list) else []


def _checked_name(username: str) -> str:
    name = username.strip()
    if not name or len(name) > MAX_NAME_LENGTH or name != username:
        raise UsersError(f"a user name is 1 to {MAX_NAME_LENGTH} characters, without spaces at either end")
    return name


def read_password(stdin=None, prompt=getpass.getpass) -> str:
    """The new password: asked twice at a terminal, else the first line of standard input."""
    stdin = stdin or sys.stdin
    if stdin.isatty():
        password = prompt("Password: ")
        if password != prompt("Password again: "):
            raise UsersError("the two passwords differ")
    else:
        password = stdin.readline().rstrip("\r\n")
    if not password:
        raise UsersError("the password is empty")
    return password


def add_user(engine, username: str, password: str, roles=()) -> None:
    username = _checked_name(username)
    auth.create_users_table(engine)
    with engine.begin() as conn:
        if _row(conn, username) is not None:
            raise UsersError(f"the user {username!r} exists already")
    auth.create_user(engine, username, password, list(dict.fromkeys(roles)))


def _existing_row(engine, username: str):
    auth.create_users_table(engine)
    with engine.connect() as conn:
        row = _row(conn, username)
    if row is None:
        raise UsersError(f"there is no user {username!r}")
    return row


def set_password(engine, username: str, password: str) -> None:
    """The new password; the sessions opened with the old one end."""
    _existing_row(engine, username)
    with engine.begin() as conn:
        conn.execute(auth.users_table.update().where(auth.users_table.c.username == username)
                     .values(password_hash=auth.hash_password(password)))
    auth.end_sessions(engine, username)


def change_role(engine, username: str, role: str, give: bool) -> list[str]:
    """Gives or takes `role`; the user's sessions end when its roles change."""
    before = _roles_of(_existing_row(engine, username))
    if give == (role in before):
        return before
    roles = before + [role] if give else [r for r in before if r != role]
    if roles != before:
        auth.set_user_roles(engine, username, roles)
    return roles


def remove_user(engine, username: str) -> None:
    _existing_row(engine, username)
    auth.delete_user(engine, username)


def list_users(engine) -> list[tuple[str, list[str]]]:
    auth.create_users_table(engine)
    with engine.connect() as conn:
        rows = conn.execute(sa.select(auth.users_table).order_by(auth.users_table.c.username)).all()
    return [(row.username, _roles_of(row)) for row in rows]


def main(argv=None, stdin=None, out=None) -> int:
    out = out or sys.stdout
    parser = argparse.ArgumentParser(prog="python -m corvane_framework.users", description=__doc__.split("\n\n")[0])
    commands = parser.add_subparsers(dest="command", required=True)
    add = commands.add_parser("add", help="add a user (the password is asked for)")
    add.add_argument("name")
    add.add_argument("--role", action="append", default=[], help=f"a role to give, e.g. {auth.ADMIN_ROLE} (repeatable)")
    commands.add_parser("passwd", help="set a user's password (asked for)").add_argument("name")
    for verb, text in (("grant", "give a user a role"), ("revoke", "take a role from a user")):
        command = commands.add_parser(verb, help=text)
        command.add_argument("name")
        command.add_argument("role")
    commands.add_parser("remove", help="remove a user").add_argument("name")
    commands.add_parser("list", help="list the users and their roles")
    args = parser.parse_args(argv)
    engine = _engine()
    try:
        if args.command == "add":
            add_user(engine, args.name, read_password(stdin), args.role)
            print(f"added {args.name!r}" + (f" with the roles {', '.join(args.role)}" if args.role else ""), file=out)
        elif args.command == "passwd":
            set_password(engine, args.name, read_password(stdin))
            print(f"set the password of {args.name!r}", file=out)
        elif args.command in ("grant", "revoke"):
            roles = change_role(engine, args.name, args.role, args.command == "grant")
            print(f"{args.name!r} has the roles: {', '.join(roles) or '(none)'}", file=out)
        elif args.command == "remove":
            remove_user(engine, args.name)
            print(f"removed {args.name!r}", file=out)
        else:
            for name, roles in list_users(engine):
                print(f"{name}\t{', '.join(roles)}", file=out)
    except UsersError as error:
        print(f"error: {error}", file=sys.stderr)
        return 1
    finally:
        engine.dispose()
    return 0


if __name__ == "__main__":
    sys.exit(main())
