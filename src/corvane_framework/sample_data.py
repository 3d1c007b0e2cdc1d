"""The host application's sample business domain (customers, employees, products, orders, order
lines, invoices), seeded deterministically so that the NL Chat has real data to answer over."""
from __future__ import annotations

import datetime as dt
import random

import sqlalchemy as sa

from corvane_framework.models import CorvaneModel, entities_table
from corvane_framework.orm import Field, Relationship

CITIES = [("Paris", "France"), ("Lyon", "France"), ("Berlin", "Germany"), ("Munich", "Germany"),
          ("Madrid", "Spain"), ("Barcelona", "Spain"), ("London", "United Kingdom"), ("Rome", "Italy"),
          ("Lisbon", "Portugal"), ("Amsterdam", "Netherlands"), ("Brussels", "Belgium"), ("Vienna", "Austria")]
FIRST = ["Anna", "Luis", "Marie", "Jonas", "Sofia", "Pierre", "Elena", "Marco", "Clara", "Tom", "Ines", "Hugo",
         "Lena", "Paul", "Nora", "Ivan", "Eva", "Omar", "Julia", "Felix"]
LAST = ["Martin", "Garcia", "Müller", "Rossi", "Dubois", "Silva", "Novak", "Jansen", "Schmidt", "Moreau",
        "Lopez", "Bauer", "Fischer", "Costa", "Weber", "Bernard"]
CATEGORIES = {
    "Beverages": ["Espresso beans", "Green tea", "Orange juice", "Sparkling water", "Cocoa powder"],
    "Bakery": ["Sourdough loaf", "Croissant box", "Rye crackers", "Oat cookies"],
    "Dairy": ["Goat cheese", "Greek yogurt", "Butter block", "Parmesan wedge"],
    "Pantry": ["Olive oil", "Basmati rice", "Pasta penne", "Tomato passata", "Honey jar", "Sea salt"],
    "Household": ["Dish soap", "Paper towels", "Glass cleaner", "Laundry pods"],
}
TITLES = ["Sales Representative", "Account Manager", "Sales Manager", "Support Agent"]
STATUSES = ["shipped", "shipped", "shipped", "delivered", "delivered", "pending", "cancelled"]


class Customer(CorvaneModel, table=True):
    __tablename__ = "customer"
    name: str = Field(index=True)
    email: str | None = None
    city: str | None = Field(default=None, index=True)
    country: str | None = None
    segment: str | None = None
    creation_date: dt.date | None = None


class Employee(CorvaneModel, table=True):
    __tablename__ = "employee"
    name: str
    job_title: str | None = None
    city: str | None = None
    hire_date: dt.date | None = None
    salary: float | None = None


class Product(CorvaneModel, table=True):
    __tablename__ = "product"
    name: str = Field(index=True)
    category: str | None = None
    unit_price: float | None = None
    stock_quantity: int | None = None


class Order(CorvaneModel, table=True):
    __tablename__ = "sales_order"
    reference: str = Field(index=True)
    order_date: dt.date | None = None
    status: str | None = None
    customer_eid: int | None = Field(default=None, foreign_key="customer.eid", index=True)
    employee_eid: int | None = Field(default=None, foreign_key="employee.eid", index=True)
    total_amount: float | None = None

    customer: Customer | None = Relationship()
    employee: Employee | None = Relationship()

    def dc_title(self) -> str:
        return self.reference


class OrderLine(CorvaneModel, table=True):
    __tablename__ = "order_line"
    order_eid: int = Field(foreign_key="sales_order.eid", index=True)
    product_eid: int = Field(foreign_key="product.eid", index=True)
    quantity: int = 1
    unit_price: float | None = None
    line_amount: float | None = None

    order: Order | None = Relationship()
    product: Product | None = Relationship()


class Invoice(CorvaneModel, table=True):
    __tablename__ = "invoice"
    number: str = Field(index=True)
    invoice_date: dt.date | None = None
    due_date: dt.date | None = None
    amount: float | None = None
    paid: bool = False
    order_eid: int | None = Field(default=None, foreign_key="sales_order.eid", index=True)
    customer_eid: int | None = Field(default=None, foreign_key="customer.eid", index=True)

    order: Order | None = Relationship()
    customer: Customer | None = Relationship()

    def dc_title(self) -> str:
        return self.number


def seed(engine, *, customers: int = 300, orders: int = 1500, seed_value: int = 20261216) -> bool:
    """Fills an empty sample domain; returns False when it already holds data."""
    rng = random.Random(seed_value)
    with engine.begin() as conn:
        if conn.execute(sa.select(sa.func.count()).select_from(Customer.__table__)).scalar():
            return False
        next_eid = (conn.execute(sa.select(sa.func.max(entities_table.c.eid))).scalar() or 0) + 1
        entity_rows: list[dict] = []

        def allocate(model) -> int:
            nonlocal next_eid
            eid = next_eid
            next_eid += 1
            entity_rows.append({"eid": eid, "type": model.__name__})
            return eid

        employees = []
        for i in range(24):
            city, _country = CITIES[i % len(CITIES)]
            employees.append({
                "eid": allocate(Employee), "name": f"{FIRST[i % len(FIRST)]} {LAST[(i * 7) % len(LAST)]}",
                "job_title": TITLES[i % len(TITLES)], "city": city,
                "hire_date": dt.date(2015, 1, 1) + dt.timedelta(days=rng.randint(0, 3500)),
                "salary": float(rng.randrange(32000, 95000, 500)),
            })
        customer_rows = []
        for i in range(customers):
            city, country = rng.choice(CITIES)
            name = f"{rng.choice(FIRST)} {rng.choice(LAST)}"
            customer_rows.append({
                "eid": allocate(Customer), "name": name,
                "email": f"{name.lower().replace(' ', '.').replace('ü', 'u')}{i}@example.com",
                "city": city, "country": country, "segment": rng.choice(["retail", "business", "wholesale"]),
                "creation_date": dt.date(2020, 1, 1) + dt.timedelta(days=rng.randint(0, 1800)),
            })
        product_rows = []
        for category, names in CATEGORIES.items():
            for name in names:
                product_rows.append({"eid": allocate(Product), "name": name, "category": category,
                                     "unit_price": round(rng.uniform(1.5, 40.0), 2),
                                     "stock_quantity": rng.randint(0, 500)})
        order_rows, line_rows, invoice_rows = [], [], []
        start = dt.date(2024, 1, 1)
        for i in range(orders):
            customer = rng.choice(customer_rows)
            employee = rng.choice(employees)
            order_eid = allocate(Order)
            order_date = start + dt.timedelta(days=rng.randint(0, 700))
            status = rng.choice(STATUSES)
            total = 0.0
            for product in rng.sample(product_rows, rng.randint(1, 4)):
                quantity = rng.randint(1, 12)
                amount = round(quantity * product["unit_price"], 2)
                total += amount
                line_rows.append({"eid": allocate(OrderLine), "order_eid": order_eid, "product_eid": product["eid"],
                                  "quantity": quantity, "unit_price": product["unit_price"], "line_amount": amount})
            total = round(total, 2)
            order_rows.append({"eid": order_eid, "reference": f"SO-{10000 + i}", "order_date": order_date,
                               "status": status, "customer_eid": customer["eid"], "employee_eid": employee["eid"],
                               "total_amount": total})
            if status != "cancelled":
                invoice_date = order_date + dt.timedelta(days=rng.randint(0, 5))
                invoice_rows.append({
                    "eid": allocate(Invoice), "number": f"INV-{20000 + len(invoice_rows)}",
                    "invoice_date": invoice_date, "due_date": invoice_date + dt.timedelta(days=30),
                    "amount": total, "paid": rng.random() < 0.8, "order_eid": order_eid,
                    "customer_eid": customer["eid"],
                })
        conn.execute(entities_table.insert(), entity_rows)
        if conn.dialect.name == "postgresql":
            # The eids above were given explicitly: move the key's sequence past them, so that the
            # next object stored through the ORM gets a new eid (MySQL, MariaDB and SQLite do so
            # by themselves).
            conn.execute(sa.text("SELECT setval(pg_get_serial_sequence('entities', 'eid'), max(eid)) FROM entities"))
        for model, rows in ((Employee, employees), (Customer, customer_rows), (Product, product_rows),
                            (Order, order_rows), (OrderLine, line_rows), (Invoice, invoice_rows)):
            conn.execute(model.__table__.insert(), rows)
    return True
