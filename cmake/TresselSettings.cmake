# Build settings: which environment the application talks to, and the
# addresses of each environment's server and portal.
set(TRESSEL_ENVIRONMENT "local" CACHE STRING
  "Environment the application is built for: production, staging, development, test or local")
set_property(CACHE TRESSEL_ENVIRONMENT PROPERTY STRINGS production staging development test local)

set(TRESSEL_PRODUCTION_SERVER  "https://api.tressel.app"          CACHE STRING "Server address of the production environment")
set(TRESSEL_PRODUCTION_PORTAL  "https://portal.tressel.app"       CACHE STRING "Portal address of the production environment")
set(TRESSEL_STAGING_SERVER     "https://staging-api.tressel.app"  CACHE STRING "Server address of the staging environment")
set(TRESSEL_STAGING_PORTAL     "https://staging-portal.tressel.app" CACHE STRING "Portal address of the staging environment")
set(TRESSEL_DEVELOPMENT_SERVER "https://dev-api.tressel.app"      CACHE STRING "Server address of the development environment")
set(TRESSEL_DEVELOPMENT_PORTAL "https://dev-portal.tressel.app"   CACHE STRING "Portal address of the development environment")
set(TRESSEL_TEST_SERVER        "http://127.0.0.1:8081"            CACHE STRING "Server address of the test environment")
set(TRESSEL_TEST_PORTAL        "${TRESSEL_DEVELOPMENT_PORTAL}"    CACHE STRING "Portal address of the test environment (the development portal)")
set(TRESSEL_LOCAL_SERVER       "http://127.0.0.1:8080"            CACHE STRING "Server address of the local environment")
set(TRESSEL_LOCAL_PORTAL       "${TRESSEL_DEVELOPMENT_PORTAL}"    CACHE STRING "Portal address of the local environment (the development portal)")

# Where the links on the cover PDF of a sealed file lead.
set(TRESSEL_COVER_OPENER_URL    "https://open.tressel.app"     CACHE STRING "Browser-based opener linked from the cover PDF")
set(TRESSEL_COVER_DOWNLOAD_URL  "https://tressel.app/download" CACHE STRING "Application download page linked from the cover PDF")
set(TRESSEL_COVER_WEBSITE_URL   "https://tressel.app"          CACHE STRING "Web site linked from the cover PDF")
set(TRESSEL_COVER_CONTACT_EMAIL "support@tressel.app"          CACHE STRING "Contact address linked from the cover PDF")

# The host whose name lookup tells whether the internet is reachable. Builds
# for the local and test environments talk to a server on this machine, so
# the loopback name stands in there.
if(TRESSEL_ENVIRONMENT STREQUAL "local" OR TRESSEL_ENVIRONMENT STREQUAL "test")
  set(_tressel_probe_default "localhost")
else()
  set(_tressel_probe_default "google.com")
endif()
set(TRESSEL_PROBE_HOST "${_tressel_probe_default}" CACHE STRING "Host name looked up to tell whether the internet is reachable")

# The installed build number the update check compares after the version.
set(TRESSEL_BUILD_NUMBER "1" CACHE STRING "Build number of the application")

# The maker's public web site that serves "terms-of-service.txt" and
# "privacy-policy.html" (the same in every deployed environment; the local and
# test builds read them from the local server instead). Reuses the cover PDF's
# site address.
set(TRESSEL_TERMS_SITE "${TRESSEL_COVER_WEBSITE_URL}" CACHE STRING "Web site that serves the Terms of Service and the privacy page")
