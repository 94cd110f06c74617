"""Texts of the library's records as the command writes them, for the scripts that check it."""


def characters(text):
    """The characters of a record's text (bytes kept as surrogate escapes), None for each byte
    of an ill-formed UTF-8 sequence."""
    raw = text.encode("utf-8", "surrogateescape")
    i = 0
    while i < len(raw):
        b = raw[i]
        n = 1 if b < 0x80 else 2 if 0xC2 <= b <= 0xDF else 3 if 0xE0 <= b <= 0xEF else \
            4 if 0xF0 <= b <= 0xF4 else 0
        try:
            c = raw[i:i + n].decode("utf-8") if n else None
        except UnicodeDecodeError:
            c = None
        yield c
        i += n if c is not None else 1
