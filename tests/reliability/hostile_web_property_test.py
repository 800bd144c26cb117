"""Arbitrary bodies and names against every page server we ship.

Seeded random requests (the same on every run; PLC_PROPERTY_SEED and
PLC_PROPERTY_CASES choose others): JSON documents of any shape and depth,
bytes that are not JSON, and force and release requests whose names and
values are odd text (digits of other scripts, surrogates, lengths past
Python's digit limits, nested type prefixes), near misses of real names and
literals among them. Every one must be answered: 200 with {"ok": true}
where it happens to name a variable and a fitting value, else a 4xx JSON
error; never a 5xx, and never a connection closed without a word.
"""

import json
import os
import random
import unittest
import urllib.parse

import hostile_web as hw

SEED = int(os.environ.get("PLC_PROPERTY_SEED", "26"))
CASES = int(os.environ.get("PLC_PROPERTY_CASES", "600"))

ODD_CHARS = ("²³¹٣۵߄१①⑽０" "_.=#'\"$ ,:;/\\%&?+-" "\t\n\r\x00\x1b\x7f\u00a0\u2028\u200b\u0301"
             "\ud800\udfff" "éßﬀİ" "😀")
LITERAL_SEEDS = ["TRUE", "FALSE", "0", "1", "16#FF", "2#1010", "8#17", "-5", "SINT#-5", "BOOL#1", "T#1s",
                 "T#1h2m3s4ms", "T#1.5s", "TIME#-20ms", "'text'", "'a$Nb$27'", "1.5e3", "INT#16#7F"]


def mutate(rng, text, alphabet):
    s = list(text)
    for _ in range(rng.randint(1, 4)):
        i = rng.randrange(len(s) + 1)
        op = rng.randrange(4)
        if op == 0 or not s:
            s.insert(i, rng.choice(alphabet))
        elif op == 1:
            del s[min(i, len(s) - 1)]
        elif op == 2:
            s[min(i, len(s) - 1)] = rng.choice(alphabet)
        else:
            s = s[:i] + s[i:] * rng.randint(1, 50)   # a repeated tail
    return "".join(s)


def odd_text(rng, real):
    kind = rng.randrange(7)
    if kind == 0:
        return rng.choice(real)
    if kind == 1:
        return mutate(rng, rng.choice(real), ODD_CHARS + "0123456789ABCDEFabcdef")
    if kind == 2:
        return "".join(rng.choice(ODD_CHARS) for _ in range(rng.randint(0, 30)))
    if kind == 3:
        return rng.choice(["", "2#", "8#", "16#", "T#", "-"]) + "".join(
            rng.choice("0123456789ABCDEF_") for _ in range(rng.choice([10, 400, 1200, 3600])))
    if kind == 4:
        return rng.choice(["INT#", "BOOL#", "STRING#", "LREAL#"]) * rng.randint(2, 900) + rng.choice(real)
    if kind == 5:
        return "'" + "".join(rng.choice(ODD_CHARS + "$'") for _ in range(rng.randint(0, 200))) + "'"
    return rng.choice(["²", "٣", "①", "9" * 4000, "1" + "0" * 19, "-1", " 5 ", "5\n", "0x5", "1e3"])


def odd_json(rng, depth=0):
    """A JSON value of any shape, now and then nested thousands deep."""
    kind = rng.randrange(9 if depth < 4 else 6)
    if kind == 0:
        return None
    if kind == 1:
        return rng.random() < 0.5
    if kind == 2:
        return rng.choice([0, -1, 2**63, 10**300, 1.5, -0.0])
    if kind == 3:
        return "".join(rng.choice(ODD_CHARS) for _ in range(rng.randint(0, 20)))
    if kind == 4:
        return rng.choice(LITERAL_SEEDS)
    if kind == 5:
        nest = rng.choice([10, 900, 1100, 2000])
        return json.loads("[" * nest + "]" * nest) if nest < 900 else ("[" * nest, "]" * nest)
    if kind == 6:
        return [odd_json(rng, depth + 1) for _ in range(rng.randint(0, 4))]
    return {rng.choice(["name", "value", "all", "x", ""]): odd_json(rng, depth + 1) for _ in range(rng.randint(0, 4))}


def encode(doc) -> bytes:
    """JSON text of doc; a ("[[[", "]]]") pair stands for nesting too deep
    for json.dumps to write."""
    if isinstance(doc, tuple):
        return (doc[0] + doc[1]).encode()
    if isinstance(doc, list):
        return b"[" + b",".join(encode(d) for d in doc) + b"]"
    if isinstance(doc, dict):
        return b"{" + b",".join(json.dumps(k).encode() + b":" + encode(v) for k, v in doc.items()) + b"}"
    return json.dumps(doc).encode()


def request(rng, port, names, literals):
    """One generated request: (what it is, its bytes)."""
    kind = rng.randrange(10)
    if kind <= 3:
        name = odd_text(rng, names) if rng.random() < 0.8 else odd_json(rng)
        value = odd_text(rng, literals) if rng.random() < 0.8 else odd_json(rng)
        body = encode({"name": name, "value": value})
        return f"force {name!r:.80} = {value!r:.80}", hw.request_bytes("POST", "/api/force", port, body)
    if kind <= 5:
        doc = {"name": odd_text(rng, names)} if rng.random() < 0.7 else {"all": odd_json(rng)}
        return f"release {doc!r:.120}", hw.request_bytes("POST", "/api/release", port, encode(doc))
    if kind == 6:
        body = encode(odd_json(rng))
        return f"force body {body[:120]!r}", hw.request_bytes("POST", rng.choice(["/api/force", "/api/release"]),
                                                             port, body)
    if kind == 7:
        body = bytes(rng.randrange(256) for _ in range(rng.randint(0, 300)))
        return f"bytes {body[:60]!r}", hw.request_bytes("POST", "/api/force", port, body)
    if kind == 8:
        good = encode({"name": rng.choice(names), "value": rng.choice(literals)})
        bad = bytearray(good)
        for _ in range(rng.randint(1, 3)):
            bad[rng.randrange(len(bad))] = rng.randrange(256)
        return f"damaged {bytes(bad)!r:.120}", hw.request_bytes("POST", "/api/force", port, bytes(bad))
    name = odd_text(rng, names)
    path = "/" + urllib.parse.quote(name.encode("utf-8", "surrogatepass"), safe="")[:3000]
    if rng.random() < 0.5:
        path = "/api/state?name=" + path[1:]
    return f"GET {path[:120]}", hw.request_bytes("GET", path, port)


class Property:
    SERVER = None

    @classmethod
    def setUpClass(cls):
        try:
            cls.server = hw.SERVERS[cls.SERVER]()
        except hw.Unavailable as e:
            raise unittest.SkipTest(str(e)) from None

    @classmethod
    def tearDownClass(cls):
        code = cls.server.stop()
        err = cls.server.stderr()
        assert "Traceback" not in err, f"{cls.SERVER} wrote a traceback:\n{err[-4000:]}"
        assert code == 0, f"{cls.SERVER} exited with {code}:\n{err[-2000:]}"

    def test_arbitrary_bodies_and_names_get_an_answer_never_a_5xx(self):
        port = self.server.port
        doc = hw.state(port)
        names = [v["name"] for v in doc["vars"]] + [v["path"] for v in doc["vars"]] + [str(v["i"]) for v in doc["vars"]]
        literals = LITERAL_SEEDS + ["T#500ms", "127", "-128", "'conveyor'"]
        rng = random.Random(SEED)
        failures = []
        try:
            for n in range(CASES):
                what, data = request(rng, port, names, literals)
                r = hw.exchange(port, data)
                body = r.json()
                done = r.status == 200 and (data.startswith(b"GET") or isinstance(body, dict) and body.get("ok") is True)
                answered = done or r.is_json_error()
                if not answered:
                    failures.append(f"case {n}: {what}\n    -> {r!r}")
                    if not self.server.alive():
                        break
        finally:
            hw.exchange(port, hw.request_bytes("POST", "/api/release", port, b'{"all": true}'))
        self.assertFalse(failures, f"seed {SEED}: {len(failures)} of {CASES} requests not answered "
                                       f"as they should be:\n" + "\n".join(failures[:15]))
        self.assertIsNotNone(hw.state(port))


for _name in hw.SERVERS:
    _cls = type(f"Against_{_name.replace(' ', '_').replace('-', '')}", (Property, unittest.TestCase),
                {"SERVER": _name, "__doc__": f"Generated requests against {_name}."})
    globals()[_cls.__name__] = _cls
del _name, _cls


if __name__ == "__main__":
    unittest.main()
