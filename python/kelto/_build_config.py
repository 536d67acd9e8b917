"""Where the library was when the module was installed: setup.py writes here the library folder
that pkg-config reported for kelto (None when pkg-config did not know it)."""

LIBDIR = None
