# Read by CTest once a test program's cases are listed (kelvory_cases). A case that starts the
# simulated Mac, Kelvory or the fan helper keeps several busy processes going at once, so it takes
# two of a parallel run's slots: a loaded machine then never runs as many of them as light cases.
foreach(name IN LISTS kelvory_cases)
  if(name MATCHES "^([A-Za-z0-9_]*ProcessTest|HelperDaemonTest)\\.")
    set_tests_properties("${name}" PROPERTIES PROCESSORS 2)
  endif()
endforeach()
