"""Hypothesis profiles: "ci" (the default; bounded and reproducible) and "local" (longer,
random, remembering failures). Choose with --hypothesis-profile=local."""

from hypothesis import HealthCheck, settings

_quiet = [HealthCheck.too_slow, HealthCheck.data_too_large, HealthCheck.filter_too_much]
settings.register_profile("ci", max_examples=300, deadline=None, derandomize=True,
                          database=None, suppress_health_check=_quiet)
settings.register_profile("local", max_examples=3000, deadline=None,
                          suppress_health_check=_quiet)
settings.load_profile("ci")
