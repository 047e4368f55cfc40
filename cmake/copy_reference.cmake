# Puts the pure-Python form of the class, velmora.py, beside a built module:
#   cmake -DSOURCE=<velmora.py> -DDESTINATION=<module dir> -P copy_reference.cmake
# Until its source exists, a placeholder stands in (in the build tree only).
file(MAKE_DIRECTORY "${DESTINATION}")
if(EXISTS "${SOURCE}")
  file(COPY_FILE "${SOURCE}" "${DESTINATION}/velmora.py" ONLY_IF_DIFFERENT)
elseif(NOT EXISTS "${DESTINATION}/velmora.py")
  file(WRITE "${DESTINATION}/velmora.py"
       "# Placeholder: the pure-Python class has not been written yet.\n")
endif()
