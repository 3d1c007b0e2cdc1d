"""How many typical questions the answering pipeline answers right, end to end, over a schema it was
never tuned on: a small shipping company's database (tests/data/logistics/logistics.sqlite, made by
make_logistics.py there: carrier, warehouses, drivers, vehicle, clients, shipments, parcel; snake_case
names, `id` keys, declared foreign keys) registered as a DB connector, the way eval_questions.py
registers Chinook. The questions and their expected rows were written from the data before the engine
was run over them, and are not to be edited to fit its answers.

Judged as eval_questions.py judges (same rows count, each expected column's values are one of the
answer's columns). The expected SQL names the columns a right answer must show: a shipment by its
reference, a parcel by its tracking code, a vehicle by its plate number, a client by its full name, a
warehouse or a carrier by its name, a driver by both first and last name (first names alone repeat, as
do last names); for per-month and per-quarter figures only the figures (the period's label may be
written several ways), for per-year figures the year too.

Kinds: list, count, value (a value of a text column named in the sentence), prep (a sentence with
from/in/with/of/to whose words are not filter values), compare (numbers against a bound), date
(a date or year as the bound), top (superlatives and top n), order, group, period (per year, month,
quarter), aggs (several aggregates at once), join2 and join3 (tables joined), ident (a sentence
using the words of snake_case column names).

A measurement, not a test. Run with `.venv/bin/python bench/eval_questions_unseen.py` (add -v for
every question)."""
from __future__ import annotations

import sys
from pathlib import Path

from eval_questions import run_questions

REPO = Path(__file__).resolve().parent.parent
LOGISTICS = REPO / "tests" / "data" / "logistics" / "logistics.sqlite"

DB = "logistics"
_DRIVER_SHIPMENTS = "shipments s JOIN drivers d ON d.id = s.driver_id"
_CLIENT_SHIPMENTS = "shipments s JOIN clients c ON c.id = s.client_id"

# (kind, database, question, SQL of the expected rows)
QUESTIONS = [
    # list
    ("list", DB, "list the warehouses", "SELECT name FROM warehouses"),
    ("list", DB, "show all drivers", "SELECT first_name, last_name FROM drivers"),
    ("list", DB, "show me the carriers", "SELECT name FROM carrier"),
    ("list", DB, "list every client", "SELECT full_name FROM clients"),
    ("list", DB, "which vehicles do we have?", "SELECT plate_number FROM vehicle"),
    ("list", DB, "list the parcels", "SELECT tracking_code FROM parcel"),
    ("list", DB, "show the shipments", "SELECT reference FROM shipments"),
    # count
    ("count", DB, "how many shipments are there?", "SELECT count(*) FROM shipments"),
    ("count", DB, "how many drivers do we have", "SELECT count(*) FROM drivers"),
    ("count", DB, "count the parcels", "SELECT count(*) FROM parcel"),
    ("count", DB, "number of clients", "SELECT count(*) FROM clients"),
    ("count", DB, "how many shipments were cancelled", "SELECT count(*) FROM shipments WHERE status = 'cancelled'"),
    ("count", DB, "how many fragile parcels are there", "SELECT count(*) FROM parcel WHERE fragile = 1"),
    ("count", DB, "how many warehouses are in France", "SELECT count(*) FROM warehouses WHERE country = 'France'"),
    # value
    ("value", DB, "show the shipments of Rafael Vermeulen",
     f"SELECT s.reference FROM {_CLIENT_SHIPMENTS} WHERE c.full_name = 'Rafael Vermeulen'"),
    ("value", DB, "drivers whose city is Porto", "SELECT first_name, last_name FROM drivers WHERE city = 'Porto'"),
    ("value", DB, "list the parcels of shipment SHP-24161",
     "SELECT p.tracking_code FROM parcel p JOIN shipments s ON s.id = p.shipment_id WHERE s.reference = 'SHP-24161'"),
    ("value", DB, "find the driver named Jan Keller",
     "SELECT first_name, last_name FROM drivers WHERE first_name = 'Jan' AND last_name = 'Keller'"),
    ("value", DB, "shipments handled by Elise Ricci",
     f"SELECT s.reference FROM {_DRIVER_SHIPMENTS} WHERE d.first_name = 'Elise' AND d.last_name = 'Ricci'"),
    ("value", DB, "which shipments are in transit", "SELECT reference FROM shipments WHERE status = 'in transit'"),
    ("value", DB, "show the clients who work for Polar Electronics",
     "SELECT full_name FROM clients WHERE company = 'Polar Electronics'"),
    ("value", DB, "list the returned shipments", "SELECT reference FROM shipments WHERE status = 'returned'"),
    ("value", DB, "clients with the job title Buyer", "SELECT full_name FROM clients WHERE job_title = 'Buyer'"),
    # A deliberate empty answer: this client has sent nothing.
    ("value", DB, "show the shipments of Agnes Girard",
     f"SELECT s.reference FROM {_CLIENT_SHIPMENTS} WHERE c.full_name = 'Agnes Girard'"),
    # prep
    ("prep", DB, "warehouses in Lyon", "SELECT name FROM warehouses WHERE city = 'Lyon'"),
    ("prep", DB, "show the shipments with their driver",
     f"SELECT s.reference, d.first_name, d.last_name FROM {_DRIVER_SHIPMENTS}"),
    ("prep", DB, "list the drivers with their carrier",
     "SELECT d.first_name, d.last_name, c.name FROM drivers d JOIN carrier c ON c.id = d.carrier_id"),
    ("prep", DB, "clients from Antwerp", "SELECT full_name FROM clients WHERE city = 'Antwerp'"),
    ("prep", DB, "show the parcels with their shipment reference",
     "SELECT p.tracking_code, s.reference FROM parcel p JOIN shipments s ON s.id = p.shipment_id"),
    ("prep", DB, "list the shipments to Turin", "SELECT reference FROM shipments WHERE destination_city = 'Turin'"),
    ("prep", DB, "show the warehouses in Germany", "SELECT name FROM warehouses WHERE country = 'Germany'"),
    # compare
    ("compare", DB, "shipments heavier than 900 kg", "SELECT reference FROM shipments WHERE weight_kg > 900"),
    ("compare", DB, "show shipments that cost more than 800", "SELECT reference FROM shipments WHERE cost > 800"),
    ("compare", DB, "which shipments are cheaper than 20?", "SELECT reference FROM shipments WHERE cost < 20"),
    ("compare", DB, "list the warehouses with a capacity of at least 27500",
     "SELECT name FROM warehouses WHERE capacity >= 27500"),
    ("compare", DB, "shipments weighing between 100 and 200 kg",
     "SELECT reference FROM shipments WHERE weight_kg BETWEEN 100 AND 200"),
    ("compare", DB, "parcels above 400 kg", "SELECT tracking_code FROM parcel WHERE weight_kg > 400"),
    ("compare", DB, "vehicles with a max load below 5000 kg",
     "SELECT plate_number FROM vehicle WHERE max_load_kg < 5000"),
    # date
    ("date", DB, "list the shipments shipped in 2023",
     "SELECT reference FROM shipments WHERE shipped_on >= '2023-01-01' AND shipped_on < '2024-01-01'"),
    ("date", DB, "drivers hired before 2015",
     "SELECT first_name, last_name FROM drivers WHERE hire_date < '2015-01-01'"),
    ("date", DB, "show the shipments delivered in March 2024",
     "SELECT reference FROM shipments WHERE delivered_on >= '2024-03-01' AND delivered_on < '2024-04-01'"),
    ("date", DB, "warehouses opened after 2010", "SELECT name FROM warehouses WHERE opened_on >= '2011-01-01'"),
    ("date", DB, "which clients signed up in 2021",
     "SELECT full_name FROM clients WHERE signed_up_on >= '2021-01-01' AND signed_up_on < '2022-01-01'"),
    ("date", DB, "shipments shipped on 2023-11-09", "SELECT reference FROM shipments WHERE shipped_on = '2023-11-09'"),
    # top
    ("top", DB, "the 3 heaviest shipments",
     "SELECT reference, weight_kg FROM shipments ORDER BY weight_kg DESC LIMIT 3"),
    ("top", DB, "what is the most recent shipment", "SELECT reference FROM shipments ORDER BY shipped_on DESC LIMIT 1"),
    ("top", DB, "who is the oldest driver", "SELECT first_name, last_name FROM drivers ORDER BY birth_date LIMIT 1"),
    ("top", DB, "which warehouse has the largest capacity",
     "SELECT name FROM warehouses ORDER BY capacity DESC LIMIT 1"),
    ("top", DB, "which destination city has the most shipments",
     "SELECT destination_city FROM shipments GROUP BY destination_city ORDER BY count(*) DESC LIMIT 1"),
    ("top", DB, "top 5 clients by total cost",
     f"SELECT c.full_name, sum(s.cost) t FROM {_CLIENT_SHIPMENTS} GROUP BY c.id ORDER BY t DESC LIMIT 5"),
    ("top", DB, "which driver was hired first", "SELECT first_name, last_name FROM drivers ORDER BY hire_date LIMIT 1"),
    ("top", DB, "show the 5 cheapest shipments", "SELECT reference, cost FROM shipments ORDER BY cost LIMIT 5"),
    ("top", DB, "the driver with the most shipments",
     f"SELECT d.first_name, d.last_name FROM {_DRIVER_SHIPMENTS} GROUP BY d.id ORDER BY count(*) DESC LIMIT 1"),
    # order
    ("order", DB, "list the warehouses ordered by capacity", "SELECT name, capacity FROM warehouses ORDER BY capacity"),
    ("order", DB, "show the drivers sorted by hire date descending",
     "SELECT first_name, last_name, hire_date FROM drivers ORDER BY hire_date DESC"),
    ("order", DB, "clients sorted by full name", "SELECT full_name FROM clients ORDER BY full_name"),
    ("order", DB, "show the carriers ordered by founded year",
     "SELECT name, founded_year FROM carrier ORDER BY founded_year"),
    ("order", DB, "shipments sorted by cost descending", "SELECT reference, cost FROM shipments ORDER BY cost DESC"),
    ("order", DB, "list the vehicles ordered by year built",
     "SELECT plate_number, year_built FROM vehicle ORDER BY year_built"),
    # group
    ("group", DB, "how many shipments does each driver have",
     f"SELECT d.first_name, d.last_name, count(*) FROM {_DRIVER_SHIPMENTS} GROUP BY d.id"),
    ("group", DB, "number of shipments per warehouse",
     "SELECT w.name, count(*) FROM shipments s JOIN warehouses w ON w.id = s.warehouse_id GROUP BY w.id"),
    ("group", DB, "average weight of parcels per description",
     "SELECT description, avg(weight_kg) FROM parcel GROUP BY description"),
    ("group", DB, "count the shipments by status", "SELECT status, count(*) FROM shipments GROUP BY status"),
    ("group", DB, "how many drivers are there for every carrier",
     "SELECT c.name, count(*) FROM drivers d JOIN carrier c ON c.id = d.carrier_id GROUP BY c.id"),
    ("group", DB, "total weight shipped per destination city",
     "SELECT destination_city, sum(weight_kg) FROM shipments GROUP BY destination_city"),
    ("group", DB, "number of clients in each city", "SELECT city, count(*) FROM clients GROUP BY city"),
    # period
    ("period", DB, "shipments per year",
     "SELECT strftime('%Y', shipped_on), count(*) FROM shipments GROUP BY strftime('%Y', shipped_on)"),
    ("period", DB, "total cost per month",
     "SELECT sum(cost) FROM shipments GROUP BY strftime('%Y-%m', shipped_on)"),
    ("period", DB, "number of shipments by quarter",
     "SELECT count(*) FROM shipments GROUP BY strftime('%Y', shipped_on), (CAST(strftime('%m', shipped_on) AS "
     "INTEGER) + 2) / 3"),
    ("period", DB, "how many drivers were hired each year",
     "SELECT strftime('%Y', hire_date), count(*) FROM drivers GROUP BY strftime('%Y', hire_date)"),
    ("period", DB, "average shipment cost per year",
     "SELECT strftime('%Y', shipped_on), avg(cost) FROM shipments GROUP BY strftime('%Y', shipped_on)"),
    ("period", DB, "number of shipments per month in 2023",
     "SELECT count(*) FROM shipments WHERE shipped_on >= '2023-01-01' AND shipped_on < '2024-01-01' "
     "GROUP BY strftime('%m', shipped_on)"),
    # aggs
    ("aggs", DB, "the average, lowest and highest cost of shipments",
     "SELECT avg(cost), min(cost), max(cost) FROM shipments"),
    ("aggs", DB, "what is the total and average weight of parcels",
     "SELECT sum(weight_kg), avg(weight_kg) FROM parcel"),
    ("aggs", DB, "show the minimum and maximum capacity of warehouses",
     "SELECT min(capacity), max(capacity) FROM warehouses"),
    ("aggs", DB, "average cost and average weight of shipments per warehouse",
     "SELECT w.name, avg(s.cost), avg(s.weight_kg) FROM shipments s JOIN warehouses w ON w.id = s.warehouse_id "
     "GROUP BY w.id"),
    ("aggs", DB, "total cost, number of shipments and average weight per status",
     "SELECT status, sum(cost), count(*), avg(weight_kg) FROM shipments GROUP BY status"),
    ("aggs", DB, "the earliest and latest hire date of drivers", "SELECT min(hire_date), max(hire_date) FROM drivers"),
    # join2
    ("join2", DB, "list the drivers of Tagus Haulage",
     "SELECT d.first_name, d.last_name FROM drivers d JOIN carrier c ON c.id = d.carrier_id "
     "WHERE c.name = 'Tagus Haulage'"),
    ("join2", DB, "show the shipments sent from Harbour Point",
     "SELECT s.reference FROM shipments s JOIN warehouses w ON w.id = s.warehouse_id WHERE w.name = 'Harbour Point'"),
    ("join2", DB, "which clients have shipments to Milan",
     f"SELECT DISTINCT c.full_name FROM {_CLIENT_SHIPMENTS} WHERE s.destination_city = 'Milan'"),
    ("join2", DB, "show the vehicles of Alpine Express",
     "SELECT v.plate_number FROM vehicle v JOIN carrier c ON c.id = v.carrier_id WHERE c.name = 'Alpine Express'"),
    ("join2", DB, "list the shipments of clients in Porto",
     f"SELECT s.reference FROM {_CLIENT_SHIPMENTS} WHERE c.city = 'Porto'"),
    ("join2", DB, "list the parcels of cancelled shipments",
     "SELECT p.tracking_code FROM parcel p JOIN shipments s ON s.id = p.shipment_id WHERE s.status = 'cancelled'"),
    ("join2", DB, "show the total cost of shipments per client",
     f"SELECT c.full_name, sum(s.cost) FROM {_CLIENT_SHIPMENTS} GROUP BY c.id"),
    # join3
    ("join3", DB, "list the shipments handled by drivers of Bluefin Logistics",
     f"SELECT s.reference FROM {_DRIVER_SHIPMENTS} JOIN carrier c ON c.id = d.carrier_id "
     "WHERE c.name = 'Bluefin Logistics'"),
    ("join3", DB, "show the parcels of shipments from warehouses in Lyon",
     "SELECT p.tracking_code FROM parcel p JOIN shipments s ON s.id = p.shipment_id "
     "JOIN warehouses w ON w.id = s.warehouse_id WHERE w.city = 'Lyon'"),
    ("join3", DB, "which clients had shipments handled by Jan Keller",
     f"SELECT DISTINCT c.full_name FROM {_CLIENT_SHIPMENTS} JOIN drivers d ON d.id = s.driver_id "
     "WHERE d.first_name = 'Jan' AND d.last_name = 'Keller'"),
    ("join3", DB, "total weight of parcels per warehouse",
     "SELECT w.name, sum(p.weight_kg) FROM parcel p JOIN shipments s ON s.id = p.shipment_id "
     "JOIN warehouses w ON w.id = s.warehouse_id GROUP BY w.id"),
    ("join3", DB, "number of shipments per carrier",
     f"SELECT c.name, count(*) FROM {_DRIVER_SHIPMENTS} JOIN carrier c ON c.id = d.carrier_id GROUP BY c.id"),
    ("join3", DB, "list the fragile parcels sent to clients in Hamburg",
     "SELECT p.tracking_code FROM parcel p JOIN shipments s ON s.id = p.shipment_id "
     "JOIN clients c ON c.id = s.client_id WHERE c.city = 'Hamburg' AND p.fragile = 1"),
    # ident
    ("ident", DB, "show the reference, shipped on and delivered on of each shipment",
     "SELECT reference, shipped_on, delivered_on FROM shipments"),
    ("ident", DB, "list the weight kg of every parcel", "SELECT weight_kg FROM parcel"),
    ("ident", DB, "show the license number of the drivers", "SELECT license_number FROM drivers"),
    ("ident", DB, "drivers with their hire date and birth date", "SELECT hire_date, birth_date FROM drivers"),
    ("ident", DB, "list the plate numbers and max load kg of vehicles",
     "SELECT plate_number, max_load_kg FROM vehicle"),
    ("ident", DB, "what is the opened on date of each warehouse", "SELECT name, opened_on FROM warehouses"),
    ("ident", DB, "shipments with a weight kg above 1000", "SELECT reference FROM shipments WHERE weight_kg > 1000"),
]


def main(verbose: bool) -> int:
    return run_questions(QUESTIONS, {DB: LOGISTICS}, verbose, percentage=True)


if __name__ == "__main__":
    sys.exit(main("-v" in sys.argv[1:]))
