"""labelSelector and fieldSelector, with the API server's grammar, matching
rules and error texts (a bad selector is answered 400 with the text)."""

import re


class SelectorError(Exception):
    pass


# ---- label selectors ----

_SPECIAL = "=!(),><"
_WS = " \t\r\n"
_TOKENS = {")": "CPAR", ",": "COMMA", "!": "NOT", "==": "EQEQ", "=": "EQ", ">": "GT", "in": "IN", "<": "LT",
           "!=": "NE", "notin": "NOTIN", "(": "OPAR"}
_BINARY = "in, notin, =, ==, !=, gt, lt"
_NAME_RE = re.compile(r"^([A-Za-z0-9][-A-Za-z0-9_.]*)?[A-Za-z0-9]$")
_VALUE_RE = re.compile(r"^(([A-Za-z0-9][-A-Za-z0-9_.]*)?[A-Za-z0-9])?$")
_DNS1123_SUB = re.compile(r"^[a-z0-9]([-a-z0-9]*[a-z0-9])?(\.[a-z0-9]([-a-z0-9]*[a-z0-9])?)*$")
_NAME_MSG = ("name part must consist of alphanumeric characters, '-', '_' or '.', and must start and end with an "
             "alphanumeric character (e.g. 'MyName',  or 'my.name',  or '123-abc', regex used for validation is "
             "'([A-Za-z0-9][-A-Za-z0-9_.]*)?[A-Za-z0-9]')")
_QUALIFIED_MSG = ("a qualified name must consist of alphanumeric characters, '-', '_' or '.', and must start and "
                  "end with an alphanumeric character (e.g. 'MyName',  or 'my.name',  or '123-abc', regex used for "
                  "validation is '([A-Za-z0-9][-A-Za-z0-9_.]*)?[A-Za-z0-9]') with an optional DNS subdomain prefix "
                  "and '/' (e.g. 'example.com/MyName')")
_PREFIX_MSG = ("prefix part a lowercase RFC 1123 subdomain must consist of lower case alphanumeric characters, '-' "
               "or '.', and must start and end with an alphanumeric character (e.g. 'example.com', regex used for "
               "validation is '[a-z0-9]([-a-z0-9]*[a-z0-9])?(\\.[a-z0-9]([-a-z0-9]*[a-z0-9])?)*')")
_VALUE_MSG = ("a valid label must be an empty string or consist of alphanumeric characters, '-', '_' or '.', and "
              "must start and end with an alphanumeric character (e.g. 'MyValue',  or 'my_value',  or '12345', "
              "regex used for validation is '(([A-Za-z0-9][-A-Za-z0-9_.]*)?[A-Za-z0-9])?')")


def _go_quote(s):
    return '"' + s.replace("\\", "\\\\").replace('"', '\\"') + '"'


def _key_errors(k):
    errs = []
    parts = k.split("/")
    if len(parts) == 1:
        name = parts[0]
    elif len(parts) == 2:
        prefix, name = parts
        if not prefix:
            errs.append("prefix part must be non-empty")
        elif len(prefix) > 253:
            errs.append("prefix part must be no more than 253 characters")
        elif not _DNS1123_SUB.match(prefix):
            errs.append(_PREFIX_MSG)
    else:
        return [_QUALIFIED_MSG]
    if not name:
        errs.append("name part must be non-empty")
    elif len(name) > 63:
        errs.append("name part must be no more than 63 characters")
    if name and not _NAME_RE.match(name):
        errs.append(_NAME_MSG)
    return errs


def _value_errors(v):
    errs = []
    if len(v) > 63:
        errs.append("must be no more than 63 characters")
    if not _VALUE_RE.match(v):
        errs.append(_VALUE_MSG)
    return errs


def _lex(s):
    items, i, n = [], 0, len(s)
    while True:
        while i < n and s[i] in _WS:
            i += 1
        if i >= n:
            items.append(("END", ""))
            return items
        if s[i] in _SPECIAL:
            buf, last, j = "", None, i
            while j < n and s[j] in _SPECIAL:
                cand = buf + s[j]
                if cand in _TOKENS:
                    buf, last = cand, (_TOKENS[cand], cand)
                    j += 1
                elif last is not None:
                    break
                else:
                    buf = cand
                    j += 1
            if last is None:
                items.append(("ERROR", "error expected: keyword found '%s'" % buf))
            else:
                items.append(last)
            i = j
        else:
            j = i
            while j < n and s[j] not in _SPECIAL and s[j] not in _WS:
                j += 1
            word = s[i:j]
            items.append((_TOKENS.get(word, "ID") if word in ("in", "notin") else "ID", word))
            i = j


class _Parser:
    def __init__(self, s):
        self.items, self.pos = _lex(s), 0

    def look(self, values=True):
        tok, lit = self.items[self.pos]
        if values and tok in ("IN", "NOTIN"):
            tok = "ID"
        return tok, lit

    def take(self, values=True):
        r = self.look(values)
        self.pos += 1
        return r

    def parse(self):
        reqs = []
        while True:
            tok, lit = self.look()
            if tok in ("ID", "NOT"):
                try:
                    reqs.append(self.requirement())
                except SelectorError as e:
                    raise SelectorError("unable to parse requirement: %s" % e)
                t, l = self.take()
                if t == "END":
                    return reqs
                if t == "COMMA":
                    t2, l2 = self.look()
                    if t2 not in ("ID", "NOT"):
                        raise SelectorError("found '%s', expected: identifier after ','" % l2)
                else:
                    raise SelectorError("found '%s', expected: ',' or 'end of string'" % l)
            elif tok == "END":
                return reqs
            else:
                raise SelectorError("found '%s', expected: !, identifier, or 'end of string'" % lit)

    def requirement(self):
        op = None
        tok, lit = self.take()
        if tok == "NOT":
            op = "!"
            tok, lit = self.take()
        if tok != "ID":
            raise SelectorError("found '%s', expected: identifier" % lit)
        errs = _key_errors(lit)
        if errs:
            raise SelectorError("<nil>: Invalid value: %s: %s" % (_go_quote(lit), "; ".join(errs)))
        key = lit
        if op == "!" or self.look()[0] in ("END", "COMMA"):
            # "!key=v" ends the requirement at "!key"; the caller then trips over "=".
            return (key, op or "exists", [])
        tok, lit = self.take(values=False)
        ops = {"IN": "in", "NOTIN": "notin", "EQ": "=", "EQEQ": "==", "NE": "!=", "GT": "gt", "LT": "lt"}
        if tok not in ops:
            raise SelectorError("found '%s', expected: %s" % (lit, _BINARY))
        op = ops[tok]
        if op in ("in", "notin"):
            values = self.values()
        else:
            t, _ = self.look()
            if t in ("END", "COMMA"):
                values = [""]
            else:
                t, l = self.take()
                if t != "ID":
                    raise SelectorError("found '%s', expected: identifier" % l)
                values = [l]
        self.check(key, op, values)
        return (key, op, values)

    def values(self):
        tok, lit = self.take()
        if tok != "OPAR":
            raise SelectorError("found '%s' expected: '('" % lit)
        tok, lit = self.look()
        if tok in ("ID", "COMMA"):
            out = set()
            while True:
                t, l = self.take()
                if t == "ID":
                    out.add(l)
                    t2, l2 = self.look()
                    if t2 == "COMMA":
                        continue
                    if t2 == "CPAR":
                        break
                    raise SelectorError("found '%s', expected: ',' or ')'" % l2)
                if t == "COMMA":
                    if not out:
                        out.add("")
                    t2, _ = self.look()
                    if t2 == "CPAR":
                        out.add("")
                        break
                    if t2 == "COMMA":
                        out.add("")
                    continue
                raise SelectorError("found '%s', expected: ',', or identifier" % l)
            if self.take()[0] != "CPAR":
                raise SelectorError("found '%s', expected: ')'" % lit)
            return sorted(out)
        if tok == "CPAR":
            self.take()
            return [""]
        raise SelectorError("found '%s', expected: ',', ')' or identifier" % lit)

    @staticmethod
    def check(key, op, values):
        errs = []
        if op in ("gt", "lt"):
            for i, v in enumerate(values):
                if not re.match(r"^[+-]?\d+$", v):
                    errs.append("values[%d]: Invalid value: %s: for 'Gt', 'Lt' operators, the value must be an "
                                "integer" % (i, _go_quote(v)))
        for i, v in enumerate(values):
            ve = _value_errors(v)
            if ve:
                errs.append("values[%d][%s]: Invalid value: %s: %s" % (i, key, _go_quote(v), "; ".join(ve)))
        if len(errs) == 1:
            raise SelectorError(errs[0])
        if errs:
            raise SelectorError("[%s]" % ", ".join(errs))


class LabelSelector:
    def __init__(self, text):
        self.text = text or ""
        self.reqs = _Parser(self.text).parse() if self.text.strip() else []

    def matches(self, labels):
        labels = labels or {}
        for key, op, values in self.reqs:
            has = key in labels
            v = labels.get(key)
            if op in ("=", "==", "in"):
                ok = has and v in values
            elif op in ("!=", "notin"):
                ok = not has or v not in values
            elif op == "exists":
                ok = has
            elif op == "!":
                ok = not has
            else:
                try:
                    lv, rv = int(v), int(values[0])
                except (TypeError, ValueError):
                    ok = False
                else:
                    ok = lv > rv if op == "gt" else lv < rv
            if not ok:
                return False
        return True


# ---- field selectors ----

POD_FIELDS = {
    "metadata.name": lambda o: o["metadata"]["name"],
    "metadata.namespace": lambda o: o["metadata"].get("namespace", ""),
    "spec.nodeName": lambda o: o["spec"].get("nodeName", ""),
    "spec.restartPolicy": lambda o: o["spec"].get("restartPolicy", ""),
    "spec.schedulerName": lambda o: o["spec"].get("schedulerName", ""),
    "spec.serviceAccountName": lambda o: o["spec"].get("serviceAccountName", ""),
    "spec.hostNetwork": lambda o: "false",
    "status.phase": lambda o: o["status"].get("phase", ""),
    "status.podIP": lambda o: o["status"].get("podIP", ""),
    "status.nominatedNodeName": lambda o: "",
}
NAMESPACE_FIELDS = {
    "metadata.name": lambda o: o["metadata"]["name"],
    "metadata.namespace": lambda o: "",
    "status.phase": lambda o: o["status"].get("phase", ""),
}


def _split_unescaped(s, sep):
    parts, cur, i = [], [], 0
    while i < len(s):
        if s[i] == "\\" and i + 1 < len(s):
            cur.append(s[i:i + 2])
            i += 2
            continue
        if s[i] == sep:
            parts.append("".join(cur))
            cur = []
        else:
            cur.append(s[i])
        i += 1
    parts.append("".join(cur))
    return parts


def _split_term(term):
    i = 0
    while i < len(term):
        if term[i] == "\\":
            i += 2
            continue
        for op in ("!=", "==", "="):
            if term.startswith(op, i):
                return term[:i], op, term[i + len(op):]
        i += 1
    return None


def _unescape(v):
    out, i = [], 0
    while i < len(v):
        c = v[i]
        if c == "\\":
            if i + 1 >= len(v) or v[i + 1] not in "\\,=":
                raise SelectorError("invalid field selector: invalid escape sequence: %s" % v[i:i + 2])
            out.append(v[i + 1])
            i += 2
            continue
        if c in ",=":
            raise SelectorError("invalid field selector: unescaped character: %s" % c)
        out.append(c)
        i += 1
    return "".join(out)


class FieldSelector:
    def __init__(self, text, fields):
        self.terms = []
        text = text or ""
        for part in sorted(_split_unescaped(text, ",")) if text else []:
            if part == "":
                continue
            t = _split_term(part)
            if t is None:
                raise SelectorError("invalid selector: '%s'; can't understand '%s'" % (text, part))
            lhs, op, rhs = t
            value = _unescape(rhs)
            if lhs not in fields:
                raise SelectorError("field label not supported: %s" % lhs)
            self.terms.append((fields[lhs], op == "!=", value))

    def matches(self, obj):
        for get, negate, value in self.terms:
            if (get(obj) == value) == negate:
                return False
        return True
