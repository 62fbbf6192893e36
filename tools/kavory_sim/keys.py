"""API keys the simulator accepts, and the check of the two key headers.

A key is given at start as ID:SECRET[:basic|paid]. The plan decides what the
market data may serve: a basic key gets no bars that end in the last 15
minutes and no SIP stream. Secrets are compared in constant time and never
leave this module in the clear: logs show them as REDACTED.
"""

import hmac
from dataclasses import dataclass

import errors

ID_HEADER = "KVRY-API-KEY-ID"
SECRET_HEADER = "KVRY-API-SECRET-KEY"
REDACTED = "<redacted>"
PLANS = ("basic", "paid")
DEFAULT_KEY = "DEMOKEY:DEMOSECRET:paid"


@dataclass(frozen=True)
class Key:
    id: str
    secret: str
    plan: str

    @property
    def basic(self):
        return self.plan == "basic"


def parse_key(text):
    """The Key written as ID:SECRET[:basic|paid]; raises ValueError with the reason."""
    parts = text.split(":")
    if len(parts) == 2:
        parts.append("paid")
    if len(parts) != 3 or not parts[0] or not parts[1]:
        raise ValueError("a key is ID:SECRET[:basic|paid], got %r" % _mask(text))
    if parts[2] not in PLANS:
        raise ValueError("a key's plan is basic or paid, got %r" % parts[2])
    return Key(parts[0], parts[1], parts[2])


def _mask(text):
    head = text.split(":", 1)[0]
    return head + (":..." if ":" in text else "")


class KeyStore:
    def __init__(self, keys):
        self._keys = {k.id: k for k in keys}

    def ids(self):
        return [{"id": k.id, "plan": k.plan} for k in self._keys.values()]

    def first(self):
        return next(iter(self._keys.values()))

    def get(self, key_id):
        return self._keys.get(key_id)

    def check(self, key_id, secret):
        """The Key, or the error object for a missing or unknown id (401) or a wrong secret (403)."""
        if not key_id or not isinstance(key_id, str):
            return errors.UNAUTHORIZED
        key = self._keys.get(key_id)
        if key is None:
            return errors.UNAUTHORIZED
        if not isinstance(secret, str) or not hmac.compare_digest(
                secret.encode("utf-8", "surrogateescape"), key.secret.encode()):
            return errors.FORBIDDEN_KEY
        return key

    def check_headers(self, headers):
        return self.check(headers.get(ID_HEADER), headers.get(SECRET_HEADER))

    def redact(self, text):
        """text with every configured secret replaced, for logs."""
        for key in self._keys.values():
            if key.secret in text:
                text = text.replace(key.secret, REDACTED)
        return text
