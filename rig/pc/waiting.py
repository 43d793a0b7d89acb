import time

# Long, because it only ever runs out in a failing test, and the machine may be very busy.
PATIENCE = 60


def wait_for(condition, what="a condition", timeout=PATIENCE, interval=0.05):
    """Calls `condition` until it gives something true, and returns that."""
    deadline = time.monotonic() + timeout
    while not (result := condition()):
        if time.monotonic() > deadline:
            raise TimeoutError(f"Waited {timeout} s for {what}")
        time.sleep(interval)
    return result
