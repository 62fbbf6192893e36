"""The brokerage's error object and the failures the simulator reports with it.

Every refusal travels as an ApiError value up to the HTTP layer, which sends
{"code": ..., "message": ...} with the error's HTTP status.
"""

from dataclasses import dataclass


@dataclass(frozen=True)
class ApiError:
    status: int
    code: int
    message: str

    def to_json(self):
        return {"code": self.code, "message": self.message}


def bad_body():
    return ApiError(400, 40010000, "request body format is invalid")


def unprocessable(message, code=40010001):
    return ApiError(422, code, message)


def invalid_query(message):
    return ApiError(422, 42210000, message)


def not_found(message):
    return ApiError(404, 40410000, message)


def forbidden(message):
    return ApiError(403, 40310000, message)


UNAUTHORIZED = ApiError(401, 40110000, "request is not authorized")
FORBIDDEN_KEY = ApiError(403, 40310000, "forbidden")
RATE_LIMITED = ApiError(429, 42910000, "rate limit exceeded")
ENDPOINT_NOT_FOUND = ApiError(404, 40410000, "endpoint not found")
METHOD_NOT_ALLOWED = ApiError(405, 40510000, "method not allowed")
INTERNAL = ApiError(500, 50010000, "internal server error")
END_TOO_LATE = ApiError(400, 40010001, "end is too late for subscription")
