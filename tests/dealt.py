"""What the tests know of a dealt block: the value that occurs twice."""


def duplicate_of(numbers):
    seen = set()
    for value in numbers:
        if value in seen:
            return value
        seen.add(value)
    raise AssertionError("no repeated value in %r" % numbers)
