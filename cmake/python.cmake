# The Python interpreter of the build's generators, the tests and the launcher's provisioning:
# Debian's own first, whose modules are the ones tools/setup.sh installs (a version manager's
# interpreter earlier in PATH has none of them, and its shim costs a shell start on every call).
find_program(TAZU_PYTHON NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH)
if(NOT TAZU_PYTHON)
  find_program(TAZU_PYTHON NAMES python3 REQUIRED)
endif()
