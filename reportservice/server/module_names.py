"""Module names as Windows compares them: a file name's case does not
matter, so "LumoraSetup.exe" and "lumorasetup.EXE" name one module, whether
a report is grouped, its own module picked or its builds' symbols looked
for. Each character is lowered on its own (a simple case mapping, as the
file system's upper-case table maps one character to one), so a name never
changes its length.
"""


def module_key(name):
    """The form of a module name in which names that differ only in case are equal."""
    return "".join(c if len(c.lower()) != 1 else c.lower() for c in name)


def is_program(name):
    """Whether a module is an executable (.exe in any case)."""
    return module_key(name).endswith(".exe")
