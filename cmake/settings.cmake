# Build-time settings. The version code is the patch number of the project's
# version (0.1.<code>), so that the two cannot disagree.
set(ZENTRA_VERSION_CODE ${PROJECT_VERSION_PATCH} CACHE STRING "Version code of this build")
