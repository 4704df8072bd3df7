#!/usr/bin/python3
"""A stand-in for the part of the InfluxDB 2 HTTP API that the agent uses.

No InfluxDB 2 server can be installed on the test machines, so the test bed
runs this one. It keeps everything in memory and serves exactly:

  GET   /health
  GET   /api/v2/orgs?org=NAME
  GET   /api/v2/buckets?name=NAME&org=NAME|orgID=ID
  POST  /api/v2/buckets                 {"orgID","name","retentionRules"}
  PATCH /api/v2/buckets/ID              {"name"?,"retentionRules"?}
  POST  /api/v2/write?org=&bucket=&precision=ns|us|ms|s   line protocol
  POST  /api/v2/delete?org=&bucket=     {"start","stop","predicate"?}
  POST  /api/v2/query?org=              {"query","type":"flux","dialect"}
        the query shape: from(bucket: S) |> range(start: -Nd|RFC3339[, stop: ...])
        [|> filter(fn: (r) => r.K == S and r.K == S ...)], answered in
        annotated CSV, one table per series

and, for tests, its own inspection routes (token required):

  GET   /standin/points?bucket=NAME     every stored point as JSON
  GET   /standin/stats                  counts of requests per operation

Everything else, and every request it cannot parse completely, is refused
with InfluxDB's status codes and its error body {"code": ..., "message": ...},
so that a malformed request never passes unnoticed.
"""

import argparse
import datetime
import gzip
import json
import os
import re
import secrets
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit, unquote


class ApiError(Exception):
    def __init__(self, status, code, message):
        super().__init__(message)
        self.status = status
        self.code = code
        self.message = message


def invalid(message):
    return ApiError(400, "invalid", message)


def not_found(message):
    return ApiError(404, "not found", message)


# ---------------------------------------------------------------- times

EPOCH = datetime.datetime(1970, 1, 1, tzinfo=datetime.timezone.utc)
RFC3339 = re.compile(r"^(\d{4})-(\d\d)-(\d\d)[Tt](\d\d):(\d\d):(\d\d)(?:\.(\d{1,9}))?([Zz]|[+-]\d\d:\d\d)$")


def parse_time(text):
    m = RFC3339.match(text or "")
    if not m:
        raise ValueError("invalid RFC3339 time %r" % text)
    y, mo, d, h, mi, s = (int(m.group(i)) for i in range(1, 7))
    frac = int((m.group(7) or "").ljust(9, "0") or 0)
    tz = m.group(8)
    offset = 0
    if tz not in ("Z", "z"):
        sign = 1 if tz[0] == "+" else -1
        offset = sign * (int(tz[1:3]) * 3600 + int(tz[4:6]) * 60)
    dt = datetime.datetime(y, mo, d, h, mi, s, tzinfo=datetime.timezone.utc)
    secs = (dt - EPOCH) // datetime.timedelta(seconds=1) - offset
    return secs * 1_000_000_000 + frac


def format_time(ns):
    secs, frac = divmod(ns, 1_000_000_000)
    dt = EPOCH + datetime.timedelta(seconds=secs)
    text = dt.strftime("%Y-%m-%dT%H:%M:%S")
    if frac:
        text += "." + ("%09d" % frac).rstrip("0")
    return text + "Z"


def now_ns():
    return int(datetime.datetime.now(datetime.timezone.utc).timestamp() * 1e9)


# ---------------------------------------------------------- line protocol

INT_RE = re.compile(r"^-?\d+i$")
UINT_RE = re.compile(r"^\d+u$")
FLOAT_RE = re.compile(r"^[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?$")
BOOLS = {"t": True, "T": True, "true": True, "True": True, "TRUE": True,
         "f": False, "F": False, "false": False, "False": False, "FALSE": False}


def _scan(line, pos, stops, specials):
    """Reads up to an unescaped character of `stops`; a backslash before one
    of `specials` escapes it, any other backslash stays literal."""
    out = []
    while pos < len(line):
        c = line[pos]
        if c == "\\" and pos + 1 < len(line) and line[pos + 1] in specials:
            out.append(line[pos + 1])
            pos += 2
            continue
        if c in stops:
            break
        out.append(c)
        pos += 1
    return "".join(out), pos


def parse_field_value(text):
    if INT_RE.match(text):
        v = int(text[:-1])
        if not -(1 << 63) <= v < (1 << 63):
            raise ValueError("integer out of range")
        return ("long", v)
    if UINT_RE.match(text):
        v = int(text[:-1])
        if v >= (1 << 64):
            raise ValueError("unsigned integer out of range")
        return ("unsignedLong", v)
    if text in BOOLS:
        return ("boolean", BOOLS[text])
    if FLOAT_RE.match(text):
        return ("double", float(text))
    raise ValueError("invalid field value %r" % text)


def parse_line(line, precision_factor):
    """One line of line protocol -> (measurement, tags, fields, time_ns|None)."""
    measurement, pos = _scan(line, 0, ", ", ", \\")
    if not measurement:
        raise ValueError("missing measurement")
    tags = {}
    while pos < len(line) and line[pos] == ",":
        key, pos = _scan(line, pos + 1, "=, ", ",= \\")
        if pos >= len(line) or line[pos] != "=" or not key:
            raise ValueError("missing tag key")
        value, pos = _scan(line, pos + 1, ", =", ",= \\")
        if not value:
            raise ValueError("missing tag value")
        tags[key] = value
    if pos >= len(line) or line[pos] != " ":
        raise ValueError("missing fields")
    pos += 1
    fields = {}
    while True:
        key, pos = _scan(line, pos, "= ,", ",= \\")
        if pos >= len(line) or line[pos] != "=" or not key:
            raise ValueError("missing field key")
        pos += 1
        if pos < len(line) and line[pos] == '"':
            pos += 1
            out = []
            while True:
                if pos >= len(line):
                    raise ValueError("unterminated string field")
                c = line[pos]
                if c == "\\" and pos + 1 < len(line) and line[pos + 1] in '"\\':
                    out.append(line[pos + 1])
                    pos += 2
                    continue
                if c == '"':
                    pos += 1
                    break
                out.append(c)
                pos += 1
            fields[key] = ("string", "".join(out))
        else:
            start = pos
            while pos < len(line) and line[pos] not in ", ":
                pos += 1
            fields[key] = parse_field_value(line[start:pos])
        if pos < len(line) and line[pos] == ",":
            pos += 1
            continue
        break
    ts = None
    if pos < len(line):
        if line[pos] != " ":
            raise ValueError("invalid field format")
        rest = line[pos + 1:]
        if not re.match(r"^-?\d+$", rest):
            raise ValueError("bad timestamp")
        ts = int(rest) * precision_factor
    return measurement, tags, fields, ts


# ------------------------------------------------------------ flux strings

FLUX_STRING = r'"(?:[^"\\]|\\.)*"'
FLUX_ESCAPES = {"\\": "\\", '"': '"', "$": "$", "n": "\n", "r": "\r", "t": "\t"}


def flux_unquote(lit):
    body = lit[1:-1]
    out = []
    i = 0
    while i < len(body):
        c = body[i]
        if c == "\\":
            if i + 1 >= len(body) or body[i + 1] not in FLUX_ESCAPES:
                raise invalid("compilation failed: invalid escape sequence in string literal")
            out.append(FLUX_ESCAPES[body[i + 1]])
            i += 2
            continue
        if c == "$" and body[i + 1:i + 2] == "{":
            raise invalid("compilation failed: string interpolation is not supported here")
        out.append(c)
        i += 1
    return "".join(out)


DURATION_UNITS = {"ns": 1, "us": 1000, "ms": 10**6, "s": 10**9, "m": 60 * 10**9, "h": 3600 * 10**9,
                  "d": 86400 * 10**9, "w": 7 * 86400 * 10**9}


def flux_time(text, now):
    m = re.match(r"^(-?)(\d+)(ns|us|ms|s|m|h|d|w)$", text)
    if m:
        delta = int(m.group(2)) * DURATION_UNITS[m.group(3)]
        return now - delta if m.group(1) else now + delta
    if text == "now()":
        return now
    try:
        return parse_time(text)
    except ValueError:
        raise invalid("compilation failed: invalid time %r" % text)


QUERY_RE = re.compile(
    r"^\s*from\s*\(\s*bucket\s*:\s*(?P<bucket>" + FLUX_STRING + r")\s*\)"
    r"\s*\|>\s*range\s*\(\s*start\s*:\s*(?P<start>[^,)\s]+)\s*(?:,\s*stop\s*:\s*(?P<stop>[^,)\s]+)\s*)?\)"
    r"(?:\s*\|>\s*filter\s*\(\s*fn\s*:\s*\(\s*r\s*\)\s*=>\s*(?P<pred>(?:[^\"()]|" + FLUX_STRING + r")*)\)\s*)?"
    r"\s*$", re.S)
TERM_RE = re.compile(r"\s*r(?:\.(?P<key>[A-Za-z_][A-Za-z0-9_]*)|\[\s*(?P<qkey>" + FLUX_STRING + r")\s*\])"
                     r"\s*==\s*(?P<value>" + FLUX_STRING + r")\s*", re.S)


def parse_query(flux):
    m = QUERY_RE.match(flux)
    if not m:
        raise invalid("compilation failed: the stand-in does not understand this query")
    now = now_ns()
    start = flux_time(m.group("start"), now)
    stop = flux_time(m.group("stop"), now) if m.group("stop") else now
    terms = []
    pred = m.group("pred")
    if pred is not None:
        pos = 0
        while True:
            t = TERM_RE.match(pred, pos)
            if not t:
                raise invalid("compilation failed: unsupported filter predicate")
            key = t.group("key") or flux_unquote(t.group("qkey"))
            terms.append((key, flux_unquote(t.group("value"))))
            pos = t.end()
            if pos == len(pred):
                break
            a = re.match(r"and\b", pred[pos:])
            if not a:
                raise invalid("compilation failed: unsupported filter predicate")
            pos += a.end()
    return flux_unquote(m.group("bucket")), start, stop, terms


# -------------------------------------------------------- delete predicate

PRED_STRING = r'"(?:[^"\\\n]|\\.)*"'
PRED_TERM_RE = re.compile(r"\s*(?P<key>[A-Za-z_][A-Za-z0-9_.\-]*)\s*=\s*(?P<value>" + PRED_STRING + r")\s*")
PRED_ESCAPES = {"\\": "\\", '"': '"', "n": "\n"}


def pred_unquote(lit):
    body = lit[1:-1]
    out = []
    i = 0
    while i < len(body):
        if body[i] == "\\":
            if i + 1 >= len(body) or body[i + 1] not in PRED_ESCAPES:
                raise invalid("invalid request; error parsing predicate: bad escape in string")
            out.append(PRED_ESCAPES[body[i + 1]])
            i += 2
            continue
        out.append(body[i])
        i += 1
    return "".join(out)


def parse_predicate(text):
    terms = []
    if not text or not text.strip():
        return terms
    pos = 0
    while True:
        t = PRED_TERM_RE.match(text, pos)
        if not t:
            raise invalid("invalid request; error parsing predicate: unsupported predicate %r" % text)
        terms.append((t.group("key"), pred_unquote(t.group("value"))))
        pos = t.end()
        if pos == len(text):
            return terms
        a = re.match(r"(?i)and\b", text[pos:])
        if not a:
            raise invalid("invalid request; error parsing predicate: unsupported predicate %r" % text)
        pos += a.end()


# ------------------------------------------------------------------ store

class Store:
    def __init__(self, org):
        self.lock = threading.Lock()
        self.orgs = {org: secrets.token_hex(8)}
        self.buckets = {}   # id -> bucket document
        self.series = {}    # bucket id -> {(measurement, tags tuple, field): {time: (type, value)}}
        self.stats = {"orgs": 0, "bucket_lookup": 0, "bucket_create": 0, "bucket_update": 0,
                      "write": 0, "delete": 0, "query": 0}

    def org_id(self, params):
        if "orgID" in params:
            oid = params["orgID"]
            if oid not in self.orgs.values():
                raise not_found("organization not found")
            return oid
        if "org" in params:
            name = params["org"]
            if name not in self.orgs:
                raise not_found('organization name "%s" not found' % name)
            return self.orgs[name]
        raise invalid("Please provide either orgID or org")

    def bucket_by_name(self, oid, name):
        for b in self.buckets.values():
            if b["orgID"] == oid and b["name"] == name:
                return b
        raise not_found('bucket "%s" not found' % name)


def check_rules(rules):
    if not isinstance(rules, list):
        raise invalid("retentionRules must be a list")
    out = []
    for r in rules:
        if not isinstance(r, dict) or r.get("type", "expire") != "expire":
            raise invalid("invalid retention rule type")
        every = r.get("everySeconds")
        if not isinstance(every, int) or isinstance(every, bool) or every < 0:
            raise invalid("retention policy duration must be a non-negative integer")
        if 0 < every < 3600:
            raise ApiError(422, "unprocessable entity", "expiration seconds must be greater than or equal to one hour")
        out.append({"type": "expire", "everySeconds": every, "shardGroupDurationSeconds": 0})
    return out


def csv_cell(text):
    if any(c in text for c in ',"\r\n') or text != text.strip():
        return '"' + text.replace('"', '""') + '"'
    return text


def value_text(kind, v):
    if kind == "boolean":
        return "true" if v else "false"
    if kind == "double":
        return repr(v)
    return str(v)


# ---------------------------------------------------------------- handler

class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "influx-standin"

    def log_message(self, fmt, *args):
        if self.server.verbose:
            sys.stderr.write("%s %s\n" % (self.address_string(), fmt % args))

    # -- plumbing

    def send_json(self, status, doc):
        body = json.dumps(doc).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def send_empty(self, status):
        self.send_response(status)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def read_body(self):
        if self.headers.get("Transfer-Encoding"):
            raise ApiError(411, "invalid", "the stand-in needs a Content-Length")
        length = self.headers.get("Content-Length")
        if length is None:
            return b""
        if not length.isdigit():
            raise invalid("bad Content-Length")
        data = self.rfile.read(int(length))
        if self.headers.get("Content-Encoding", "identity") == "gzip":
            try:
                data = gzip.decompress(data)
            except OSError:
                raise invalid("invalid gzip body")
        elif self.headers.get("Content-Encoding", "identity") != "identity":
            raise ApiError(415, "invalid", "unsupported content encoding")
        return data

    def read_json(self, data):
        ctype = (self.headers.get("Content-Type") or "").split(";")[0].strip()
        if ctype != "application/json":
            raise ApiError(415, "unsupported media type", "expected application/json, got %r" % ctype)
        try:
            doc = json.loads(data.decode("utf-8"))
        except (UnicodeDecodeError, ValueError) as e:
            raise invalid("invalid json: %s" % e)
        if not isinstance(doc, dict):
            raise invalid("invalid json: expected an object")
        return doc

    def authorised(self):
        auth = self.headers.get("Authorization") or ""
        for scheme in ("Token ", "Bearer "):
            if auth.startswith(scheme) and secrets.compare_digest(auth[len(scheme):], self.server.token):
                return True
        return False

    def dispatch(self, method):
        body = b""
        try:
            body = self.read_body()
            parts = urlsplit(self.path)
            path = parts.path
            params = {k: v[-1] for k, v in parse_qs(parts.query, keep_blank_values=True).items()}
            if path == "/health" and method == "GET":
                return self.send_json(200, {"name": "influxdb", "message": "ready for queries and writes",
                                            "status": "pass", "version": "stand-in"})
            if not self.authorised():
                raise ApiError(401, "unauthorized", "unauthorized access")
            routes = {
                ("GET", "/api/v2/orgs"): self.get_orgs,
                ("GET", "/api/v2/buckets"): self.get_buckets,
                ("POST", "/api/v2/buckets"): self.post_bucket,
                ("POST", "/api/v2/write"): self.post_write,
                ("POST", "/api/v2/delete"): self.post_delete,
                ("POST", "/api/v2/query"): self.post_query,
                ("GET", "/standin/points"): self.get_points,
                ("GET", "/standin/stats"): self.get_stats,
            }
            fn = routes.get((method, path))
            if fn is None and method == "PATCH" and path.startswith("/api/v2/buckets/"):
                return self.patch_bucket(unquote(path[len("/api/v2/buckets/"):]), body)
            if fn is None:
                if any(p == path for (_, p) in routes) or path.startswith("/api/v2/buckets/"):
                    raise ApiError(405, "method not allowed", "method not allowed")
                raise not_found("path not found")
            return fn(params, body)
        except ApiError as e:
            self.send_json(e.status, {"code": e.code, "message": e.message})
        except Exception as e:  # a fault of the stand-in itself
            self.send_json(500, {"code": "internal error", "message": "stand-in: %s" % e})

    def do_GET(self):
        self.dispatch("GET")

    def do_POST(self):
        self.dispatch("POST")

    def do_PATCH(self):
        self.dispatch("PATCH")

    def do_PUT(self):
        self.dispatch("PUT")

    def do_DELETE(self):
        self.dispatch("DELETE")

    # -- routes

    @property
    def store(self):
        return self.server.store

    def get_orgs(self, params, _body):
        st = self.store
        with st.lock:
            st.stats["orgs"] += 1
            if "org" in params:
                name = params["org"]
                if name not in st.orgs:
                    raise not_found('organization name "%s" not found' % name)
                orgs = [(name, st.orgs[name])]
            else:
                orgs = list(st.orgs.items())
            return self.send_json(200, {"links": {"self": "/api/v2/orgs"},
                                        "orgs": [{"id": i, "name": n, "status": "active"} for n, i in orgs]})

    def get_buckets(self, params, _body):
        st = self.store
        with st.lock:
            st.stats["bucket_lookup"] += 1
            found = list(st.buckets.values())
            if "org" in params or "orgID" in params:
                oid = st.org_id(params)
                found = [b for b in found if b["orgID"] == oid]
            if "name" in params:
                found = [b for b in found if b["name"] == params["name"]]
            return self.send_json(200, {"links": {"self": "/api/v2/buckets"}, "buckets": found})

    def post_bucket(self, _params, body):
        doc = self.read_json(body)
        name, oid = doc.get("name"), doc.get("orgID")
        if not isinstance(name, str) or not name:
            raise invalid("bucket name is required")
        if not isinstance(oid, str) or not oid:
            raise invalid("orgID is required")
        rules = check_rules(doc.get("retentionRules", []))
        st = self.store
        with st.lock:
            if oid not in st.orgs.values():
                raise not_found("organization not found")
            if any(b["orgID"] == oid and b["name"] == name for b in st.buckets.values()):
                raise ApiError(422, "conflict", "bucket with name %s already exists" % name)
            bid = secrets.token_hex(8)
            stamp = format_time(now_ns())
            bucket = {"id": bid, "orgID": oid, "type": "user", "name": name, "retentionRules": rules,
                      "createdAt": stamp, "updatedAt": stamp, "labels": [],
                      "links": {"self": "/api/v2/buckets/" + bid}}
            st.buckets[bid] = bucket
            st.series[bid] = {}
            st.stats["bucket_create"] += 1
            return self.send_json(201, bucket)

    def patch_bucket(self, bid, body):
        doc = self.read_json(body)
        unknown = set(doc) - {"name", "description", "retentionRules"}
        if unknown:
            raise invalid("unknown fields: %s" % ", ".join(sorted(unknown)))
        st = self.store
        with st.lock:
            bucket = st.buckets.get(bid)
            if bucket is None:
                raise not_found("bucket not found")
            if "retentionRules" in doc:
                bucket["retentionRules"] = check_rules(doc["retentionRules"])
            if "name" in doc:
                if not isinstance(doc["name"], str) or not doc["name"]:
                    raise invalid("bucket name is required")
                if any(b["orgID"] == bucket["orgID"] and b["name"] == doc["name"] and b["id"] != bid
                       for b in st.buckets.values()):
                    raise ApiError(422, "conflict", "bucket with name %s already exists" % doc["name"])
                bucket["name"] = doc["name"]
            bucket["updatedAt"] = format_time(now_ns())
            st.stats["bucket_update"] += 1
            return self.send_json(200, bucket)

    def post_write(self, params, body):
        factors = {"ns": 1, "us": 1000, "ms": 10**6, "s": 10**9}
        precision = params.get("precision", "ns")
        if precision not in factors:
            raise invalid("invalid precision value: %s" % precision)
        if "bucket" not in params:
            raise invalid("bucket not found")
        try:
            text = body.decode("utf-8")
        except UnicodeDecodeError:
            raise invalid("unable to parse body: invalid UTF-8")
        st = self.store
        with st.lock:
            oid = st.org_id(params)
            bucket = st.bucket_by_name(oid, params["bucket"])
            parsed = []
            now = now_ns()
            for number, line in enumerate(text.split("\n"), 1):
                line = line.rstrip("\r")
                if not line.strip() or line.lstrip().startswith("#"):
                    continue
                try:
                    m, tags, fields, ts = parse_line(line, factors[precision])
                except ValueError as e:
                    raise invalid("unable to parse '%s': line %d: %s" % (line, number, e))
                parsed.append((m, tags, fields, now if ts is None else ts))
            if not parsed:
                raise invalid("writing requires points")
            series = st.series[bucket["id"]]
            for m, tags, fields, ts in parsed:
                for f, (kind, v) in fields.items():
                    key = (m, tuple(sorted(tags.items())), f)
                    existing = series.get(key)
                    if existing and next(iter(existing.values()))[0] != kind:
                        raise invalid("failure writing points to database: partial write: field type conflict: "
                                      "input field \"%s\" on measurement \"%s\" is type %s, already exists as type %s"
                                      % (f, m, kind, next(iter(existing.values()))[0]))
                    series.setdefault(key, {})[ts] = (kind, v)
            st.stats["write"] += 1
        return self.send_empty(204)

    def post_delete(self, params, body):
        doc = self.read_json(body)
        try:
            start = parse_time(doc.get("start"))
            stop = parse_time(doc.get("stop"))
        except ValueError as e:
            raise invalid("invalid request; error parsing request json: %s" % e)
        if start > stop:
            raise invalid("invalid request; error parsing request json: start must be before stop")
        terms = parse_predicate(doc.get("predicate", ""))
        if "bucket" not in params and "bucketID" not in params:
            raise invalid("Please provide either bucketID or bucket")
        st = self.store
        with st.lock:
            oid = st.org_id(params)
            if "bucketID" in params:
                bucket = st.buckets.get(params["bucketID"])
                if bucket is None:
                    raise not_found("bucket not found")
            else:
                bucket = st.bucket_by_name(oid, params["bucket"])
            series = st.series[bucket["id"]]
            for key in list(series):
                if not matches(key, terms):
                    continue
                points = series[key]
                for ts in [t for t in points if start <= t <= stop]:
                    del points[ts]
                if not points:
                    del series[key]
            st.stats["delete"] += 1
        return self.send_empty(204)

    def post_query(self, params, body):
        doc = self.read_json(body)
        if doc.get("type", "flux") != "flux":
            raise invalid("unsupported query type %r" % doc.get("type"))
        flux = doc.get("query")
        if not isinstance(flux, str) or not flux.strip():
            raise invalid("query is required")
        dialect = doc.get("dialect", {})
        if not isinstance(dialect, dict) or dialect.get("delimiter", ",") != "," or \
                not set(dialect.get("annotations", [])) <= {"datatype", "group", "default"}:
            raise invalid("unsupported dialect")
        annotations = dialect.get("annotations", [])
        header = dialect.get("header", True)
        bucket_name, start, stop, terms = parse_query(flux)
        st = self.store
        with st.lock:
            oid = st.org_id(params)
            bucket = st.bucket_by_name(oid, bucket_name)
            tables = []
            for key in sorted(st.series[bucket["id"]]):
                if not matches(key, terms):
                    continue
                rows = sorted((t, kv) for t, kv in st.series[bucket["id"]][key].items() if start <= t < stop)
                if rows:
                    tables.append((key, rows))
            st.stats["query"] += 1
        out = render_csv(tables, start, stop, annotations, header)
        data = out.encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/csv; charset=utf-8")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def get_points(self, params, _body):
        st = self.store
        with st.lock:
            oid = next(iter(st.orgs.values()))
            bucket = st.bucket_by_name(oid, params.get("bucket", ""))
            points = []
            for (m, tags, f), values in sorted(st.series[bucket["id"]].items()):
                for ts, (kind, v) in sorted(values.items()):
                    points.append({"measurement": m, "tags": dict(tags), "field": f, "type": kind,
                                   "value": v, "time": ts})
            return self.send_json(200, {"bucket": bucket, "points": points})

    def get_stats(self, _params, _body):
        with self.store.lock:
            return self.send_json(200, dict(self.store.stats))


def matches(key, terms):
    m, tags, field = key
    tagmap = dict(tags)
    for k, v in terms:
        if k == "_measurement":
            if m != v:
                return False
        elif k == "_field":
            if field != v:
                return False
        elif tagmap.get(k) != v:
            return False
    return True


def render_csv(tables, start, stop, annotations, header):
    lines = []
    last_schema = None
    for index, ((m, tags, field), rows) in enumerate(tables):
        kind = rows[0][1][0]
        tag_keys = [k for k, _ in tags]
        schema = (kind, tuple(tag_keys))
        if schema != last_schema:
            if last_schema is not None:
                lines.append("")
            cols = ["result", "table", "_start", "_stop", "_time", "_value", "_field", "_measurement"] + tag_keys
            types = ["string", "long", "dateTime:RFC3339", "dateTime:RFC3339", "dateTime:RFC3339", kind,
                     "string", "string"] + ["string"] * len(tag_keys)
            groups = ["false", "false", "true", "true", "false", "false", "true", "true"] + ["true"] * len(tag_keys)
            if "datatype" in annotations:
                lines.append(",".join(["#datatype"] + types))
            if "group" in annotations:
                lines.append(",".join(["#group"] + groups))
            if "default" in annotations:
                lines.append(",".join(["#default", "_result"] + [""] * (len(cols) - 1)))
            if header:
                lines.append(",".join(csv_cell(c) for c in [""] + cols))
            last_schema = schema
        for ts, (k, v) in rows:
            cells = ["", "", str(index), format_time(start), format_time(stop), format_time(ts),
                     value_text(k, v), field, m] + [v2 for _, v2 in tags]
            lines.append(",".join(csv_cell(c) for c in cells))
    return "\r\n".join(lines) + "\r\n" if lines else "\r\n"


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--listen", default="127.0.0.1:0", help="address:port (port 0: any free port)")
    ap.add_argument("--port-file", help="written with the bound port once serving")
    ap.add_argument("--token", default=os.environ.get("INFLUX_STANDIN_TOKEN", ""))
    ap.add_argument("--org", default="ZYN")
    ap.add_argument("--verbose", action="store_true")
    args = ap.parse_args()
    if not args.token:
        ap.error("a token is required (--token or INFLUX_STANDIN_TOKEN)")
    host, _, port = args.listen.rpartition(":")
    server = ThreadingHTTPServer((host, int(port)), Handler)
    server.daemon_threads = True
    server.store = Store(args.org)
    server.token = args.token
    server.verbose = args.verbose
    if args.port_file:
        tmp = args.port_file + ".tmp"
        with open(tmp, "w") as f:
            f.write("%d\n" % server.server_address[1])
        os.replace(tmp, args.port_file)
    server.serve_forever()


if __name__ == "__main__":
    main()
