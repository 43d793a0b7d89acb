import json
import uuid

from rig.pc.waiting import PATIENCE, wait_for


class Steering:
    """Tells a PC's stand-ins what to do and hears what they saw. Each file in rig/windows/stand_in
    lists its settings, faults and events at its top."""

    def __init__(self, folder):
        self._folder = folder
        self._violations_taken = 0

    def set(self, name, value):
        """Holds until it is set again; None brings the default back."""
        setting = self._folder / "settings" / name
        if value is None:
            setting.unlink(missing_ok=True)
        else:
            draft = self._folder / "draft"
            draft.write_text(json.dumps(value))
            draft.replace(setting)

    def get(self, name):
        """What was set last, by the scenario or by a stand-in that keeps state there."""
        setting = self._folder / "settings" / name
        return json.loads(setting.read_text()) if setting.exists() else None

    def fail(self, name, times=1):
        fault = self._folder / "faults" / name
        fault.mkdir(exist_ok=True)
        for _ in range(times):
            (fault / uuid.uuid4().hex).touch()

    def pending_faults(self, name):
        return len(list((self._folder / "faults" / name).glob("*")))

    def events(self, name=None):
        # The last piece is empty, or a line that is still being written.
        lines = (self._folder / "events").read_bytes().split(b"\n")[:-1]
        return [event for event in map(json.loads, lines) if name in (None, event["event"])]

    def wait_for_event(self, name, timeout=PATIENCE, **details):
        def first():
            return next((e for e in self.events(name) if details.items() <= e.items()), None)

        return wait_for(first, f"the stand-in event {name} {details}", timeout)

    def take_violations(self):
        """What was refused since the last call. A scenario fails if any is left at its end."""
        violations = [event["what"] for event in self.events("violation")]
        new = violations[self._violations_taken :]
        self._violations_taken = len(violations)
        return new
