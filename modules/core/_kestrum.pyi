"""Norvane algorithms: sliding FIFO windows per id, averages with standard error, a vector sum.

Sequences of numbers are lists, tuples or any sequence of objects that
convert to float; lists and tuples of floats are read without a per-item
conversion.
"""

from collections.abc import Sequence
from typing import SupportsFloat, SupportsIndex, SupportsInt

_Number = SupportsFloat | SupportsIndex

class AverageResult:
    """The result of average(); both fields are read-only."""

    @property
    def mean(self) -> float: ...
    @property
    def standard_error(self) -> float:
        """Population standard deviation about the mean, divided by the square root of n."""

def vector_sum(values: Sequence[_Number], /) -> float:
    """Sum in index order, with no compensation."""

def fifo_window_buffer(
    new_samples: Sequence[_Number], window_size: SupportsInt | SupportsIndex, fifo_id: str = "default"
) -> list[float]:
    """Appends new_samples to the FIFO named fifo_id, keeps the newest window_size values
    (0: no bound) and returns them, oldest first."""

def average(
    values: Sequence[_Number], method: str = "arithmetic", weights: Sequence[_Number] | None = None
) -> AverageResult:
    """Mean and standard error: "arithmetic", "weighted", "harmonic" or "geometric"
    (compared lower-cased; any other name is arithmetic). The weights count only
    for "weighted", and only when as long as the values. An empty list gives 0.0
    and 0.0; a geometric mean over a value <= 0 raises ValueError."""

def reset_fifo(fifo_id: str) -> None:
    """Empties one FIFO."""

def reset_all_fifos() -> None:
    """Empties every FIFO of this module (the op module _mirlow keeps its own)."""
