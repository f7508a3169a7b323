# The parts that need more than the plug-in's compiler (the INDI driver, the Alpaca server,
# the tests that need a program of their own) are left out, with one line naming the
# missing package, when that package is not installed. A build that must hold a part (the
# presets scripts/test.sh runs) names it in TARVION_REQUIRED_PARTS, or "all": there a missing
# package fails the configure with the same line, so that no stage passes on a part it
# never built or ran. Parts: indi-driver alpaca-server indi-tests alpaca-tests browser-test
# package-test qt-dialog.
include_guard(GLOBAL)
set(TARVION_REQUIRED_PARTS "" CACHE STRING "Parts whose missing packages fail the configure (a list, or all)")

function(tarvion_part_missing part text)
  if(TARVION_REQUIRED_PARTS STREQUAL "all" OR part IN_LIST TARVION_REQUIRED_PARTS)
    message(FATAL_ERROR "${text}, and this build needs it (TARVION_REQUIRED_PARTS): "
      "install the package named (scripts/deps.sh installs everything the tests need)")
  endif()
  message(STATUS "${text}")
endfunction()
