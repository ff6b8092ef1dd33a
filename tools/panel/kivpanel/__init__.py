"""The local panel, split by its endpoints: enrollment, subscription, settings sync, diagnostics,
telemetry, the connectivity probe, and the admin API that scripts faults and reads records back."""
