"""A small shipping company's database (carriers, their drivers and vehicles, warehouses, clients,
shipments and the parcels they carry), generated deterministically: running this file again writes
the same logistics.sqlite next to it.

Usage: python tests/data/logistics/make_logistics.py"""
from __future__ import annotations

import datetime as dt
import random
import sqlite3
from pathlib import Path

HERE = Path(__file__).resolve().parent
TARGET = HERE / "logistics.sqlite"

SCHEMA = """
CREATE TABLE carrier (
    id INTEGER PRIMARY KEY,
    name TEXT NOT NULL,
    country TEXT,
    founded_year INTEGER,
    phone TEXT
);
CREATE TABLE warehouses (
    id INTEGER PRIMARY KEY,
    name TEXT NOT NULL,
    city TEXT,
    country TEXT,
    capacity INTEGER,
    opened_on DATE
);
CREATE TABLE drivers (
    id INTEGER PRIMARY KEY,
    first_name TEXT NOT NULL,
    last_name TEXT NOT NULL,
    birth_date DATE,
    hire_date DATE,
    city TEXT,
    license_number TEXT,
    carrier_id INTEGER REFERENCES carrier(id)
);
CREATE TABLE vehicle (
    id INTEGER PRIMARY KEY,
    plate_number TEXT NOT NULL,
    model TEXT,
    year_built INTEGER,
    max_load_kg INTEGER,
    carrier_id INTEGER REFERENCES carrier(id)
);
CREATE TABLE clients (
    id INTEGER PRIMARY KEY,
    full_name TEXT NOT NULL,
    job_title TEXT,
    company TEXT,
    email TEXT,
    city TEXT,
    country TEXT,
    signed_up_on DATE
);
CREATE TABLE shipments (
    id INTEGER PRIMARY KEY,
    reference TEXT NOT NULL UNIQUE,
    shipped_on DATE,
    delivered_on DATE,
    weight_kg REAL,
    cost REAL,
    status TEXT,
    destination_city TEXT,
    warehouse_id INTEGER REFERENCES warehouses(id),
    driver_id INTEGER REFERENCES drivers(id),
    client_id INTEGER REFERENCES clients(id)
);
CREATE TABLE parcel (
    id INTEGER PRIMARY KEY,
    shipment_id INTEGER NOT NULL REFERENCES shipments(id),
    tracking_code TEXT NOT NULL UNIQUE,
    description TEXT,
    weight_kg REAL,
    fragile INTEGER
);
"""

CARRIERS = [
    ("Northwind Freight", "Germany", 1987, "+49 40 5550 1200"),
    ("Bluefin Logistics", "Netherlands", 1995, "+31 10 5550 3400"),
    ("Alpine Express", "Italy", 2003, "+39 02 5550 7788"),
    ("Tagus Haulage", "Portugal", 2010, "+351 22 555 0190"),
    ("Baltic Route", "Poland", 2014, "+48 58 555 0042"),
]

WAREHOUSES = [
    ("Harbour Point", "Rotterdam", "Netherlands", 42000, "2004-03-15"),
    ("Gateway Park", "Lyon", "France", 18500, "2011-09-01"),
    ("Riverside Depot", "Lyon", "France", 9800, "1999-05-20"),
    ("Elbe Terminal", "Hamburg", "Germany", 36000, "2008-11-03"),
    ("Scheldt Yard", "Antwerp", "Belgium", 27500, "2015-02-10"),
    ("Lombardy Cross", "Milan", "Italy", 15200, "2013-06-24"),
    ("Douro Store", "Porto", "Portugal", 7400, "2019-10-07"),
    ("Amber Hub", "Gdansk", "Poland", 12600, "2020-04-14"),
]

CITIES = [("Rotterdam", "Netherlands"), ("Lyon", "France"), ("Hamburg", "Germany"), ("Antwerp", "Belgium"),
          ("Milan", "Italy"), ("Porto", "Portugal"), ("Gdansk", "Poland"), ("Marseille", "France"),
          ("Bremen", "Germany"), ("Turin", "Italy")]
# Destinations are not spread evenly: some cities receive clearly more than others.
DESTINATION_WEIGHTS = [9, 14, 11, 6, 8, 5, 4, 7, 3, 4]

DRIVER_FIRST = ["Marta", "Jan", "Luca", "Sofia", "Pieter", "Ana", "Tomasz", "Elise", "Karim", "Nina"]
DRIVER_LAST = ["Keller", "Novak", "Bianchi", "Ferreira", "de Vries", "Kowalski", "Moreau", "Janssens",
               "Weber", "Costa", "Lindqvist", "Haddad", "Brandt", "Ricci"]

CLIENT_FIRST = ["Helena", "Victor", "Greta", "Oscar", "Lucia", "Bruno", "Ingrid", "Felipe", "Agnes", "Dario",
                "Mila", "Rafael", "Yara", "Emil", "Paula"]
CLIENT_LAST = ["Brandt", "Okafor", "Lambert", "Sousa", "Hartmann", "Conti", "Vermeulen", "Nowak", "Girard",
               "Andersen", "Pires", "Schulz"]
JOB_TITLES = ["Procurement Manager", "Office Manager", "Buyer", "Operations Director", "Store Owner"]
COMPANIES = ["Verdant Foods", "Copperleaf Studio", "Orbis Medical", "Lumen Books", "Castellan Wines",
             "Nordic Textiles", "Polar Electronics", "Atelier Roux", "Granite Tools", "Seabright Pharma"]

VEHICLE_MODELS = [("Volvo FH16", 26000), ("Mercedes Actros", 24000), ("DAF XF", 22000), ("Scania R450", 25000),
                  ("Iveco Daily", 3500), ("Renault Master", 1600)]

DESCRIPTIONS = ["documents", "spare parts", "textiles", "electronics", "glassware", "furniture", "books",
                "medical supplies", "wine"]
FRAGILE = {"electronics", "glassware", "medical supplies", "wine"}


def _day(rng: random.Random, start: dt.date, end: dt.date) -> dt.date:
    return start + dt.timedelta(days=rng.randrange((end - start).days + 1))


def build(path: Path = TARGET) -> None:
    rng = random.Random(8061)
    if path.exists():
        path.unlink()
    db = sqlite3.connect(path)
    db.executescript(SCHEMA)

    for i, (name, country, founded, phone) in enumerate(CARRIERS, 1):
        db.execute("INSERT INTO carrier VALUES (?, ?, ?, ?, ?)", (i, name, country, founded, phone))
    for i, row in enumerate(WAREHOUSES, 1):
        db.execute("INSERT INTO warehouses VALUES (?, ?, ?, ?, ?, ?)", (i, *row))

    # 24 drivers: first and last names both repeat, the pair never does.
    pairs = [(f, l) for f in DRIVER_FIRST for l in DRIVER_LAST]
    rng.shuffle(pairs)
    drivers = pairs[:24]
    used_births = set()
    for i, (first, last) in enumerate(drivers, 1):
        while True:
            birth = _day(rng, dt.date(1962, 1, 1), dt.date(1999, 12, 31))
            if birth not in used_births:
                used_births.add(birth)
                break
        hire = _day(rng, dt.date(2012, 1, 1), dt.date(2023, 12, 31))
        city = rng.choice(CITIES[:8])[0]
        db.execute("INSERT INTO drivers VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                   (i, first, last, birth.isoformat(), hire.isoformat(), city,
                    f"DL-{rng.randrange(100000, 999999)}", rng.randrange(1, len(CARRIERS) + 1)))

    plates = set()
    for i in range(1, 17):
        model, load = rng.choice(VEHICLE_MODELS)
        while True:
            plate = f"{rng.choice('BDHKLMRT')}{rng.choice('ABCEFGNPRS')}-{rng.randrange(100, 999)}-{rng.choice('XYZW')}"
            if plate not in plates:
                plates.add(plate)
                break
        db.execute("INSERT INTO vehicle VALUES (?, ?, ?, ?, ?, ?)",
                   (i, plate, model, rng.randrange(2012, 2024), load, rng.randrange(1, len(CARRIERS) + 1)))

    names = [(f, l) for f in CLIENT_FIRST for l in CLIENT_LAST]
    rng.shuffle(names)
    for i, (first, last) in enumerate(names[:30], 1):
        city, country = rng.choice(CITIES)
        company = rng.choice(COMPANIES)
        email = f"{first.lower()}.{last.lower()}@{company.split()[0].lower()}.example"
        db.execute("INSERT INTO clients VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                   (i, f"{first} {last}", rng.choice(JOB_TITLES), company, email, city, country,
                    _day(rng, dt.date(2019, 1, 1), dt.date(2022, 6, 30)).isoformat()))

    # Busier warehouses and clients send more.
    warehouse_weights = [10, 8, 3, 9, 6, 5, 2, 3]
    client_weights = [rng.choice([1, 1, 2, 3, 5]) for _ in range(30)]
    tracking = set()
    parcel_id = 0
    for i in range(1, 201):
        shipped = _day(rng, dt.date(2022, 1, 3), dt.date(2024, 12, 20))
        if shipped >= dt.date(2024, 11, 25):
            status = rng.choice(["pending", "in transit"])
        elif shipped >= dt.date(2024, 10, 1):
            status = rng.choice(["in transit", "in transit", "delivered"])
        else:
            status = rng.choices(["delivered", "returned", "cancelled"], [85, 9, 6])[0]
        delivered = (shipped + dt.timedelta(days=rng.randrange(1, 10))).isoformat() \
            if status in ("delivered", "returned") else None
        parcels = []
        for _ in range(rng.choice([1, 1, 2, 2, 3, 4])):
            description = rng.choice(DESCRIPTIONS)
            weight = round(rng.uniform(0.3, 60) if description in ("documents", "books", "wine", "electronics")
                           else rng.uniform(2, 420), 2)
            parcels.append((description, weight))
        weight_kg = round(sum(w for _, w in parcels), 2)
        cost = round(12 + weight_kg * rng.uniform(0.6, 1.1), 2)
        destination = rng.choices([c for c, _ in CITIES], DESTINATION_WEIGHTS)[0]
        db.execute("INSERT INTO shipments VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                   (i, f"SHP-{24000 + i * 7}", shipped.isoformat(), delivered, weight_kg, cost, status,
                    destination, rng.choices(range(1, 9), warehouse_weights)[0], rng.randrange(1, 25),
                    rng.choices(range(1, 31), client_weights)[0]))
        for description, weight in parcels:
            parcel_id += 1
            while True:
                code = f"TRK{rng.randrange(1000000, 9999999)}"
                if code not in tracking:
                    tracking.add(code)
                    break
            fragile = 1 if description in FRAGILE else 0
            db.execute("INSERT INTO parcel VALUES (?, ?, ?, ?, ?, ?)",
                       (parcel_id, i, code, description, weight, fragile))
    db.commit()
    db.execute("VACUUM")
    db.close()


if __name__ == "__main__":
    build()
    print(TARGET)
