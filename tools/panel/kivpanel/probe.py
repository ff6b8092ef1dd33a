"""The connectivity probe `/generate_204`."""


class ProbeRoutes:
    def connectivity_probe(self):
        """The connectivity probe: 204 with no body, or 500 while the probe fault switch is on."""
        self._require("GET", "HEAD")
        with self.server.state.lock:
            failing = self.server.state.probe_fail
        if failing:
            return self.send_json(500, {"error": "injected", "message": "probe fault"})
        self.send_bytes(204, b"")
