"""The limit of a wait for something that must happen, in seconds. It ends the wait only when
what is awaited hangs, so it is generous: a loaded two-core machine never reaches it."""
HANG_LIMIT = 120
