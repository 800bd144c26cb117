"""Host program for the conveyor PLC library: run, force, trace and watch it.

Started by scripts/plc (python3 -m host). Standard library only.
"""

__version__ = "1.0.0"
