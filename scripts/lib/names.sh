# Sourced by the scripts: the viewer port the bridge listens on, the shell's one copy of
# what src/diag/BridgeNames.h holds for the program and its C++ tools and tests. Exported,
# so that the Python helpers the scripts start (scripts/lib/soak-run, bench-report) read
# it from their environment rather than keeping copies of their own.
export VT_VIEWER_PORT=5492
