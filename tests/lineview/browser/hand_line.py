"""A production line made by hand on a records server, for the line view's browser test and the
README's pictures of it (scripts/line-pictures).

Each event is made the way a bench makes it (record/README.md): its body the canonical JSON of
every field but prev_hash and hash (keys sorted, no blanks, UTF-8 as is), its hash the SHA-256 of
the 32 raw bytes of prev_hash followed by the body, chained per record file (one chain id for
each bench here). The events are inserted as the database's owner with every trigger of the
server's schema on, so the server checks each one's chain and keeps hbcal.runs itself.

psql does the talking: pg_virtualenv (scripts/test) sets PGHOST, PGPORT, PGUSER and PGPASSWORD.
"""
import hashlib
import json
import secrets
import subprocess
import uuid

NO_PREVIOUS = "0" * 64
VENDOR_ID = 0x1209
PRODUCT_ID = 0xB695
BOOT_PRODUCT_ID = 0xB696
EVENT_GAP_MS = 20_000  # between a run's events
COLUMNS = ("event_id", "run_id", "station", "seq", "time_ms", "time_zone", "tool_version", "tool_build",
           "operator", "type", "data", "prev_hash", "hash", "body", "chain")


def uuid7(unix_ms):
    """A UUIDv7: 48 bits of milliseconds, version 7, the variant, the rest random."""
    rand_a = secrets.randbits(12)
    rand_b = secrets.randbits(62)
    value = (unix_ms & ((1 << 48) - 1)) << 80 | 0x7 << 76 | rand_a << 64 | 0b10 << 62 | rand_b
    return str(uuid.UUID(int=value))


def canonical(value):
    """nlohmann::json's dump(): keys sorted, no whitespace, UTF-8 not escaped."""
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False)


def chain_hash(prev_hash, body):
    return hashlib.sha256(bytes.fromhex(prev_hash) + body.encode("utf-8")).hexdigest()


def sql_text(text):
    return "'" + str(text).replace("'", "''") + "'"


class Bench:
    """One bench's record file: its chain, and the events it writes in order."""

    def __init__(self, station, operator="jnovak", zone="UTC", tool_version="1.12", first_ms=0):
        self.station = station
        self.operator = operator
        self.zone = zone
        self.tool_version = tool_version
        self.chain = uuid7(first_ms)
        self.seq = 0
        self.last_hash = NO_PREVIOUS

    def event(self, run_id, time_ms, kind, data):
        """The next event of the chain, as the columns of hbcal.events."""
        self.seq += 1
        body = canonical({
            "event_id": uuid7(time_ms), "run_id": run_id, "station": self.station, "seq": self.seq,
            "time_ms": time_ms, "time_zone": self.zone, "tool_version": self.tool_version,
            "tool_build": "v" + self.tool_version, "operator": self.operator, "type": kind, "data": data,
            "chain": self.chain,
        })
        fields = json.loads(body)
        event = {name: fields[name] for name in COLUMNS if name in fields}
        event.update(data=canonical(data), prev_hash=self.last_hash, body=body)
        event["hash"] = chain_hash(self.last_hash, body)
        self.last_hash = event["hash"]
        return event


class Run:
    """The facts of one connection of a unit: what it read, saved and tested."""

    def __init__(self, serial, trigger=60, rest=12, end=230, up=40, down=200, firmware=0x0105,
                 sequential="pass", handbrake="pass", button="+", step="-", ended=True):
        self.serial = serial
        self.trigger, self.rest, self.end, self.up, self.down = trigger, rest, end, up, down
        self.firmware = firmware
        self.sequential = sequential  # pass | fail | None (not tested yet: the unit is still on the bench)
        self.handbrake = handbrake    # pass | fail | incomplete | None (not tested: the run stopped)
        self.button, self.step = button, step
        self.ended = ended


def test_result(test, outcome, button, step):
    if outcome == "pass":
        return {"test": test, "outcome": "pass", "shown": None if test == "sequential" else "OK"}
    if outcome == "incomplete":
        return {"test": test, "outcome": "incomplete", "shown": "Incomplete!"}
    return {"test": test, "outcome": "fail", "shown": "FAIL", "button": button, "step": step, "presses": 2}


def run_events(bench, run, start_ms):
    """A run's events as the dialog records them: the unit read, the sequential calibration saved
    and tested, then the handbrake's, and the unit unplugged."""
    run_id = uuid7(start_ms)
    flags = 0
    facts = [("run_started", {
        "vendor_id": VENDOR_ID, "product_id": PRODUCT_ID, "boot_product_id": BOOT_PRODUCT_ID,
        "firmware_version": run.firmware, "serial": run.serial, "production_flags": flags,
        "intensity": {"sequential": 3, "handbrake": 4}, "sequential": {"up": 41, "down": 199},
        "handbrake": {"rest": 12, "trigger": 61, "end": 229}, "older_record_converted": False})]
    facts.append(("calibration_saved", {
        "kind": "sequential", "intensity_code": 3, "positions": {"up": run.up, "down": run.down},
        "flags_before": flags, "flags_after": 10,
        "writes": [{"address": 32874, "bytes": "%02x%02x03" % (run.up, run.down)}]}))
    if run.sequential is not None:
        facts.append(("test_result", test_result("sequential", run.sequential, run.button, run.step)))
    if run.sequential == "pass":
        facts.append(("calibration_saved", {
            "kind": "handbrake", "intensity_code": 4,
            "positions": {"rest": run.rest, "trigger": run.trigger, "end": run.end},
            "flags_before": 10, "flags_after": 90,
            "writes": [{"address": 32880, "bytes": "%02x%02x%02x04" % (run.rest, run.trigger, run.end)}]}))
        if run.handbrake is not None:
            facts.append(("test_result", test_result("handbrake", run.handbrake, run.button, run.step)))
    if run.ended:
        facts.append(("run_ended", {"reason": "unplugged"}))
    return [bench.event(run_id, start_ms + i * EVENT_GAP_MS, kind, data) for i, (kind, data) in enumerate(facts)]


def insert_sql(events):
    """One INSERT an event, so that the server's triggers check and fold each as it comes."""
    lines = []
    for e in events:
        values = ", ".join(str(e[c]) if c in ("seq", "time_ms") else sql_text(e[c]) for c in COLUMNS)
        lines.append("INSERT INTO hbcal.events (%s) VALUES (%s);" % (", ".join(COLUMNS), values))
    return "\n".join(lines) + "\n"


def psql(database, sql, timeout=120):
    """Runs SQL in one transaction; its output (unaligned, tuples only)."""
    done = subprocess.run(["psql", "-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1", "-1", "-d", database, "-f", "-"],
                          input=sql, text=True, capture_output=True, timeout=timeout)
    if done.returncode != 0:
        raise RuntimeError("psql on %s failed: %s" % (database, done.stderr.strip()))
    return done.stdout.strip()


def psql_outside_transaction(database, sql, timeout=120):
    """CREATE DATABASE and the like, which may not run inside a transaction."""
    done = subprocess.run(["psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", "-d", database, "-c", sql],
                          text=True, capture_output=True, timeout=timeout)
    if done.returncode != 0:
        raise RuntimeError("psql on %s failed: %s" % (database, done.stderr.strip()))


def make_server(records_program, database, reader, reader_password, env):
    """A database of its own with the server's schema (hbcal-records init-server, as its owner)
    and the line's reader role, which may only read."""
    psql_outside_transaction("postgres", "CREATE DATABASE %s" % database)
    url = "postgresql:///%s?sslmode=disable" % database
    done = subprocess.run([records_program, "init-server", url, "--reader", reader, "--apply"], env=env, text=True,
                          capture_output=True, timeout=120)
    if done.returncode != 0:
        raise RuntimeError("hbcal-records init-server failed (%d): %s" % (done.returncode, done.stderr.strip()))
    psql(database, "ALTER ROLE %s PASSWORD %s;" % (reader, sql_text(reader_password)))


def drop_server(database, roles):
    psql_outside_transaction("postgres", "DROP DATABASE IF EXISTS %s WITH (FORCE)" % database)
    for role in roles:
        psql_outside_transaction("postgres", "DROP ROLE IF EXISTS %s" % role)
