"""Where each key of a TOML text is: tomllib gives values without line numbers."""
import json
import re


class _KeyLines:
    """Scans a text that tomllib has accepted and records the line of every key and table.

    Paths are tuples of keys, with the index of an element of an array (of tables or of inline
    tables) as an int: ("flow", 1, "algorithm") is the second flow's algorithm.
    """

    BARE = re.compile(r"[A-Za-z0-9_-]+")

    def __init__(self, text):
        self.s, self.i, self.line = text, 0, 1
        self.lines = {}
        self.arrays = {}  # path of an array of tables -> how many seen

    def scan(self):
        table = ()
        while True:
            self._skip(newlines=True)
            if self.i >= len(self.s):
                return self.lines
            if self.s.startswith("[[", self.i):
                self.i += 2
                line, keys = self.line, self._key()
                self._expect("]]")
                parent = self._resolve(keys[:-1])
                array = parent + (keys[-1],)
                n = self.arrays.get(array, 0)
                self.arrays[array] = n + 1
                self.lines.setdefault(array, line)
                table = array + (n,)
                self.lines[table] = line
            elif self.s[self.i] == "[":
                self.i += 1
                line, keys = self.line, self._key()
                self._expect("]")
                table = self._resolve(keys)
                self.lines[table] = line
            else:
                self._key_value(table)

    def _resolve(self, keys):
        out = ()
        for k in keys:
            out += (k,)
            if out in self.arrays:
                out += (self.arrays[out] - 1,)
        return out

    def _key_value(self, table):
        line, keys = self.line, self._key()
        path = table + tuple(keys)
        for n in range(1, len(keys) + 1):
            self.lines.setdefault(table + tuple(keys[:n]), line)
        self._skip()
        self._expect("=")
        self._skip()
        self._value(path)

    def _key(self):
        keys = []
        while True:
            self._skip()
            c = self.s[self.i]
            if c in "\"'":
                keys.append(self._string())
            else:
                m = self.BARE.match(self.s, self.i)
                keys.append(m.group())
                self.i = m.end()
            self._skip()
            if self.i < len(self.s) and self.s[self.i] == ".":
                self.i += 1
                continue
            return keys

    def _value(self, path):
        c = self.s[self.i]
        if c == "{":
            self.lines[path] = self.line
            self.i += 1
            while True:
                self._skip(newlines=True)
                if self.s[self.i] == "}":
                    self.i += 1
                    return
                if self.s[self.i] == ",":
                    self.i += 1
                    continue
                self._key_value(path)
        elif c == "[":
            self.i += 1
            n = 0
            while True:
                self._skip(newlines=True)
                if self.s[self.i] == "]":
                    self.i += 1
                    return
                if self.s[self.i] == ",":
                    self.i += 1
                    continue
                self.lines[path + (n,)] = self.line
                self._value(path + (n,))
                n += 1
        elif c in "\"'":
            self._string()
        else:
            m = re.compile(r"[^,\]}\s#]+( [0-9:.+Z-]+)?").match(self.s, self.i)
            self.i = m.end()

    def _string(self):
        q = self.s[self.i]
        if self.s.startswith(q * 3, self.i):
            end = self.i + 3
            while True:
                end = self.s.index(q * 3, end)
                if q == '"' and self._escaped(end):
                    end += 1
                    continue
                break
            while self.s.startswith(q, end + 3):  # up to two quotes may end the content
                end += 1
            text = self.s[self.i + 3:end]
            self.line += text.count("\n")
            self.i = end + 3
            return text
        end = self.i + 1
        while self.s[end] != q or (q == '"' and self._escaped(end)):
            end += 1
        text = self.s[self.i + 1:end]
        self.i = end + 1
        if q == '"':
            try:
                text = json.loads(f'"{text}"')
            except ValueError:
                pass
        return text

    def _escaped(self, end):
        n = 0
        while self.s[end - 1 - n] == "\\":
            n += 1
        return n % 2 == 1

    def _skip(self, newlines=False):
        while self.i < len(self.s):
            c = self.s[self.i]
            if c in " \t\r":
                self.i += 1
            elif c == "#":
                while self.i < len(self.s) and self.s[self.i] != "\n":
                    self.i += 1
            elif c == "\n" and newlines:
                self.i += 1
                self.line += 1
            else:
                return

    def _expect(self, token):
        self._skip()
        assert self.s.startswith(token, self.i), (token, self.line)
        self.i += len(token)


def key_lines(text):
    return _KeyLines(text).scan()
