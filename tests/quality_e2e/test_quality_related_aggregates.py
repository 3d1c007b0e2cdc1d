"""Aggregates over related records, end to end: a sum whose records are joined to finer ones (an order to
its lines, an invoice to its lines) is taken over the finest records' own amount rather than once per
joined line; a measure that several tables hold is read from the table the sentence's other terms or
its verb name; counts of related records are bounded by HAVING ("more than 5 orders", "at least 3
albums", "between 2 and 4") and a participle under "most"/"least" ("the most visited museum") ranks by
the count of the related records its verb names. On Chinook, on the sample host and on a small shop
schema of the tests' own."""
from __future__ import annotations

import sqlite3

import pytest
import sqlalchemy as sa

from quality_support import answer

SHOP = """
CREATE TABLE museum (id INTEGER PRIMARY KEY, name TEXT NOT NULL, city TEXT);
CREATE TABLE visit (id INTEGER PRIMARY KEY, museum_id INTEGER REFERENCES museum(id), visitor_name TEXT,
                    visit_date DATE, ticket_price REAL);
CREATE TABLE customer (id INTEGER PRIMARY KEY, full_name TEXT NOT NULL, city TEXT);
CREATE TABLE category (id INTEGER PRIMARY KEY, name TEXT NOT NULL);
CREATE TABLE product (id INTEGER PRIMARY KEY, name TEXT NOT NULL, category_id INTEGER REFERENCES category(id),
                      list_price REAL);
CREATE TABLE purchase_order (id INTEGER PRIMARY KEY, reference TEXT NOT NULL,
                             customer_id INTEGER REFERENCES customer(id), order_date DATE, total_amount REAL);
CREATE TABLE order_item (id INTEGER PRIMARY KEY, order_id INTEGER REFERENCES purchase_order(id),
                         product_id INTEGER REFERENCES product(id), unit_price REAL, quantity INTEGER);
CREATE TABLE consignment (id INTEGER PRIMARY KEY, code TEXT NOT NULL, destination_city TEXT, weight_kg REAL,
                          customer_id INTEGER REFERENCES customer(id));
CREATE TABLE package (id INTEGER PRIMARY KEY, label TEXT NOT NULL, consignment_id INTEGER REFERENCES consignment(id),
                      weight_kg REAL);
INSERT INTO museum VALUES (1, 'Louvre', 'Paris'), (2, 'Prado', 'Madrid'), (3, 'Uffizi', 'Florence'),
                          (4, 'Tate Modern', 'London'), (5, 'Rijksmuseum', 'Amsterdam');
INSERT INTO customer VALUES (1, 'Ada Lovelace', 'London'), (2, 'Alan Turing', 'Manchester'),
                            (3, 'Grace Hopper', 'New York'), (4, 'Edsger Dijkstra', 'Rotterdam'),
                            (5, 'Barbara Liskov', 'Boston');
INSERT INTO category VALUES (1, 'Books'), (2, 'Games'), (3, 'Music');
INSERT INTO product VALUES (1, 'Atlas', 1, 30.0), (2, 'Novel', 1, 12.0), (3, 'Chess set', 2, 45.0),
                           (4, 'Puzzle', 2, 20.0), (5, 'Vinyl record', 3, 25.0), (6, 'Harmonica', 3, 15.0);
INSERT INTO consignment VALUES (1, 'CN-1', 'Lyon', 12.5, 1), (2, 'CN-2', 'Lyon', 7.0, 2), (3, 'CN-3', 'Nice', 20.0, 3),
                               (4, 'CN-4', 'Lille', 3.5, 1);
-- A consignment weighs more than its packages (the packing): the two weights differ.
INSERT INTO package VALUES (1, 'PK-1', 1, 5.5), (2, 'PK-2', 1, 5.5), (3, 'PK-3', 2, 3.0), (4, 'PK-4', 2, 3.0),
                           (5, 'PK-5', 2, 0.5), (6, 'PK-6', 3, 19.5), (7, 'PK-7', 4, 1.0), (8, 'PK-8', 4, 2.0);
"""

# Visits per museum (Louvre the most, Rijksmuseum the fewest) and purchase orders per customer.
VISITS = {1: 9, 2: 4, 3: 6, 4: 2, 5: 1}
ORDERS = {1: 6, 2: 3, 3: 1, 4: 0, 5: 4}


@pytest.fixture
def shop(tmp_path, session):
    from kestrum.modules.nlp.models import DbConnector

    path = tmp_path / "shop.sqlite"
    with sqlite3.connect(path) as c:
        c.executescript(SHOP)
        visit = 1
        for museum, n in VISITS.items():
            for k in range(n):
                c.execute("INSERT INTO visit VALUES (?, ?, ?, ?, ?)",
                          (visit, museum, f"Visitor {visit}", f"2024-0{1 + k % 9}-1{k % 9}", 10.0 + museum + k))
                visit += 1
        order = item = 1
        for customer, n in ORDERS.items():
            for k in range(n):
                lines = []
                for j in range(1 + order % 3):  # one to three lines an order
                    product = 1 + (order + 2 * j) % 6
                    price = c.execute("SELECT list_price FROM product WHERE id = ?", (product,)).fetchone()[0]
                    lines.append((item, order, product, price, 1 + (order + j) % 4))
                    item += 1
                total = sum(price * quantity for *_, price, quantity in lines)
                c.execute("INSERT INTO purchase_order VALUES (?, ?, ?, ?, ?)",
                          (order, f"PO-{100 + order}", customer, f"2024-0{1 + k % 9}-0{1 + k % 9}", total))
                c.executemany("INSERT INTO order_item VALUES (?, ?, ?, ?, ?)", lines)
                order += 1
    row = DbConnector(database_alias="shop", database_priority=0.0, database_server_type="Sqlite",
                      database_name=str(path))
    session.add(row)
    session.commit()
    session.refresh(row)
    return row, path


@pytest.fixture
def chinook_connector(session, chinook_sqlite_file):
    from kestrum.modules.nlp.models import DbConnector

    row = DbConnector(database_alias="chinook", database_priority=0.0, database_server_type="Sqlite",
                      database_name=str(chinook_sqlite_file))
    session.add(row)
    session.commit()
    session.refresh(row)
    return row


def _expected(path, sql):
    with sqlite3.connect(path) as c:
        return [tuple(r) for r in c.execute(sql)]


def _pairs(frame, label_column, number_column):
    """{label: number rounded to cents} of two columns of an answer; None when the second holds no numbers."""
    out = {}
    for label, number in zip(frame[label_column].tolist(), frame[number_column].tolist()):
        try:
            out[label] = round(float(str(number).replace(",", "")), 2)
        except ValueError:
            return None
    return out


def _column_of(frame, values):
    """The answer's column holding exactly `values` (as a set), or None."""
    for c in frame.columns:
        if set(frame[c].tolist()) == set(values):
            return c
    return None


def _as_expected(frame, expected):
    """The answer's rows, as {label: number}, equal the expected (label, number) rows."""
    assert frame is not None and len(frame) == len(expected), (frame, expected)
    wanted = {label: round(float(number), 2) for label, number in expected}
    label = _column_of(frame, wanted)
    assert label is not None, (frame, expected)
    numbers = [c for c in frame.columns if c != label]
    assert any(_pairs(frame, label, c) == wanted for c in numbers), (frame, expected)


# --- A sum over records joined to finer ones --------------------------------------------------------------

LINE_SALES = ("SELECT {group}, sum(l.UnitPrice * l.Quantity) FROM InvoiceLine l JOIN Track t ON t.TrackId = l.TrackId "
              "{joins} GROUP BY {key}")


@pytest.mark.parametrize("text, sql", [
    ("total sales per media type",
     LINE_SALES.format(group="m.Name", joins="JOIN MediaType m ON m.MediaTypeId = t.MediaTypeId", key="m.MediaTypeId")),
    ("show the total sales per artist",
     LINE_SALES.format(group="r.Name", joins="JOIN Album a ON a.AlbumId = t.AlbumId JOIN Artist r ON r.ArtistId = a.ArtistId",
                       key="r.ArtistId")),
    # Ranked by the sum: the same rule in the ORDER BY.
    ("show the top 3 genres by total sales",
     LINE_SALES.format(group="g.Name", joins="JOIN Genre g ON g.GenreId = t.GenreId", key="g.GenreId")
     + " ORDER BY 2 DESC LIMIT 3"),
])
def test_chinook_sales_through_the_invoice_lines(sample_host, sentence, chinook_connector, chinook_sqlite_file, dw_log,
                                                 text, sql):
    command, frame, chosen = answer(sentence, text, chinook_connector)
    assert 'SUM("InvoiceLine"."UnitPrice" * "InvoiceLine"."Quantity")' in command, command
    assert 'SUM("Invoice"."Total")' not in command, command
    _as_expected(frame, _expected(chinook_sqlite_file, sql))


@pytest.mark.parametrize("text, sql", [
    # No table finer than the invoices is joined: each invoice's total is counted once.
    ("show the total of invoices per billing country",
     "SELECT BillingCountry, sum(Total) FROM Invoice GROUP BY BillingCountry"),
    ("show the total of invoices per customer country",
     "SELECT c.Country, sum(i.Total) FROM Invoice i JOIN Customer c ON c.CustomerId = i.CustomerId GROUP BY c.Country"),
])
def test_chinook_sums_without_finer_records_stay_on_their_table(sample_host, sentence, chinook_connector,
                                                                chinook_sqlite_file, dw_log, text, sql):
    command, frame, chosen = answer(sentence, text, chinook_connector)
    assert 'SUM("Invoice"."Total")' in command and "InvoiceLine" not in command, command
    _as_expected(frame, _expected(chinook_sqlite_file, sql))


def test_shop_order_amounts_per_category_through_the_items(sample_host, sentence, shop, dw_log):
    connector, path = shop
    command, frame, chosen = answer(sentence, "show the total amount of purchase orders per category", connector)
    assert "SUM(order_item.unit_price * order_item.quantity)" in command, command
    # Each order's amount once per item would overstate every category.
    _as_expected(frame, _expected(path, "SELECT g.name, sum(i.unit_price * i.quantity) FROM order_item i "
                                        "JOIN product p ON p.id = i.product_id JOIN category g ON g.id = p.category_id "
                                        "GROUP BY g.id"))


def test_host_order_amounts_per_product_category_by_the_line_amount(sample_host, sentence, dw_log):
    command, frame, chosen = answer(sentence, "show the total amount of orders per product category")
    # A line's own amount column before its price times its quantity.
    assert "SUM(order_line.line_amount)" in command and "SUM(sales_order.total_amount)" not in command, command
    with sample_host.connect() as c:
        expected = [tuple(r) for r in c.execute(sa.text(
            "SELECT p.category, sum(l.line_amount) FROM order_line l JOIN product p ON p.eid = l.product_eid "
            "GROUP BY p.category"))]
    _as_expected(frame, expected)


# --- A measure that several tables hold -------------------------------------------------------------------

@pytest.mark.parametrize("text, aggregate", [
    ("total weight shipped per destination city", "sum"),
    ("average weight shipped per destination city", "avg"),
])
def test_a_measure_of_two_tables_is_read_where_the_group_is(sample_host, sentence, shop, dw_log, text, aggregate):
    """weight_kg is a consignment's and a package's; the destination city only a consignment's."""
    connector, path = shop
    command, frame, chosen = answer(sentence, text, connector)
    assert f"{aggregate.upper()}(consignment.weight_kg)" in command and "package" not in command, command
    _as_expected(frame, _expected(path, f"SELECT destination_city, {aggregate}(weight_kg) FROM consignment "
                                        "GROUP BY destination_city"))


def test_a_measure_of_two_tables_follows_the_named_table(sample_host, sentence, shop, dw_log):
    connector, path = shop
    command, frame, chosen = answer(sentence, "total weight of packages per consignment", connector)
    assert "SUM(package.weight_kg)" in command, command
    _as_expected(frame, _expected(path, "SELECT c.code, sum(p.weight_kg) FROM package p "
                                        "JOIN consignment c ON c.id = p.consignment_id GROUP BY c.id"))


# --- Bounds on the count of related records ---------------------------------------------------------------

COUNTED = ("SELECT {label}, count(*) FROM {many} m JOIN {one} o ON o.{key} = m.{fk} GROUP BY o.{key} "
           "HAVING count(*) {bound}")


@pytest.mark.parametrize("text, sql, having", [
    ("artists with at least 10 albums",
     COUNTED.format(label="o.Name", many="Album", one="Artist", key="ArtistId", fk="ArtistId", bound=">= 10"), ">= 10"),
    ("genres with more than 300 tracks",
     COUNTED.format(label="o.Name", many="Track", one="Genre", key="GenreId", fk="GenreId", bound="> 300"), "> 300"),
    ("which albums have more than 30 tracks",
     COUNTED.format(label="o.Title", many="Track", one="Album", key="AlbumId", fk="AlbumId", bound="> 30"), "> 30"),
    ("employees with more than 20 customers",
     COUNTED.format(label="o.LastName", many="Customer", one="Employee", key="EmployeeId", fk="SupportRepId",
                    bound="> 20"), "> 20"),
])
def test_chinook_counts_of_related_records_bounded(sample_host, sentence, chinook_connector, chinook_sqlite_file,
                                                   dw_log, text, sql, having):
    command, frame, chosen = answer(sentence, text, chinook_connector)
    assert "HAVING COUNT(" in command and f") {having}" in command, command
    _as_expected(frame, _expected(chinook_sqlite_file, sql))


@pytest.mark.parametrize("text, bound", [
    ("customers with more than 3 purchase orders", "> 3"),
    ("customers with fewer than 4 purchase orders", "< 4"),
    ("customers with at most 1 purchase order", "<= 1"),
    ("customers with between 2 and 4 purchase orders", "BETWEEN 2 AND 4"),
])
def test_shop_customers_by_their_number_of_orders(sample_host, sentence, shop, dw_log, text, bound):
    connector, path = shop
    command, frame, chosen = answer(sentence, text, connector)
    assert "HAVING COUNT(purchase_order." in command and "LIMIT" not in command, command
    # No column of the customers compared with the number.
    assert "customer.id <" not in command and "customer.id >" not in command, command
    _as_expected(frame, _expected(path, "SELECT c.full_name, count(*) FROM purchase_order o "
                                        "JOIN customer c ON c.id = o.customer_id GROUP BY c.id "
                                        f"HAVING count(*) {bound}"))


def test_host_orders_with_more_than_three_lines(sample_host, sentence, dw_log):
    command, frame, chosen = answer(sentence, "orders with more than 3 order lines")
    assert "HAVING COUNT(order_line.eid) > 3" in command, command
    with sample_host.connect() as c:
        # The command shows an order by its key (the answer's display turns it into its reference).
        expected = [r[0] for r in c.execute(sa.text(
            "SELECT o.eid FROM order_line l JOIN sales_order o ON o.eid = l.order_eid GROUP BY o.eid "
            "HAVING count(*) > 3"))]
    assert expected and len(frame) == len(expected) and _column_of(frame, expected) is not None, (command, frame)


# --- A participle under a superlative counts the related records -----------------------------------------

@pytest.mark.parametrize("text, museum, direction", [
    ("the most visited museum", "Louvre", "DESC"),
    ("which museum is the most visited", "Louvre", "DESC"),
    ("show the least visited museum", "Rijksmuseum", ""),
])
def test_shop_museum_ranked_by_its_visits(sample_host, sentence, shop, dw_log, text, museum, direction):
    connector, path = shop
    command, frame, chosen = answer(sentence, text, connector)
    assert f"ORDER BY  COUNT(visit.visitor_name) {direction}".rstrip() in command and "LIMIT 1" in command, command
    assert len(frame) == 1 and museum in frame.iloc[0].tolist(), (command, frame)


def test_host_most_ordered_product(sample_host, sentence, dw_log):
    command, frame, chosen = answer(sentence, "the most ordered product")
    assert "COUNT(order_line.eid)" in command and "LIMIT 1" in command, command
    with sample_host.connect() as c:
        top = c.execute(sa.text("SELECT count(*) FROM order_line GROUP BY product_eid ORDER BY 1 DESC LIMIT 1")).scalar()
    assert len(frame) == 1 and top in [int(v) for v in frame.iloc[0].tolist() if str(v).isdigit()], (command, frame)


def test_library_like_group_by_an_attribute_of_the_counted_records(sample_host, sentence, shop, dw_log):
    """"which city has the most museums": the group is an attribute of the records counted, one city."""
    connector, path = shop
    with sqlite3.connect(path) as c:
        c.execute("INSERT INTO museum VALUES (6, 'Orsay', 'Paris'), (7, 'Pompidou', 'Paris'), (8, 'Thyssen', 'Madrid')")
    command, frame, chosen = answer(sentence, "which city has the most museums", connector)
    assert "GROUP BY  museum.city" in command and "LIMIT 1" in command, command
    assert len(frame) == 1 and "Paris" in frame.iloc[0].tolist(), (command, frame)


# --- Records that have none of the related records a negated verb names -----------------------------------

@pytest.mark.parametrize("text, sql", [
    ("museums that were never visited",
     "SELECT name FROM museum m WHERE NOT EXISTS (SELECT 1 FROM visit v WHERE v.museum_id = m.id)"),
    ("customers who never ordered",
     "SELECT full_name FROM customer c WHERE NOT EXISTS (SELECT 1 FROM purchase_order o WHERE o.customer_id = c.id)"),
])
def test_shop_records_a_negated_verb_has_none_of(sample_host, sentence, shop, dw_log, text, sql):
    connector, path = shop
    with sqlite3.connect(path) as c:  # a museum nobody visited
        c.execute("INSERT INTO museum VALUES (6, 'Orsay', 'Paris')")
    command, frame, chosen = answer(sentence, text, connector)
    assert "NOT EXISTS (SELECT 1 FROM" in command, command
    expected = [r[0] for r in _expected(path, sql)]
    assert expected and len(frame) == len(expected) and _column_of(frame, expected) is not None, (command, frame)


def test_chinook_artists_that_never_released_an_album(sample_host, sentence, chinook_connector, chinook_sqlite_file,
                                                      dw_log):
    """The object of a verb under "never": the artists that have no album."""
    command, frame, chosen = answer(sentence, "artists that never released an album", chinook_connector)
    assert 'NOT EXISTS (SELECT 1 FROM "Album"' in command, command
    expected = [r[0] for r in _expected(chinook_sqlite_file, "SELECT Name FROM Artist r WHERE NOT EXISTS "
                                                             "(SELECT 1 FROM Album a WHERE a.ArtistId = r.ArtistId)")]
    assert expected and len(frame) == len(expected) and _column_of(frame, expected) is not None, (command, frame)


# --- Records counted through finer ones are counted once each ---------------------------------------------

@pytest.mark.parametrize("text, sql, counted", [
    ("how many invoices per genre",
     "SELECT g.Name, count(DISTINCT l.InvoiceId) FROM InvoiceLine l JOIN Track t ON t.TrackId = l.TrackId "
     "JOIN Genre g ON g.GenreId = t.GenreId GROUP BY g.GenreId", 'COUNT(DISTINCT "Invoice"."InvoiceId")'),
    ("number of customers per genre",
     "SELECT g.Name, count(DISTINCT i.CustomerId) FROM InvoiceLine l JOIN Invoice i ON i.InvoiceId = l.InvoiceId "
     "JOIN Track t ON t.TrackId = l.TrackId JOIN Genre g ON g.GenreId = t.GenreId GROUP BY g.GenreId",
     'COUNT(DISTINCT "Customer"."CustomerId")'),
    # Bounded by HAVING over the same distinct count.
    ("genres with more than 100 invoices",
     "SELECT g.Name, count(DISTINCT l.InvoiceId) FROM InvoiceLine l JOIN Track t ON t.TrackId = l.TrackId "
     "JOIN Genre g ON g.GenreId = t.GenreId GROUP BY g.GenreId HAVING count(DISTINCT l.InvoiceId) > 100",
     'HAVING COUNT(DISTINCT "Invoice"."InvoiceId") > 100'),
])
def test_chinook_records_counted_once_through_their_lines(sample_host, sentence, chinook_connector,
                                                          chinook_sqlite_file, dw_log, text, sql, counted):
    command, frame, chosen = answer(sentence, text, chinook_connector)
    assert counted in command, command
    _as_expected(frame, _expected(chinook_sqlite_file, sql))


def test_chinook_records_counted_without_finer_ones_stay_plain(sample_host, sentence, chinook_connector,
                                                               chinook_sqlite_file, dw_log):
    command, frame, chosen = answer(sentence, "how many tracks per genre", chinook_connector)
    assert "DISTINCT" not in command, command
    _as_expected(frame, _expected(chinook_sqlite_file, "SELECT g.Name, count(*) FROM Track t "
                                                       "JOIN Genre g ON g.GenreId = t.GenreId GROUP BY g.GenreId"))


def test_host_orders_per_product_category_counted_once(sample_host, sentence, dw_log):
    command, frame, chosen = answer(sentence, "how many orders per product category")
    assert "COUNT(DISTINCT sales_order.eid)" in command, command
    with sample_host.connect() as c:
        expected = [tuple(r) for r in c.execute(sa.text(
            "SELECT p.category, count(DISTINCT l.order_eid) FROM order_line l JOIN product p ON p.eid = l.product_eid "
            "GROUP BY p.category"))]
    _as_expected(frame, expected)


@pytest.mark.parametrize("chinook", ["postgres", "mariadb"], indirect=True)
@pytest.mark.parametrize("text, sql, piece", [
    ("total sales per media type",
     LINE_SALES.format(group="m.Name", joins="JOIN MediaType m ON m.MediaTypeId = t.MediaTypeId", key="m.MediaTypeId"),
     "* invoiceline.quantity)"),
    ("artists with at least 10 albums",
     COUNTED.format(label="o.Name", many="Album", one="Artist", key="ArtistId", fk="ArtistId", bound=">= 10"), "HAVING"),
    ("how many invoices per genre",
     "SELECT g.Name, count(DISTINCT l.InvoiceId) FROM InvoiceLine l JOIN Track t ON t.TrackId = l.TrackId "
     "JOIN Genre g ON g.GenreId = t.GenreId GROUP BY g.GenreId", "COUNT(DISTINCT"),
])
def test_related_aggregates_on_the_servers(sample_host, sentence, chinook, chinook_sqlite_file, dw_log, text, sql, piece):
    """The servers' Chinook copies spell their names in their own ways (snake case, backticks)."""
    command, frame, chosen = answer(sentence, text, chinook)
    plain = command.replace("`", "").replace('"', "").replace("_", "").lower()
    assert piece.lower() in plain, command
    _as_expected(frame, _expected(chinook_sqlite_file, sql))


# --- "most" over a number of related records totals it per record or group ------------------------------

@pytest.mark.parametrize("text, sql", [
    # An order item's quantity totalled per customer, through the orders.
    ("which customer ordered the most quantity",
     "SELECT c.full_name, sum(i.quantity) s FROM order_item i JOIN purchase_order o ON o.id = i.order_id "
     "JOIN customer c ON c.id = o.customer_id GROUP BY c.id ORDER BY s DESC LIMIT 1"),
    # Grouped by an attribute of the records that hold the number.
    ("which destination city received the most weight",
     "SELECT destination_city, sum(weight_kg) s FROM consignment GROUP BY destination_city ORDER BY s DESC LIMIT 1"),
])
def test_shop_most_of_a_related_number_is_a_total(sample_host, sentence, shop, dw_log, text, sql):
    connector, path = shop
    command, frame, chosen = answer(sentence, text, connector)
    assert "SUM(" in command.split("ORDER BY")[1] and "LIMIT 1" in command, command
    _as_expected(frame, _expected(path, sql))
