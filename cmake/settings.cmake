# Build-time settings. The version code is the patch number of the project's
# version (0.1.<code>), so that the two cannot disagree.
set(ZENTRA_VERSION_CODE ${PROJECT_VERSION_PATCH} CACHE STRING "Version code of this build")

# Addresses of the outside services and the sign-in client id: defaults of the
# build, each overridden at run time by the environment variable of the same
# name (src/base/settings.hpp).
set(ZENTRA_API_URL "https://api.orvix.example" CACHE STRING "Account API base address")
set(ZENTRA_SIGN_IN_URL "https://login.orvix.example" CACHE STRING "Sign-in server base address")
set(ZENTRA_SIGN_IN_CLIENT_ID "orvix-core-setup-wizard" CACHE STRING "OAuth client id of the setup wizard")
set(ZENTRA_RELEASE_URL "https://releases.orvix.example/v1/apps/orvix-remote" CACHE STRING "Release server base address")
set(ZENTRA_WEB_CLIENT_URL "https://app.orvix.example" CACHE STRING "Web client address")
# Only the settings reader sees them, so changing one rebuilds one file.
set_source_files_properties(${PROJECT_SOURCE_DIR}/src/base/settings.cpp PROPERTIES COMPILE_DEFINITIONS
  "ZENTRA_DEFAULT_API_URL=\"${ZENTRA_API_URL}\";ZENTRA_DEFAULT_SIGN_IN_URL=\"${ZENTRA_SIGN_IN_URL}\";ZENTRA_DEFAULT_SIGN_IN_CLIENT_ID=\"${ZENTRA_SIGN_IN_CLIENT_ID}\";ZENTRA_DEFAULT_RELEASE_URL=\"${ZENTRA_RELEASE_URL}\";ZENTRA_DEFAULT_WEB_CLIENT_URL=\"${ZENTRA_WEB_CLIENT_URL}\"")
