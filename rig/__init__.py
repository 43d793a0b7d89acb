"""The simulated world in which the real programs are run. Never shipped."""
