"""Host program for the conveyor PLC library: run, force, trace and watch it.

Started by scripts/plc (python3 -m host) in a checkout, or as the plc command
(python3 -m conveyor_plc_host) when installed. Standard library only.
"""

# The library's version (project(VERSION) in CMakeLists.txt), which the host
# program shares; a test checks that the two agree.
__version__ = "1.0.0"
