# Build-time settings. The addresses can be overridden at run time through the
# environment; the release-signing keys cannot.
set(ZENTRA_VERSION_CODE 19 CACHE STRING "Version code of this build")
